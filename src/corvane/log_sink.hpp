// The log file sink: masking, the record layout and rotation that happens before a record would overflow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "corvane/observability.hpp"

namespace corvane {

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL name message" in local time, with a line feed after each line of the
// message (the platform's line ending when written).
[[nodiscard]] std::string format_log_record(const spdlog::details::log_msg& record, std::string_view message);

// Appends masked records to `path`. When a record would take the file to `max_bytes` or more, the file
// first moves to `path`.1 (older ones up by one, at most `backup_count` kept); a record is never split and
// an empty file never rotates. File errors drop the record; the file is reopened at the next one.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingLogSink(fs::path path, SecretRedactionFilter filter, std::uint64_t max_bytes = LOG_MAX_BYTES,
                    int backup_count = LOG_BACKUP_COUNT);

protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override;

private:
    [[nodiscard]] fs::path _backup(int number) const;
    bool _open();
    void _rotate();

    fs::path path_;
    SecretRedactionFilter filter_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::ofstream file_;
    std::uint64_t size_ = 0;
};

}  // namespace corvane
