// POSIX side of programs.hpp: PATH search, posix_spawn with a pipe, the C library's version.
#include "corvane/platform/programs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

// Finds executables on PATH, runs a child while collecting its standard output, and names the C
// library in use. run_for_output joins a pipe, spawn actions that wire the child's three streams,
// a read to the end of the pipe and a waitpid for the exit code. The posix_spawn calls return
// their error instead of setting errno, so error numbers are passed along explicitly.
extern char** environ;

namespace corvane::platform {

namespace {

[[noreturn]] void _throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class _Fd {
public:
    explicit _Fd(int fd = -1) : fd_(fd) {}
    ~_Fd() { close(); }
    _Fd(const _Fd&) = delete;
    _Fd& operator=(const _Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Resets the field to -1 so the destructor does nothing after an early close; otherwise it
    // could close a number reused meanwhile.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class _Actions {
public:
    _Actions() {
        if (const int e = posix_spawn_file_actions_init(&value))
            _throw_errno(e, "posix_spawn_file_actions_init");
    }
    ~_Actions() { posix_spawn_file_actions_destroy(&value); }
    _Actions(const _Actions&) = delete;
    _Actions& operator=(const _Actions&) = delete;
    posix_spawn_file_actions_t value{};
};

void _check(int error, const char* what) {
    if (error) _throw_errno(error, what);
}

// Death by signal is given as 128 plus the signal number, as shells do: SIGKILL (9) yields 137.
int _exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const auto usable = [](const fs::path& candidate) {
        std::error_code error;
        // Folders carry execute bits too, so the file type is tested as well. The error_code
        // overload makes a missing candidate unusable instead of throwing.
        return fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0;
    };
    // A name with a slash is a path already and is not searched for on PATH.
    if (name.find('/') != std::string_view::npos) {
        const fs::path direct{std::string(name)};
        return usable(direct) ? std::optional(direct) : std::nullopt;
    }
    const char* search = std::getenv("PATH");
    const std::string_view entries = search ? search : "";
    std::size_t start = 0;
    // `<=` lets a trailing colon yield its last, empty entry: "/bin:" has size 5, and start 5 is
    // still read.
    while (start <= entries.size()) {
        // npos is clamped to the length for the last entry. "/bin:/usr/bin" gives 0 to 4, then 5
        // to 13; start 14 ends the loop.
        const std::size_t end = std::min(entries.find(':', start), entries.size());
        // An empty entry means the current folder, as the shell reads it.
        const std::string_view folder = entries.substr(start, end - start);
        const fs::path candidate = (folder.empty() ? fs::path(".") : fs::path(std::string(folder))) / name;
        if (usable(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

ProgramOutput run_for_output(const fs::path& program, const std::vector<std::string>& args) {
    int ends[2];
    // Both ends close on exec; the dup2 action below gives the child a standard output without
    // that flag, its one copy of the write end.
    if (::pipe2(ends, O_CLOEXEC) != 0) _throw_errno(errno, "pipe2");
    _Fd reader(ends[0]);
    _Fd writer(ends[1]);

    _Actions actions;
    _check(posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
           "posix_spawn_file_actions_addopen");
    _check(posix_spawn_file_actions_adddup2(&actions.value, writer.get(), STDOUT_FILENO),
           "posix_spawn_file_actions_adddup2");
    _check(posix_spawn_file_actions_addopen(&actions.value, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
           "posix_spawn_file_actions_addopen");

    const std::string path = program.string();
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `words`, which must not change until the spawn call returns.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int error = program.has_parent_path()
                          ? posix_spawn(&pid, path.c_str(), &actions.value, nullptr, argv.data(), environ)
                          : posix_spawnp(&pid, path.c_str(), &actions.value, nullptr, argv.data(), environ);
    if (error) _throw_errno(error, "spawn " + path);
    writer.close();  // so that the read ends when the child closes its copy

    ProgramOutput result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would not exit if it
    // were waited for first.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) _throw_errno(errno, "waitpid");
    }
    result.exit_code = _exit_code_of(status);
    return result;
}

RuntimeVersion runtime_version() {
#if defined(__GLIBC__)
    // A build links against the C library it was compiled with; an older one lacks what it expects.
    return {"glibc", gnu_get_libc_version(),
            std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__)};
#else
    return {"C 运行库", "0", "0"};
#endif
}

}  // namespace corvane::platform
