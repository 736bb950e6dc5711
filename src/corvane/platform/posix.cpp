// The platform layer on POSIX systems (Linux first).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/platform/platform.hpp"

extern char** environ;

namespace corvane::platform {
namespace {

[[noreturn]] void _throw_errno(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

// A file descriptor closed on destruction.
class _Fd {
public:
    explicit _Fd(int fd = -1) : fd_(fd) {}
    ~_Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    _Fd(_Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    _Fd& operator=(_Fd&&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

void _write_all(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            _throw_errno("write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
}

int _exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

class _PosixProcess final : public Process {
public:
    explicit _PosixProcess(pid_t pid) : pid_(pid) {}
    ~_PosixProcess() override {
        if (exit_code_) return;
        // Nobody will wait for it any more: reap it when it ends, so no zombie stays behind.
        std::thread([pid = pid_] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    _PosixProcess(const _PosixProcess&) = delete;
    _PosixProcess& operator=(const _PosixProcess&) = delete;
    [[nodiscard]] std::int64_t pid() const override { return pid_; }

    std::optional<int> poll() override {
        if (exit_code_) return exit_code_;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            exit_code_ = _exit_code_of(status);
        else if (r < 0 && errno != EINTR)
            _throw_errno("waitpid");
        return exit_code_;
    }

    int wait() override {
        while (!exit_code_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_)
                exit_code_ = _exit_code_of(status);
            else if (r < 0 && errno != EINTR)
                _throw_errno("waitpid");
        }
        return *exit_code_;
    }

private:
    pid_t pid_;
    std::optional<int> exit_code_;
};

// RAII owners of the posix_spawn attribute objects.
struct _SpawnActions {
    posix_spawn_file_actions_t value{};
    _SpawnActions() {
        if (const int e = posix_spawn_file_actions_init(&value))
            _throw_errno("posix_spawn_file_actions_init", e);
    }
    ~_SpawnActions() { posix_spawn_file_actions_destroy(&value); }
    _SpawnActions(const _SpawnActions&) = delete;
    _SpawnActions& operator=(const _SpawnActions&) = delete;
};

struct _SpawnAttributes {
    posix_spawnattr_t value{};
    _SpawnAttributes() {
        if (const int e = posix_spawnattr_init(&value)) _throw_errno("posix_spawnattr_init", e);
    }
    ~_SpawnAttributes() { posix_spawnattr_destroy(&value); }
    _SpawnAttributes(const _SpawnAttributes&) = delete;
    _SpawnAttributes& operator=(const _SpawnAttributes&) = delete;
};

void _check_spawn(int error, const char* what) {
    if (error) _throw_errno(what, error);
}

}  // namespace

// --- named mutex: no such object on POSIX -------------------------------------------------------

NamedMutex::NamedMutex(const std::wstring&) {}
NamedMutex::~NamedMutex() = default;

// --- message box and standard streams ---------------------------------------------------------

void show_message_box(const std::string& text, const std::string& caption, unsigned) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

void bind_missing_std_streams() {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd < 0) _throw_errno("open /dev/null");
        // The lowest free descriptor is `fd` itself when only it is missing; dup2 covers the rest.
        if (null_fd != fd) {
            if (::dup2(null_fd, fd) < 0) _throw_errno("dup2");
            ::close(null_fd);
        }
    }
}

// --- byte-0 lock --------------------------------------------------------------------------------
// flock() locks belong to the open file description, so a second open of the same file conflicts
// even inside one process, as byte-range locks do on Windows; the shell's flock(1) speaks the same lock.

struct FileLock::Impl {
    _Fd fd;
    fs::path path;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileLock::~FileLock() {
    if (impl_ && impl_->fd.get() >= 0) ::flock(impl_->fd.get(), LOCK_UN);
}

std::unique_ptr<FileLock> FileLock::try_acquire(const fs::path& path) {
    _Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (fd.get() < 0) {
        throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    }
    // Lock before writing: an advisory lock does not stop writes, so a refused start that wrote first
    // would change the holder's file.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return nullptr;
        _throw_errno("flock");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) _throw_errno("fstat");
    if (st.st_size == 0) _write_all(fd.get(), std::string_view("\0", 1), 0);
    return std::unique_ptr<FileLock>(new FileLock(std::make_unique<Impl>(Impl{std::move(fd), path})));
}

void FileLock::replace_content(const std::string& text) {
    const int fd = impl_->fd.get();
    _write_all(fd, text, 0);
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) _throw_errno("ftruncate");
    if (::fdatasync(fd) != 0) _throw_errno("fdatasync");
}

bool probe_file_locked(const fs::path& path) {
    // Read-only and without O_CREAT: the probe must never create the file.
    _Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return errno == EACCES || errno == EPERM;
    // A shared lock conflicts with the holder's exclusive one but not with other probes.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd.get(), LOCK_UN);
    return false;
}

// --- files and volumes ---------------------------------------------------------------------------

void write_new_file(const fs::path& path, std::string_view content) {
    _Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644));
    if (fd.get() < 0) {
        throw fs::filesystem_error("create", path, std::error_code(errno, std::generic_category()));
    }
    try {
        _write_all(fd.get(), content, 0);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

std::uint64_t free_space_bytes(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        throw fs::filesystem_error("statvfs", path, std::error_code(errno, std::generic_category()));
    }
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void ensure_hidden(const fs::path&) {}

void restrict_to_owner(const fs::path& path) {
    // A folder keeps its search bit for the owner; a file gets read and write only.
    const auto perms =
        fs::is_directory(path) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(path, perms, fs::perm_options::replace);
}

// --- process -------------------------------------------------------------------------------------

fs::path executable_path() {
    return fs::canonical("/proc/self/exe");
}

std::int64_t current_pid() {
    return ::getpid();
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

bool has_graphical_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

std::unique_ptr<Process> spawn_process(const SpawnOptions& options) {
    _SpawnActions actions;
    _SpawnAttributes attributes;
    if (options.null_std_streams) {
        _check_spawn(posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                     "posix_spawn_file_actions_addopen");
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            _check_spawn(posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", O_WRONLY, 0),
                         "posix_spawn_file_actions_addopen");
        }
    }
    if (!options.working_directory.empty()) {
        _check_spawn(posix_spawn_file_actions_addchdir_np(&actions.value, options.working_directory.c_str()),
                     "posix_spawn_file_actions_addchdir_np");
    }
    // Start from default signal handling so the child is not born with our ignored signals.
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.detached) flags |= POSIX_SPAWN_SETSID;
    _check_spawn(posix_spawnattr_setsigdefault(&attributes.value, &all_signals),
                 "posix_spawnattr_setsigdefault");
    _check_spawn(posix_spawnattr_setsigmask(&attributes.value, &no_signals), "posix_spawnattr_setsigmask");
    _check_spawn(posix_spawnattr_setflags(&attributes.value, flags), "posix_spawnattr_setflags");

    const std::string program = options.program.string();
    std::vector<std::string> words;
    words.reserve(options.args.size() + 1);
    words.push_back(program);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const bool search_path = !options.program.has_parent_path();
    const int error =
        search_path
            ? posix_spawnp(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), environ)
            : posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), environ);
    if (error) throw std::system_error(error, std::generic_category(), "spawn " + program);
    return std::make_unique<_PosixProcess>(pid);
}

IdleSleepGuard::IdleSleepGuard() = default;
IdleSleepGuard::~IdleSleepGuard() = default;

void open_in_shell(const std::string& target) {
    // The short-lived shell backgrounds xdg-open and exits at once, so no child is left to reap later;
    // the target travels as a positional argument, never as shell text.
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "xdg-open \"$1\" >/dev/null 2>&1 &", "sh", target};
    options.null_std_streams = true;
    spawn_process(options)->wait();
}

}  // namespace corvane::platform
