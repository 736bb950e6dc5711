// Download destination files and ranged reads on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "corvane/platform/transfer_file.hpp"

namespace corvane::platform {
namespace {

// Keeps a download destination open for writing and reads ranges of other files, opening them for
// one read each. OutputFile::open turns the mode into flags; write and sync then use the
// descriptor until the destructor closes it. Opens, reads, writes and syncs interrupted by a
// signal are repeated, while their other failures become filesystem_error with the path.
[[noreturn]] void _fail(const char* what, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

struct OutputFile::Impl {
    fs::path path;
    int fd = -1;
};

std::unique_ptr<OutputFile> OutputFile::open(const fs::path& path, Mode mode) {
    // O_APPEND moves each write to the current end of the file, so no seek is needed.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::APPEND ? O_APPEND : O_TRUNC);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) _fail("无法打开文件", path);
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->fd = fd;
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

OutputFile::OutputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputFile::~OutputFile() {
    if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

void OutputFile::write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            _fail("写入文件失败", impl_->path);
        }
        // A short write leaves a remainder, which the next round writes.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void OutputFile::sync() {
    while (::fdatasync(impl_->fd) != 0) {
        if (errno != EINTR) _fail("同步文件失败", impl_->path);
    }
}

std::size_t read_file_at(const fs::path& path, std::uint64_t offset, std::span<std::byte> buffer) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) _fail("无法打开文件", path);
    std::size_t done = 0;
    while (done < buffer.size()) {
        // pread takes its own offset: if 40 of 100 bytes arrive from offset 1000, the next call
        // asks for 60 at 1040.
        const ssize_t n =
            ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the read's error is saved first.
            const int error = errno;
            ::close(fd);
            _fail("读取文件失败", path, error);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done;
}

}  // namespace corvane::platform
