// Process control: probes, the stop request, the idle-sleep guard and the hidden script launches.
#include "corvane/windows_process.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/windows.hpp"

namespace corvane {
namespace {

// Arguments cross the platform layer as UTF-8 whatever the system's narrow code page.
std::string _utf8(const fs::path& path) {
    // In C++20 u8string() holds char8_t units, so the bytes are copied one by one into a plain
    // string.
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Companion scripts run by the platform's script host: PowerShell on Windows, the POSIX shell elsewhere.
#ifdef _WIN32
constexpr const char* _SUPERVISOR_SCRIPT = "run-supervisor.ps1";

platform::SpawnOptions _script_spawn(const fs::path& script) {
    platform::SpawnOptions options;
    options.program = "powershell.exe";
    // -File has to stay last: PowerShell hands everything after the script path to the script, and
    // launch_update_executor() appends its arguments there.
    options.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", _utf8(script)};
    return options;
}

constexpr bool _SUPERVISOR_OWN_SESSION = false;
#else
constexpr const char* _SUPERVISOR_SCRIPT = "run-supervisor.sh";

platform::SpawnOptions _script_spawn(const fs::path& script) {
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    // The shell takes the first operand as the script; anything appended later reaches it as
    // positional parameters.
    options.args = {_utf8(script)};
    return options;
}

// Without its own session the supervisor would die with the configurator's terminal.
constexpr bool _SUPERVISOR_OWN_SESSION = true;
#endif

// (modification time in nanoseconds, size) of a ready file, absent when it cannot be read.
using _FileState = std::optional<std::pair<long long, std::uintmax_t>>;

// Uses the error_code overloads so that a missing file gives an empty state instead of an
// exception. Time and size are kept together, so a change in either makes two states differ.
_FileState _file_state(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    return std::make_pair(static_cast<long long>(ns), size);
}

MonotonicTime::duration _duration(double seconds) {
    return std::chrono::duration_cast<MonotonicTime::duration>(Seconds(seconds));
}

}  // namespace

SleepFunction thread_sleep_function() {
    return [](Seconds duration) { std::this_thread::sleep_for(duration); };
}

bool downloader_is_running(const ProjectPaths& paths) {
    // The held lock is what counts, not the file's existence, since the lock file stays behind
    // after its holder ends.
    return _file_is_locked(paths.downloader_lock());
}

bool supervisor_is_running(const ProjectPaths& paths) {
    // The supervisor's pid file doubles as its lock file.
    return _file_is_locked(paths.supervisor_pid());
}

void request_stop(const ProjectPaths& paths) {
    fs::create_directories(paths.runtime);
    const fs::path flag = paths.assert_within_root(paths.stop_flag);
    std::ofstream out(flag, std::ios::binary | std::ios::trunc);
    out << platform::current_pid();
    // Closing first flushes the buffer, so a write that fails only at that point still shows in
    // the check below.
    out.close();
    if (!out) {
        // Streams need not set errno; EIO stands in for zero so that the exception does not carry
        // a success code.
        throw std::system_error(errno ? errno : EIO, std::generic_category(), flag.string());
    }
}

void clear_stop(const ProjectPaths& paths) {
    // Removing a flag that does not exist is no error, so this can be called without checking
    // first.
    fs::remove(paths.assert_within_root(paths.stop_flag));
}

bool is_stop_requested(const ProjectPaths& paths) {
    std::error_code ec;
    // With the error_code overload a failed query reads as no stop requested instead of throwing.
    return fs::is_regular_file(paths.stop_flag, ec);
}

void wait_for_downloader_stop(const ProjectPaths& paths, double timeout_seconds, const MonotonicClock& clock,
                              const SleepFunction& sleep) {
    const MonotonicTime deadline = clock() + _duration(timeout_seconds);
    // Both locks must be found free in the same pass. They are probed before the clock is read, so
    // even a zero timeout succeeds when nothing is running.
    while (downloader_is_running(paths) || supervisor_is_running(paths)) {
        if (clock() >= deadline) throw TimeoutError(STOP_WAIT_TIMEOUT_MESSAGE);
        // The clock must advance while this sleeps, or the deadline is never reached; a replaced
        // clock and sleep function have to work together.
        sleep(Seconds(STOP_WAIT_POLL_SECONDS));
    }
}

fs::path supervisor_script(const fs::path& root) {
    return root / "scripts" / _SUPERVISOR_SCRIPT;
}

std::unique_ptr<platform::Process> start_hidden_supervisor(const fs::path& project_root,
                                                           const MonotonicClock& clock,
                                                           const SleepFunction& sleep) {
    const fs::path root = resolve_path(project_root);
    const ProjectPaths paths = ProjectPaths::from_root(root);
    const std::array<fs::path, 3> ready_files = {paths.supervisor_pid(), paths.downloader_lock(),
                                                 paths.heartbeat};
    std::array<_FileState, 3> noted;
    // Noted before the launch so that files left by an earlier run are not taken for signs of
    // life.
    for (std::size_t i = 0; i < ready_files.size(); ++i) noted[i] = _file_state(ready_files[i]);
    // Also probed before the launch; afterwards the new supervisor's own lock would look like an
    // earlier one.
    const bool already_running = supervisor_is_running(paths);

    platform::SpawnOptions options = _script_spawn(supervisor_script(root));
    options.working_directory = root;
    options.no_window = true;
    options.detached = _SUPERVISOR_OWN_SESSION;
    auto process = platform::spawn_process(options);
    // With a supervisor already holding the lock, file changes could come from it and prove
    // nothing about the new process, so there is no watch and no early-exit error.
    if (already_running) return process;

    const MonotonicTime deadline = clock() + _duration(SUPERVISOR_START_OBSERVE_SECONDS);
    while (clock() < deadline) {
        for (std::size_t i = 0; i < ready_files.size(); ++i) {
            const _FileState now = _file_state(ready_files[i]);
            // A file counts when it is readable now and differs from the note: absent before and
            // present now, or a size going from 4 to 5 bytes. A file that disappeared does not
            // count.
            if (now && now != noted[i]) return process;
        }
        // Polled after the files, so a script that left a sign of life and then ended counts as
        // started.
        if (const auto code = process->poll()) {
            throw RuntimeError(SUPERVISOR_EARLY_EXIT_MESSAGE + std::to_string(*code));
        }
        sleep(Seconds(SUPERVISOR_START_POLL_SECONDS));
    }
    // Silence until the deadline is not a failure: the process had not exited at the last poll,
    // and the caller gets its handle.
    return process;
}

std::unique_ptr<platform::Process> launch_update_executor(const fs::path& project_root,
                                                          const fs::path& executor,
                                                          const fs::path& request_path) {
    platform::SpawnOptions options = _script_spawn(executor);
    options.args.insert(options.args.end(),
                        {"-ProjectRoot", _utf8(project_root), "-RequestPath", _utf8(request_path)});
    options.working_directory = project_root;
    options.no_window = true;
    options.detached = true;
    options.null_std_streams = true;
    return platform::spawn_process(options);
}

}  // namespace corvane
