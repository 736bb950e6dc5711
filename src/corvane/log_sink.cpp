// Rotating, masking log file sink.
#include "corvane/log_sink.hpp"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/details/os.h>

namespace corvane {
namespace {

#ifdef _WIN32
// Turns log records into text lines and appends them to one file, which moves to a numbered backup
// when the next line would bring it to the size limit. The sink masks and formats a record first,
// because the rotation decision needs the length of the finished text. size_ is the running byte
// count behind that decision: opening sets it from the disk, and successful writes add to it.
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

std::string_view _level_word(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        case spdlog::level::off:
        case spdlog::level::n_levels:
            break;
    }
    return "NOTSET";
}

}  // namespace

std::string format_log_record(const spdlog::details::log_msg& record, std::string_view message) {
    using namespace std::chrono;
    const auto since_epoch = record.time.time_since_epoch();
    // std::tm holds whole seconds only, so the milliseconds are worked out separately: 1234007 ms
    // leaves 7, printed as 007.
    const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
    const std::tm local = spdlog::details::os::localtime(system_clock::to_time_t(record.time));
    std::string text =
        fmt::format("{:%Y-%m-%d %H:%M:%S},{:03} {} {} ", local, millis, _level_word(record.level),
                    std::string_view(record.logger_name.data(), record.logger_name.size()));
    // Each line of a multi-line message (an error description) ends like any other line of the file.
    std::size_t start = 0;
    // Only the first line carries the time and level prefix. An empty message still gives one
    // line, and a message ending in a line feed gives an extra empty one.
    while (true) {
        const std::size_t end = message.find('\n', start);
        text += message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        text += LINE_END;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return text;
}

RotatingLogSink::RotatingLogSink(fs::path path, SecretRedactionFilter filter, std::uint64_t max_bytes,
                                 int backup_count)
    : path_(std::move(path)),
      filter_(std::move(filter)),
      max_bytes_(max_bytes),
      backup_count_(backup_count) {}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& record) {
    const std::string masked = filter_.redact(std::string_view(record.payload.data(), record.payload.size()));
    const std::string line = format_log_record(record, masked);
    if (!file_.is_open() && !_open()) return;
    // While size_ is 0 nothing rotates, so a line larger than the limit is still written. With a
    // limit of 100 and 80 bytes counted, a 20-byte line rotates and a 19-byte line does not.
    if (size_ > 0 && size_ + line.size() >= max_bytes_) _rotate();
    // Rotation closes the file, and reopening it may fail.
    if (!file_.is_open()) return;
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.flush();
    if (!file_) {
        // The record is lost; start afresh with the next one rather than write into a failed stream.
        file_.close();
        return;
    }
    size_ += line.size();
}

void RotatingLogSink::flush_() {
    if (file_.is_open()) file_.flush();
}

fs::path RotatingLogSink::_backup(int number) const {
    fs::path backup = path_;
    backup += "." + std::to_string(number);
    return backup;
}

bool RotatingLogSink::_open() {
    file_.clear();
    file_.open(path_, std::ios::binary | std::ios::app);
    if (!file_.is_open()) return false;
    std::error_code error;
    // Append mode keeps earlier content, so counting starts from the size on disk.
    const auto size = fs::file_size(path_, error);
    size_ = error ? 0 : size;
    return true;
}

void RotatingLogSink::_rotate() {
    file_.close();
    std::error_code ignored;
    // Works from the highest number down so that no backup is overwritten before it has moved:
    // with three backups, .2 becomes .3, then .1 becomes .2.
    for (int number = backup_count_ - 1; number >= 1; --number) {
        if (!fs::exists(_backup(number), ignored)) continue;
        fs::remove(_backup(number + 1), ignored);
        fs::rename(_backup(number), _backup(number + 1), ignored);
    }
    fs::remove(_backup(1), ignored);
    // If the move is refused (the file held open elsewhere), keep appending to the same file.
    fs::rename(path_, _backup(1), ignored);
    _open();
}

}  // namespace corvane
