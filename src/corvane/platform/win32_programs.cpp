// Win32 side of programs.hpp: SearchPathW, CreateProcessW with an output pipe, RtlGetVersion.
#include "corvane/platform/programs.hpp"

#include "corvane/platform/win32_common.hpp"

#include <string>
#include <system_error>

namespace corvane::platform {

namespace {

// Lenient conversion: a malformed byte becomes U+FFFD instead of an error.
constexpr DWORD REPLACE_MALFORMED = 0;

}  // namespace

std::optional<fs::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::wstring wide = _wide(name, REPLACE_MALFORMED);
    const bool has_extension = fs::path(wide).has_extension();
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::SearchPathW(nullptr, wide.c_str(), has_extension ? nullptr : L".exe",
                                      static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0) return std::nullopt;
        // On success n excludes the terminator; when the buffer is too small it is the needed size
        // including it. A 300-character path first returns 301, the buffer grows to 301, and the
        // second call returns 300, which fits.
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(n);
    }
}

// Runs the program to its end and returns its standard output and exit code. Failing to start
// throws, while a nonzero exit code is an ordinary result.
ProgramOutput run_for_output(const fs::path& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    _Handle reader;
    _Handle writer;
    if (!::CreatePipe(reader.out(), writer.out(), &inheritable, 0)) _throw_last_error("CreatePipe");
    // CreatePipe made both ends inheritable, but the read end belongs to this process alone.
    if (!::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0))
        _throw_last_error("SetHandleInformation");
    // One handle serves two streams: the child's input ends immediately and its error output is
    // discarded.
    _Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_device.valid()) _throw_last_error("CreateFileW NUL");

    // Only the pipe's write end and the null device are inherited, never another inheritable handle.
    HANDLE inherited[] = {writer.get(), null_device.get()};
    // The list refers to the array instead of copying it, so both must stay alive until
    // CreateProcessW has returned.
    const _InheritOnly attributes(inherited, std::size(inherited));

    STARTUPINFOEXW startup{};
    // The size must be that of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT
    // below, or the attribute list is not accepted.
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes.get();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = writer.get();
    startup.StartupInfo.hStdError = null_device.get();

    // Plain quotes suffice here because the program name is split without backslash escapes,
    // unlike the arguments after it.
    std::wstring line = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : args) {
        line += L' ';
        _append_quoted(line, _wide(arg, REPLACE_MALFORMED));
    }
    const std::wstring application = program.wstring();
    PROCESS_INFORMATION started{};
    // A bare name is passed as null so that CreateProcessW searches for the first word of the
    // line; given as the application, it would be looked up only in the current directory. The
    // line must be writable, hence data().
    if (!::CreateProcessW(program.has_parent_path() ? application.c_str() : nullptr, line.data(), nullptr,
                          nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                          &startup.StartupInfo, &started)) {
        _throw_last_error("CreateProcessW");
    }
    _Handle process(started.hProcess);
    _Handle thread(started.hThread);
    writer.reset();  // so that the read ends when the child closes its copy

    ProgramOutput result;
    char buffer[4096];
    DWORD n = 0;
    // Drain the pipe before waiting: a child blocked on a full pipe would never exit. ReadFile
    // fails once the last write end closes, which is the normal end of the output.
    while (::ReadFile(reader.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
        result.output.append(buffer, n);
    }
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) _throw_last_error("GetExitCodeProcess");
    // Codes above INT_MAX turn negative: 0xC0000005 becomes -1073741819.
    result.exit_code = static_cast<int>(code);
    return result;
}

RuntimeVersion runtime_version() {
    // GetVersionExW reports what the manifest claims; ntdll's RtlGetVersion reports the real system.
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // GetModuleHandleW adds no reference, so there is nothing to free.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto get_version = ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                                         reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                                   : nullptr;
    if (get_version == nullptr || get_version(&info) != 0) _throw_last_error("RtlGetVersion");
    // Windows 10 1809, the oldest release the GUI toolkit still supports.
    return {"Windows",
            std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                std::to_string(info.dwBuildNumber),
            "10.0.17763"};
}

}  // namespace corvane::platform
