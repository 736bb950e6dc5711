// Download destination files and ranged reads on Windows.
#include <windows.h>

#include <system_error>

#include "corvane/platform/transfer_file.hpp"

namespace corvane::platform {
namespace {

[[noreturn]] void _fail(const char* what, const fs::path& path, DWORD error = ::GetLastError()) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

// A file handle closed on destruction.
class _Handle {
public:
    explicit _Handle(HANDLE handle) : handle_(handle) {}
    ~_Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    _Handle(const _Handle&) = delete;
    _Handle& operator=(const _Handle&) = delete;
    [[nodiscard]] HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

constexpr DWORD MAX_IO = 1u << 30;

}  // namespace

struct OutputFile::Impl {
    fs::path path;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

std::unique_ptr<OutputFile> OutputFile::open(const fs::path& path, Mode mode) {
    HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                      mode == Mode::APPEND ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) _fail("无法打开文件", path);
    if (mode == Mode::APPEND) {
        LARGE_INTEGER zero{};
        if (!::SetFilePointerEx(handle, zero, nullptr, FILE_END)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(handle);
            _fail("无法打开文件", path, error);
        }
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->handle = handle;
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

OutputFile::OutputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputFile::~OutputFile() {
    if (impl_ && impl_->handle != INVALID_HANDLE_VALUE) ::CloseHandle(impl_->handle);
}

void OutputFile::write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const DWORD want = bytes.size() > MAX_IO ? MAX_IO : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(impl_->handle, bytes.data(), want, &written, nullptr))
            _fail("写入文件失败", impl_->path);
        bytes = bytes.subspan(written);
    }
}

void OutputFile::sync() {
    if (!::FlushFileBuffers(impl_->handle)) _fail("同步文件失败", impl_->path);
}

std::size_t read_file_at(const fs::path& path, std::uint64_t offset, std::span<std::byte> buffer) {
    _Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) _fail("无法打开文件", path);
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t at = offset + done;
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const std::size_t left = buffer.size() - done;
        const DWORD want = left > MAX_IO ? MAX_IO : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data() + done, want, &got, &position)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            _fail("读取文件失败", path, error);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace corvane::platform
