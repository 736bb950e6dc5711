// The platform layer: every operating-system call that differs between Windows and POSIX.
// posix.cpp and win32.cpp implement it; exactly one is compiled into a build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

namespace fs = std::filesystem;

// The process-lifetime named mutex "Corvane.Running". Windows: CreateMutexW, throws std::system_error
// when no handle is returned. POSIX: nothing to create.
class NamedMutex {
public:
    explicit NamedMutex(const std::wstring& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

private:
    void* handle_ = nullptr;
};

// An information box (Windows: MessageBoxW with the given style); POSIX: one line on stderr.
void show_message_box(const std::string& text, const std::string& caption, unsigned style);

// Binds stdout/stderr to the null device when the process has none (windowed executable).
void bind_missing_std_streams();

// An open file holding an exclusive, non-blocking lock on its byte 0. A second lock of the same file
// conflicts also inside the same process. Released (and closed) on destruction.
class FileLock {
public:
    // Opens (creating) the file read/write without truncating, makes sure it has at least one byte,
    // then locks byte 0. Returns nullptr when another holder has the lock. A file that cannot be
    // opened or created throws std::filesystem::filesystem_error; later failures std::system_error.
    static std::unique_ptr<FileLock> try_acquire(const fs::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Replaces the file's content by `text` (written from offset 0, then truncated) and flushes.
    void replace_content(const std::string& text);

    struct Impl;

private:
    explicit FileLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether another holder (any process, this one included) has byte 0 of `path` locked.
// Never creates the file: a missing file is not locked.
[[nodiscard]] bool probe_file_locked(const fs::path& path);

// Creates `path` exclusively (failing with std::system_error when it already exists), writes `content`
// and closes it. A file created but not fully written is removed before the error is thrown.
void write_new_file(const fs::path& path, std::string_view content);

// Free bytes on the volume of `path` for the calling user.
[[nodiscard]] std::uint64_t free_space_bytes(const fs::path& path);

// Gives the folder the hidden attribute when it lacks it (Windows); POSIX: nothing (the leading dot hides).
void ensure_hidden(const fs::path& path);

// Limits access to the current user's account (POSIX mode 0600; Windows: an owner-only ACL).
void restrict_to_owner(const fs::path& path);

// The running executable's own path, absolute with links resolved.
[[nodiscard]] fs::path executable_path();

[[nodiscard]] std::int64_t current_pid();

// The command-line words after the program name, in UTF-8 (Windows reads the wide command line).
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);

// Whether a graphical desktop is available to open windows on (POSIX: DISPLAY or WAYLAND_DISPLAY).
[[nodiscard]] bool has_graphical_display();

// A started child process; the handle does not kill it on destruction (a POSIX child whose handle is
// gone is still reaped when it ends).
class Process {
public:
    virtual ~Process() = default;
    [[nodiscard]] virtual std::int64_t pid() const = 0;
    // The exit code once it has ended, else nullopt (never blocks).
    [[nodiscard]] virtual std::optional<int> poll() = 0;
    // Blocks until the process ends; returns its exit code.
    virtual int wait() = 0;
};

struct SpawnOptions {
    fs::path program;               // searched on PATH when it has no folder part
    std::vector<std::string> args;  // arguments after the program name
    fs::path working_directory;
    bool null_std_streams = false;  // stdin/stdout/stderr to the null device
    bool detached = false;          // own session / DETACHED_PROCESS: outlives the parent
    bool no_window = true;          // CREATE_NO_WINDOW on Windows
};

// Starts a process without waiting; failures are std::system_error.
[[nodiscard]] std::unique_ptr<Process> spawn_process(const SpawnOptions& options);

// Keeps the system from idle sleep while it lives (Windows: SetThreadExecutionState on this thread;
// POSIX: nothing). Throws std::system_error "无法阻止 Windows 自动空闲休眠" when refused.
class IdleSleepGuard {
public:
    IdleSleepGuard();
    ~IdleSleepGuard();
    IdleSleepGuard(const IdleSleepGuard&) = delete;
    IdleSleepGuard& operator=(const IdleSleepGuard&) = delete;
};

// Opens a folder or URL in the desktop shell (xdg-open / ShellExecuteW); does not wait.
void open_in_shell(const std::string& target);

}  // namespace corvane::platform
