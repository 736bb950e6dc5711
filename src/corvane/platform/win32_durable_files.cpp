// Win32 side of the durable file writes: WriteFile/FlushFileBuffers and MoveFileExW.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "corvane/platform/durable_files.hpp"

namespace corvane::platform {
namespace {

constexpr auto RENAME_RETRY_PAUSE = std::chrono::milliseconds(25);

std::error_code _last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

class _Handle {
public:
    explicit _Handle(HANDLE handle) : handle_(handle) {}
    ~_Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    _Handle(const _Handle&) = delete;
    _Handle& operator=(const _Handle&) = delete;
    [[nodiscard]] HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE handle_;
};

}  // namespace

void write_file_synced(const fs::path& path, std::string_view bytes) {
    // OPEN_ALWAYS and an explicit truncation keep the ACL of an existing file (an owner-only one included).
    _Handle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) throw fs::filesystem_error("CreateFileW", path, _last_error());
    if (!::SetEndOfFile(file.get())) throw fs::filesystem_error("SetEndOfFile", path, _last_error());
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) {
            throw fs::filesystem_error("WriteFile", path, _last_error());
        }
        data += written;
        left -= written;
    }
    if (!::FlushFileBuffers(file.get())) throw fs::filesystem_error("FlushFileBuffers", path, _last_error());
    if (!::CloseHandle(file.release())) throw fs::filesystem_error("CloseHandle", path, _last_error());
}

void replace_file(const fs::path& from, const fs::path& to, int attempts) {
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD code = ::GetLastError();
        const bool refused_by_reader = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (!refused_by_reader || attempt >= attempts) {
            throw fs::filesystem_error("MoveFileExW", from, to,
                                       std::error_code(static_cast<int>(code), std::system_category()));
        }
        std::this_thread::sleep_for(RENAME_RETRY_PAUSE);
    }
}

}  // namespace corvane::platform
