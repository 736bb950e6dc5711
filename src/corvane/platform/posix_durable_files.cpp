// POSIX side of the durable file writes: open/write/fsync and rename(2).
#include "corvane/platform/durable_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace corvane::platform {
namespace {

// Writes bytes through to the storage device and moves a finished file over another name.
// write_file_synced opens, writes, fsyncs and closes in that order, and a failing step throws
// filesystem_error with the path. _fail reads errno itself, so it must run before another call can
// change it.
[[noreturn]] void _fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::system_category()));
}

// Closes the descriptor on every path; the explicit close() reports its own error.
class _Descriptor {
public:
    explicit _Descriptor(int fd) : fd_(fd) {}
    ~_Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    _Descriptor(const _Descriptor&) = delete;
    _Descriptor& operator=(const _Descriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not close the same number again after the explicit
    // close.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

void write_file_synced(const fs::path& path, std::string_view bytes) {
    _Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) _fail("open", path);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            _fail("write", path);
        }
        // write may take fewer bytes than asked: with 4 of 10 written, data moves on by 4 and left
        // becomes 6.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd.get()) != 0) _fail("fsync", path);
    if (::close(fd.release()) != 0) _fail("close", path);
}

void replace_file(const fs::path& from, const fs::path& to, int /*attempts*/) {
    // rename puts `from` in place of an existing `to` in one step.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw fs::filesystem_error("rename", from, to, std::error_code(errno, std::system_category()));
    }
}

}  // namespace corvane::platform
