// The platform layer on Windows, against the documented Win32 API.
#include "corvane/platform/win32_common.hpp"

#include <aclapi.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "corvane/platform/platform.hpp"

namespace corvane::platform {
namespace {

// Memory handed out by the system with LocalAlloc.
struct _LocalFree {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// Writes at the file pointer in chunks of at most 1 MiB (1 << 20), because WriteFile counts in a
// DWORD and a size_t length may not fit one. 2.5 MiB goes out as 1, 1 and 0.5 MiB.
void _write_all(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
        if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) _throw_last_error("WriteFile");
        data.remove_prefix(written);
    }
}

// Locks one byte at the offset held in `at`. The lock is shared unless `flags` has
// LOCKFILE_EXCLUSIVE_LOCK. A conflict returns false at once instead of waiting, and the caller
// then finds the reason in GetLastError.
bool _lock_byte_zero(HANDLE file, DWORD flags) {
    OVERLAPPED at{};  // offset 0
    return ::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// The range must be exactly the one that was locked: offset 0, length 1.
void _unlock_byte_zero(HANDLE file) {
    OVERLAPPED at{};
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

// Tells a lock held through another handle from a real failure, so try_acquire can return nullptr
// for the first and throw for the second.
bool _is_held_elsewhere(DWORD error) {
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
}

// Keeps the process handle, through which the exit code stays readable after the child has ended.
// Closing that handle does not end the child.
class _Win32Process final : public Process {
public:
    _Win32Process(_Handle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}
    [[nodiscard]] std::int64_t pid() const override { return pid_; }

    std::optional<int> poll() override { return _exit_code(0); }

    // With INFINITE the wait cannot time out, so the result has a value whenever _exit_code
    // returns.
    int wait() override { return *_exit_code(INFINITE); }

private:
    // Serves poll with timeout 0 and wait with INFINITE. The wait state decides whether the
    // process has ended, not the exit code: GetExitCodeProcess gives STILL_ACTIVE (259) for a
    // running process, and a child may also exit with 259.
    std::optional<int> _exit_code(DWORD timeout) {
        const DWORD state = ::WaitForSingleObject(process_.get(), timeout);
        if (state == WAIT_TIMEOUT) return std::nullopt;
        if (state != WAIT_OBJECT_0) _throw_last_error("WaitForSingleObject");
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) _throw_last_error("GetExitCodeProcess");
        // Codes above INT_MAX turn negative: 0xC0000005, an access violation, becomes -1073741819.
        return static_cast<int>(code);
    }

    _Handle process_;
    DWORD pid_;
};

}  // namespace

// --- named mutex ------------------------------------------------------------------------------------

NamedMutex::NamedMutex(const std::wstring& name) {
    // A second process gets the existing mutex back (ERROR_ALREADY_EXISTS), which is no failure.
    handle_ = ::CreateMutexW(nullptr, FALSE, name.c_str());
    if (!handle_) _throw_last_error("CreateMutexW");
}

// The system removes the named object when its last handle is closed. The mutex was created
// without an owner, so there is nothing to release first.
NamedMutex::~NamedMutex() {
    if (handle_) ::CloseHandle(handle_);
}

// --- message box and standard streams -----------------------------------------------------------

void show_message_box(const std::string& text, const std::string& caption, unsigned style) {
    ::MessageBoxW(nullptr, _wide(text).c_str(), _wide(caption).c_str(), style);
}

void bind_missing_std_streams() {
    const std::pair<DWORD, FILE*> streams[] = {{STD_OUTPUT_HANDLE, stdout}, {STD_ERROR_HANDLE, stderr}};
    for (const auto& [id, stream] : streams) {
        const HANDLE current = ::GetStdHandle(id);
        // Both layers must work for a stream to be left alone: the Win32 standard handle and the C
        // stream, whose _fileno is negative when it has no open file behind it.
        if (current && current != INVALID_HANDLE_VALUE && _fileno(stream) >= 0) continue;
        // This repairs the C stream; the handle behind its new descriptor then becomes the
        // standard handle, so users of GetStdHandle reach the same device.
        if (!_wfreopen(L"NUL", L"w", stream)) _throw_last_error("_wfreopen NUL");
        ::SetStdHandle(id, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
    }
}

// --- byte-0 lock ----------------------------------------------------------------------------------

struct FileLock::Impl {
    // The lock belongs to this handle, so it must stay open as long as the lock is to hold.
    _Handle file;
    fs::path path;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Unlocks explicitly while the handle is still open: Windows also drops the locks of a closed
// handle, but does not promise to do it at once.
FileLock::~FileLock() {
    if (impl_ && impl_->file.valid()) _unlock_byte_zero(impl_->file.get());
}

std::unique_ptr<FileLock> FileLock::try_acquire(const fs::path& path) {
    // Others may open it to probe or read, as they do with the scripts' lock files.
    _Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) _throw_path_error("CreateFileW", path);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) _throw_last_error("GetFileSizeEx");
    // Windows enforces byte-range locks against writes through other handles, even past the end of
    // the file. If a holder has the byte locked while the file is empty, this write is refused
    // with a lock violation, which therefore means "held" just as it does for the lock call below.
    if (size.QuadPart == 0) {
        DWORD written = 0;
        if (!::WriteFile(file.get(), "\0", 1, &written, nullptr)) {
            const DWORD error = ::GetLastError();
            if (_is_held_elsewhere(error)) return nullptr;
            _throw_last_error("WriteFile", error);
        }
    }
    if (!_lock_byte_zero(file.get(), LOCKFILE_EXCLUSIVE_LOCK)) {
        const DWORD error = ::GetLastError();
        if (_is_held_elsewhere(error)) return nullptr;
        _throw_last_error("LockFileEx", error);
    }
    return std::unique_ptr<FileLock>(new FileLock(std::make_unique<Impl>(Impl{std::move(file), path})));
}

// Writes through the handle that owns the lock, since the lock would refuse another handle's write
// to byte 0. SetEndOfFile cuts at the file pointer, so it must follow the write directly: 5 bytes
// written over 8 leave the pointer at 5, and the old bytes 5 to 7 go.
void FileLock::replace_content(const std::string& text) {
    const HANDLE file = impl_->file.get();
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) _throw_last_error("SetFilePointerEx");
    _write_all(file, text);
    if (!::SetEndOfFile(file)) _throw_last_error("SetEndOfFile");
    if (!::FlushFileBuffers(file)) _throw_last_error("FlushFileBuffers");
}

bool probe_file_locked(const fs::path& path) {
    _Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        // Opened elsewhere without sharing counts as held, like a refused permission.
        const DWORD error = ::GetLastError();
        // Other errors, such as ERROR_FILE_NOT_FOUND, answer false.
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
               error == ERROR_LOCK_VIOLATION;
    }
    // A shared lock conflicts with the holder's exclusive one but not with other probes.
    if (!_lock_byte_zero(file.get(), 0)) return true;
    // The test lock is dropped at once, because while it stands a try_acquire elsewhere would be
    // refused.
    _unlock_byte_zero(file.get());
    return false;
}

// --- files and volumes ------------------------------------------------------------------------------

void write_new_file(const fs::path& path, std::string_view content) {
    // CREATE_NEW makes the existence check and the creation one step. Share mode 0 keeps others
    // from opening the file until it is fully written.
    _Handle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) _throw_path_error("CreateFileW", path);
    try {
        _write_all(file.get(), content);
    } catch (...) {
        // The file was opened without delete sharing, so the handle has to go before DeleteFileW
        // can succeed.
        file.reset();
        ::DeleteFileW(path.c_str());
        throw;
    }
}

std::uint64_t free_space_bytes(const fs::path& path) {
    // This figure respects per-user quotas, so it can be lower than the volume's total free space.
    ULARGE_INTEGER for_caller{};
    if (!::GetDiskFreeSpaceExW(path.c_str(), &for_caller, nullptr, nullptr)) {
        _throw_path_error("GetDiskFreeSpaceExW", path);
    }
    return for_caller.QuadPart;
}

// SetFileAttributesW replaces the whole set, so the present attributes are read first and kept: a
// read-only file (0x1) becomes 0x3, not 0x2.
void ensure_hidden(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) _throw_path_error("GetFileAttributesW", path);
    if (attributes & FILE_ATTRIBUTE_HIDDEN) return;
    if (!::SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN)) {
        _throw_path_error("SetFileAttributesW", path);
    }
}

// Takes the user's SID from the process token, builds an access list with a single entry for it,
// and puts that list in place of the one on `path`.
void restrict_to_owner(const fs::path& path) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token))
        _throw_last_error("OpenProcessToken");
    const _Handle token(raw_token);
    // The first call has no buffer and is expected to fail; it reports the size needed, which
    // varies because the SID is stored behind the TOKEN_USER structure.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user_buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, user_buffer.data(), size, &size)) {
        _throw_last_error("GetTokenInformation");
    }
    // Both this pointer and the SID it leads to lie inside user_buffer, which must live until
    // SetEntriesInAclW has built the list.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(user_buffer.data());

    // One entry for the owner, nothing inherited from the parent folder.
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    // On a folder the entry passes on to files and subfolders created inside it; a file has
    // nothing to pass it to.
    access.grfInheritance = fs::is_directory(path) ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    // With TRUSTEE_IS_SID this field carries a SID pointer despite its string type, hence the
    // cast.
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user->User.Sid);
    PACL raw_acl = nullptr;
    if (const DWORD error = ::SetEntriesInAclW(1, &access, nullptr, &raw_acl); error != ERROR_SUCCESS) {
        _throw_last_error("SetEntriesInAclW", error);
    }
    const std::unique_ptr<ACL, _LocalFree> acl(raw_acl);
    std::wstring name = path.wstring();
    // Without the PROTECTED flag the parent's inheritable entries would be added beside the single
    // one. The call returns its error directly, so that code is passed on instead of GetLastError.
    const DWORD error = ::SetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
        nullptr, acl.get(), nullptr);
    if (error != ERROR_SUCCESS) _throw_path_error("SetNamedSecurityInfoW", path, error);
}

// --- process ----------------------------------------------------------------------------------------

fs::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) _throw_last_error("GetModuleFileNameW");
        // On success the length leaves out the terminator and is below the buffer size. A cut-off
        // path returns the full size instead, so the buffer doubles from 260 to 520, 1040 and so
        // on.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return fs::weakly_canonical(fs::path(buffer));
}

std::int64_t current_pid() {
    return static_cast<std::int64_t>(::GetCurrentProcessId());
}

std::vector<std::string> command_line_arguments(int, char**) {
    // The narrow argv is in the ANSI code page; the wide command line has every character.
    int count = 0;
    // The pointer array and its strings are one block, so a single LocalFree releases them all.
    const std::unique_ptr<LPWSTR, _LocalFree> words(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!words) _throw_last_error("CommandLineToArgvW");
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(_utf8(words.get()[i]));
    return args;
}

bool has_graphical_display() {
    return true;
}

// Builds one command line, picks the creation flags and, for null streams, limits which handles
// the child inherits. The returned object owns the process handle; the child runs on without it.
std::unique_ptr<Process> spawn_process(const SpawnOptions& options) {
    std::wstring line;
    // The program name is split by simpler rules than the arguments: plain quotes, no escapes.
    line += L'"';
    line += options.program.wstring();
    line += L'"';
    // The child receives a single string and splits it itself, so arguments are quoted to come
    // back as separate words.
    for (const auto& arg : options.args) {
        line += L' ';
        _append_quoted(line, _wide(arg));
    }

    DWORD flags = 0;
    if (options.no_window) flags |= CREATE_NO_WINDOW;
    // Windows ignores CREATE_NO_WINDOW beside DETACHED_PROCESS, so both may be set. The new
    // process group keeps the parent console's Ctrl+C from the child.
    if (options.detached) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;

    STARTUPINFOEXW startup{};
    // The plain size is right while no attribute list is used; the extended size below goes
    // together with EXTENDED_STARTUPINFO_PRESENT.
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    // Declared outside the block because the handle and the attribute list must still exist when
    // CreateProcessW runs.
    _Handle null_device;
    std::unique_ptr<_InheritOnly> inherit;
    if (options.null_std_streams) {
        // TRUE makes the handle inheritable, which a handle must be to appear in the inheritance
        // list.
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        null_device =
            _Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!null_device.valid()) _throw_last_error("CreateFileW NUL");
        HANDLE handles[] = {null_device.get()};
        inherit = std::make_unique<_InheritOnly>(handles, 1);
        // Only the null device is inherited, never another handle that happens to be inheritable.
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = inherit->get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null_device.get();
        startup.StartupInfo.hStdOutput = null_device.get();
        startup.StartupInfo.hStdError = null_device.get();
    }

    // A bare name is looked up by CreateProcessW itself (with ".exe" added); a path is used as given.
    const std::wstring application = options.program.wstring();
    const wchar_t* application_name = options.program.has_parent_path() ? application.c_str() : nullptr;
    const std::wstring folder = options.working_directory.wstring();
    PROCESS_INFORMATION started{};
    // CreateProcessW may modify the command line, so it gets the writable buffer of `line`.
    // Handles are inherited just in the null-stream case.
    if (!::CreateProcessW(application_name, line.data(), nullptr, nullptr,
                          options.null_std_streams ? TRUE : FALSE, flags, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started)) {
        _throw_last_error("CreateProcessW");
    }
    // The caller must close both returned handles; the thread's is not needed further and goes
    // when this function ends.
    const _Handle thread(started.hThread);
    return std::make_unique<_Win32Process>(_Handle(started.hProcess), started.dwProcessId);
}

// ES_CONTINUOUS keeps the request in force until the thread's next such call. It belongs to the
// calling thread, so the guard must be destroyed on the thread that made it. The display may still
// turn off, as just the system is asked to stay awake.
IdleSleepGuard::IdleSleepGuard() {
    if (::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
        _throw_last_error("无法阻止 Windows 自动空闲休眠");
    }
}

IdleSleepGuard::~IdleSleepGuard() {
    ::SetThreadExecutionState(ES_CONTINUOUS);
}

void open_in_shell(const std::string& target) {
    // The returned HINSTANCE is no real handle but a number; values above 32 mean success.
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", _wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) _throw_last_error("ShellExecuteW");
}

}  // namespace corvane::platform
