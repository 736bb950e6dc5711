// Win32 side of the durable file writes: WriteFile/FlushFileBuffers and MoveFileExW.
#include "corvane/platform/win32_common.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "corvane/platform/durable_files.hpp"

namespace corvane::platform {
namespace {

// Puts bytes on disk before returning and swaps one file into another's place. Calling
// write_file_synced on a temporary name and then replace_file keeps half-written content from
// appearing under the final name. The two share no state, and failures surface as filesystem_error
// with the path.
constexpr auto RENAME_RETRY_PAUSE = std::chrono::milliseconds(25);

}  // namespace

void write_file_synced(const fs::path& path, std::string_view bytes) {
    // OPEN_ALWAYS and an explicit truncation keep the ACL of an existing file (an owner-only one included).
    _Handle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) _throw_path_error("CreateFileW", path);
    // A fresh handle stands at offset 0, so this cuts old content before the first write; a
    // shorter text would otherwise keep the old tail.
    if (!::SetEndOfFile(file.get())) _throw_path_error("SetEndOfFile", path);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) _throw_path_error("WriteFile", path);
        data += written;
        left -= written;
    }
    if (!::FlushFileBuffers(file.get())) _throw_path_error("FlushFileBuffers", path);
    if (!::CloseHandle(file.release())) _throw_path_error("CloseHandle", path);
}

void replace_file(const fs::path& from, const fs::path& to, int attempts) {
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD code = ::GetLastError();
        const bool refused_by_reader = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        // With attempts = 3, two refusals each cost one pause and the third throws; other errors
        // throw at once.
        if (!refused_by_reader || attempt >= attempts) {
            throw fs::filesystem_error("MoveFileExW", from, to, _error_code(code));
        }
        std::this_thread::sleep_for(RENAME_RETRY_PAUSE);
    }
}

}  // namespace corvane::platform
