// Downloads of generated files into the fake's files_directory, with TDLib's partial-file bookkeeping.
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

namespace corvane::fake_td {

namespace {

// Simulates downloads by writing computed bytes to disk. download() records the wanted part and
// marks the file active; the client's tick then calls pump(), which asks _next_gap() for missing
// bytes, writes them with _write() and reports progress. _finish() ends a download and answers its
// synchronous waiters. The sorted, disjoint `ranges` of a file are the shared record behind the
// gaps, prefixes, reads and completion. There is no locking here, so calls have to come from one
// thread.
constexpr std::int64_t WRITE_STEP = 1 << 20;

// "video" and any kind not listed end up in "videos".
std::string _subdirectory(const std::string& kind) {
    if (kind == "animation") return "animations";
    if (kind == "video_note") return "video_notes";
    if (kind == "document") return "documents";
    if (kind == "photo") return "photos";
    return "videos";
}

// Includes the dot. An unlisted type gives an empty string, so such a file is named by its id
// alone.
std::string _extension_for(const std::string& mime) {
    if (mime == "video/mp4") return ".mp4";
    if (mime == "image/jpeg") return ".jpg";
    if (mime == "video/quicktime") return ".mov";
    if (mime == "video/x-matroska") return ".mkv";
    return "";
}

// Turns three bytes into four characters and pads a short last group with '='. The single byte
// 0x4D becomes "TQ==".
std::string _base64(const std::uint8_t* data, std::size_t size) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t chunk = (std::uint32_t{data[i]} << 16) |
                                    (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                    (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
        out += ALPHABET[(chunk >> 18) & 63];
        out += ALPHABET[(chunk >> 12) & 63];
        out += i + 1 < size ? ALPHABET[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? ALPHABET[chunk & 63] : '=';
    }
    return out;
}

}  // namespace

// Content depends on offset and seed alone, so a test can compute the expected bytes. The seed is
// first brought into 0 to 250, also when negative: -1 becomes 250. Offset 2 with seed 5 gives (2 *
// 131 + 5) % 251 = 16. The pattern repeats every 251 bytes, which _write() relies on.
std::uint8_t generated_byte(std::int64_t offset, int seed) {
    const auto s = ((seed % 251) + 251) % 251;
    return static_cast<std::uint8_t>(((offset % 251) * 131 + s) % 251);
}

FileStore::FileStore(std::filesystem::path files_directory, FakeTransfer transfer, UpdateSink update,
                     AnswerSink answer)
    : files_directory_(std::move(files_directory)),
      transfer_(transfer),
      update_(std::move(update)),
      answer_(std::move(answer)) {}

// Releases descriptors but answers nobody; waiting requests need abort_all() beforehand.
FileStore::~FileStore() {
    for (auto& [id, f] : files_) _close(f);
}

int FileStore::add(std::int64_t chat_id, std::int64_t message_id, const FakeMedia& media) {
    File f;
    f.id = next_id_++;
    f.chat_id = chat_id;
    f.message_id = message_id;
    f.media = media;
    // Keeps the last path component, so "a/b/clip.mp4" is stored as "clip.mp4". Names that are
    // empty or stand for a directory are replaced below, for example by "7.mp4" for id 7.
    auto name = std::filesystem::path(media.name).filename().string();
    if (name.empty() || name == "." || name == "..") name = std::to_string(f.id) + _extension_for(media.mime);
    const auto directory = files_directory_ / _subdirectory(media.kind);
    std::set<std::filesystem::path> taken;
    for (const auto& [id, other] : files_) taken.insert(other.final_path);
    // A name already used in the same directory gets the id added: a second "clip.mp4" with id 7
    // becomes "clip_7.mp4".
    if (taken.contains(directory / name)) {
        const std::filesystem::path p(name);
        name = p.stem().string() + "_" + std::to_string(f.id) + p.extension().string();
    }
    f.final_path = directory / name;
    f.temp_path = files_directory_ / "temp" / name;
    const auto id = f.id;
    files_.emplace(id, std::move(f));
    return id;
}

std::pair<std::int64_t, std::int64_t> FileStore::owner(int file_id) const {
    const auto& f = files_.at(file_id);
    return {f.chat_id, f.message_id};
}

// A file without a single byte has an empty path; a partial one is in temp until _write() moves
// it.
std::filesystem::path FileStore::_current_path(const File& f) const {
    if (f.completed) return f.final_path;
    return f.ranges.empty() ? std::filesystem::path() : f.temp_path;
}

// Counts the unbroken bytes from `from` on. With ranges [0, 100) and [200, 300), 50 gives 50 and
// 150 gives 0. One range is enough to look at, because touching ranges have been merged.
std::int64_t FileStore::_prefix(const File& f, std::int64_t from) {
    for (const auto& [begin, end] : f.ranges) {
        if (begin <= from && from < end) return end - from;
    }
    return 0;
}

bool FileStore::_covers(const File& f, std::int64_t offset, std::int64_t limit) {
    // The condition under which TDLib reports a synchronous download as done.
    if (f.completed) return true;
    // The prefix is measured from the download's offset, not the waiter's. With both at 100, a
    // limit of 50 and 60 bytes present, reach is 160 and the waiter is served. A limit of 0 needs
    // reach to equal the file size.
    const auto prefix = _prefix(f, f.download_offset);
    const auto reach = f.download_offset + prefix;
    const auto wanted = limit == 0 ? std::numeric_limits<std::int64_t>::max() : limit;
    return f.download_offset <= offset && reach >= offset &&
           ((f.media.size != 0 && reach == f.media.size) || reach - offset >= wanted);
}

// A stalled file stays active but gets no more bytes, so its waiters hang until the download is
// cancelled, replaced, removed or aborted.
bool FileStore::_stalled(const File& f) const {
    return transfer_.stall_after_bytes && f.delivered >= *transfer_.stall_after_bytes;
}

json FileStore::_object(const File& f) const {
    FileView view;
    view.id = f.id;
    view.size = f.media.size;
    view.path = _current_path(f).string();
    view.is_downloading_active = f.active;
    view.is_downloading_completed = f.completed;
    view.download_offset = f.download_offset;
    // The prefix starts at download_offset while downloaded_size adds up all ranges: with [0, 100)
    // and [200, 300) and an offset of 200 they are 100 and 200.
    view.downloaded_prefix_size = _prefix(f, f.download_offset);
    std::int64_t total = 0;
    for (const auto& [begin, end] : f.ranges) total += end - begin;
    view.downloaded_size = total;
    view.remote_id = "fake-remote-" + std::to_string(f.chat_id) + "-" + std::to_string(f.message_id);
    view.unique_id = "fake-" + std::to_string(f.chat_id) + "-" + std::to_string(f.message_id);
    return file_object(view);
}

json FileStore::object(int file_id) const {
    return _object(files_.at(file_id));
}

// Starts, joins or replaces a download. An asynchronous request is answered right away with the
// current file; a synchronous one becomes a waiter unless its part is already there.
void FileStore::download(const json& request, int file_id, std::int64_t offset, std::int64_t limit,
                         int priority, bool synchronous) {
    auto& f = files_.at(file_id);
    if (f.active && (f.download_offset != offset || f.download_limit != limit)) {
        // A download with other bounds ends the running one, as in TDLib.
        f.active = false;
        // Must run before the new bounds are stored, because _covers() judges the old waiters by
        // the old download_offset.
        _finish(f);
    }
    if (!f.active) {
        f.download_offset = std::clamp<std::int64_t>(offset, 0, f.media.size);
        f.download_limit = limit;
        if (!_next_gap(f)) {
            answer_(request, _object(f));  // the asked part is in the cache already
            return;
        }
        // Set before the update is built, so that the file object reports an active download.
        f.active = true;
        update_({{"@type", "updateFile"}, {"file", _object(f)}});
    }
    // Joining a running download can raise its priority but not lower it; _finish() sets it back
    // to 0.
    f.priority = std::max(f.priority, priority);
    if (synchronous) {
        f.waiters.push_back({request, offset, limit});
    } else {
        answer_(request, _object(f));
    }
}

// The file update goes out before the waiters' answers. The waiters are taken off the file first,
// so none is answered twice. Each is checked separately, as a cancelled download may still have
// fetched what it asked for.
void FileStore::_finish(File& f) {
    f.active = false;
    f.priority = 0;
    update_({{"@type", "updateFile"}, {"file", _object(f)}});
    auto waiters = std::move(f.waiters);
    f.waiters.clear();
    for (const auto& w : waiters) {
        if (_covers(f, w.offset, w.limit)) {
            answer_(w.request, _object(f));
        } else {
            answer_(w.request, error_object(400, "File download has failed or was canceled"));
        }
    }
}

// The bytes fetched so far stay on disk and in `ranges`, so a later download continues from them.
void FileStore::cancel(int file_id) {
    auto& f = files_.at(file_id);
    if (f.active) _finish(f);
}

void FileStore::remove(int file_id) {
    auto& f = files_.at(file_id);
    // Closing makes the next _write() open a new file; an old descriptor would keep writing into
    // the deleted one.
    _close(f);
    std::error_code ignored;
    std::filesystem::remove(f.temp_path, ignored);
    std::filesystem::remove(f.final_path, ignored);
    // Cleared before _finish(), so that _covers() fails for the waiters and they get the error.
    f.ranges.clear();
    f.completed = false;
    if (f.active) {
        _finish(f);
    } else {
        update_({{"@type", "updateFile"}, {"file", _object(f)}});
    }
}

json FileStore::read_part(int file_id, std::int64_t offset, std::int64_t count) const {
    const auto& f = files_.at(file_id);
    if (offset < 0 || count < 0) return error_object(400, "Parameters offset and count must be non-negative");
    const auto available = _prefix(f, offset);
    // A count of 0 asks for everything unbroken from the offset on.
    if (count == 0) count = available;
    if (count > available) {
        return error_object(400, "There are only " + std::to_string(available) +
                                     " bytes available after offset " + std::to_string(offset));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    const int fd = ::open(_current_path(f).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error_object(400, std::string("Can't open file: ") + std::strerror(errno));
    std::int64_t done = 0;
    // pread() may return fewer bytes than asked, so it is repeated until the count is reached, the
    // file ends or an error occurs.
    while (done < count) {
        const auto n =
            ::pread(fd, bytes.data() + done, static_cast<std::size_t>(count - done), offset + done);
        if (n <= 0) break;
        done += n;
    }
    ::close(fd);
    if (done != count) return error_object(400, "Failed to read the file");
    return {{"@type", "data"}, {"data", _base64(bytes.data(), bytes.size())}};
}

// Writes the generated bytes for [at, at + count). The ranges change after the last byte is on
// disk, so a failed write returns false without claiming any data.
bool FileStore::_write(File& f, std::int64_t at, std::int64_t count) {
    if (f.fd < 0) {
        std::error_code ignored;
        std::filesystem::create_directories(f.temp_path.parent_path(), ignored);
        f.fd = ::open(f.temp_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f.fd < 0) return false;
    }
    // The content repeats every 251 bytes: copy one period over and over.
    std::array<std::uint8_t, 251> period{};
    for (std::size_t j = 0; j < period.size(); ++j)
        period[j] = generated_byte(static_cast<std::int64_t>(j), f.media.seed);
    buffer_.resize(static_cast<std::size_t>(count));
    // The first copy starts inside the period: at offset 1000 the phase is 247, so 4 bytes are
    // copied and later copies start from 0.
    auto phase = static_cast<std::size_t>(at % 251);
    for (std::size_t i = 0; i < buffer_.size();) {
        const auto n = std::min(period.size() - phase, buffer_.size() - i);
        std::memcpy(buffer_.data() + i, period.data() + phase, n);
        i += n;
        phase = 0;
    }
    std::int64_t done = 0;
    while (done < count) {
        // Writing at an explicit offset lets a download begin in the middle of the file and fill
        // the start later.
        const auto n =
            ::pwrite(f.fd, buffer_.data() + done, static_cast<std::size_t>(count - done), at + done);
        if (n <= 0) return false;
        done += n;
    }
    // Merge [at, at + count) into the downloaded ranges.
    f.ranges.emplace_back(at, at + count);
    // Sorting lets one pass merge the ranges and keeps the order that _next_gap() needs.
    std::sort(f.ranges.begin(), f.ranges.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    for (const auto& r : f.ranges) {
        // The <= also joins ranges that merely touch: [0, 100) and [100, 200) become [0, 200).
        if (!merged.empty() && r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    f.ranges = std::move(merged);
    f.delivered += count;
    // Complete means a single range from 0 to the end, however the parts arrived.
    if (f.ranges.size() == 1 && f.ranges[0].first == 0 && f.ranges[0].second >= f.media.size) {
        _close(f);
        std::error_code ignored;
        std::filesystem::create_directories(f.final_path.parent_path(), ignored);
        std::filesystem::rename(f.temp_path, f.final_path, ignored);
        // If the move fails, the file stays in temp with its ranges and isn't marked completed, so
        // _current_path() still points to the data.
        f.completed = !ignored;
    }
    return true;
}

void FileStore::_close(File& f) {
    if (f.fd >= 0) ::close(f.fd);
    // The -1 makes a second call do nothing and tells _write() to open the file again.
    f.fd = -1;
}

// Stalled files are left out, since the client would otherwise keep waking up for a download that
// can't advance.
bool FileStore::has_pending_bytes() const {
    return std::any_of(files_.begin(), files_.end(),
                       [this](const auto& item) { return item.second.active && !_stalled(item.second); });
}

// Finds the first missing piece of the wanted part, or nothing when it is there. For size 1000,
// offset 800 and limit 500 the wanted pieces are [800, 1000) and then [0, 300).
std::optional<std::pair<std::int64_t, std::int64_t>> FileStore::_next_gap(const File& f) {
    // TDLib downloads from the offset to the end, then wraps to the start: without a limit until the whole
    // file is there, with one until `limit` bytes from the offset (wrapping past the end) are.
    const auto size = f.media.size;
    const auto offset = f.download_offset;
    std::vector<std::pair<std::int64_t, std::int64_t>> wanted;
    if (f.download_limit == 0) {
        wanted = {{offset, size}, {0, offset}};
    } else {
        const auto end = offset + f.download_limit;
        wanted = {{offset, std::min(size, end)}};
        // Capped at the offset, so a large limit doesn't ask for the first piece again.
        if (end > size) wanted.emplace_back(0, std::min(offset, end - size));
    }
    for (auto [begin, end] : wanted) {
        for (const auto& [have_begin, have_end] : f.ranges) {
            // Walks the sorted ranges: those before `begin` are skipped, one that holds `begin`
            // moves it forward, and one that starts later ends the gap. For [0, 300) with [0, 100)
            // and [200, 250) present, the result is [100, 200).
            if (have_end <= begin) continue;
            if (have_begin > begin) {
                end = std::min(end, have_begin);
                break;
            }
            begin = std::max(begin, have_end);
        }
        if (begin < end) return std::make_pair(begin, end);
    }
    return std::nullopt;
}

// Spends one budget over the active files. The highest priority takes what it can use and lower
// ones get the rest.
void FileStore::pump(std::int64_t budget) {
    std::vector<File*> active;
    for (auto& [id, f] : files_) {
        if (f.active) active.push_back(&f);
    }
    // A stable sort keeps files of equal priority in the order of files_.
    std::stable_sort(active.begin(), active.end(),
                     [](File* a, File* b) { return a->priority > b->priority; });
    for (File* f : active) {
        while (f->active) {
            // The gap is looked up before budget and stall are tested. A file whose last write
            // used up either is thus finished in this same call, which matters as
            // has_pending_bytes() ignores stalled files.
            const auto gap = _next_gap(*f);
            if (!gap) {
                _finish(*f);
                break;
            }
            const auto [next, gap_end] = *gap;
            if (budget <= 0 || _stalled(*f)) break;
            // WRITE_STEP bounds the buffer and spaces out the updates: a 3 MiB gap with enough
            // budget takes three writes, each followed by an update.
            auto count = std::min({budget, gap_end - next, WRITE_STEP});
            if (transfer_.stall_after_bytes)
                count = std::min(count, *transfer_.stall_after_bytes - f->delivered);
            if (!_write(*f, next, count)) {
                _finish(*f);  // a cache write failure fails the download, as a full disk does in TDLib
                break;
            }
            budget -= count;
            update_({{"@type", "updateFile"}, {"file", _object(*f)}});
        }
    }
}

// Answers the waiters with an abort error and sends no file updates. Asynchronous downloads were
// answered when they started, and descriptors are left to the destructor.
void FileStore::abort_all() {
    for (auto& [id, f] : files_) {
        f.active = false;
        auto waiters = std::move(f.waiters);
        f.waiters.clear();
        for (const auto& w : waiters) answer_(w.request, error_object(500, "Request aborted"));
    }
}

}  // namespace corvane::fake_td
