// Process control between configurator and service: probes, the stop request, the idle-sleep guard and
// the hidden launches of the companion scripts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "corvane/clock.hpp"
#include "corvane/paths.hpp"
#include "corvane/platform/platform.hpp"

namespace corvane {

inline constexpr double SUPERVISOR_START_OBSERVE_SECONDS = 2.0;
inline constexpr double SUPERVISOR_START_POLL_SECONDS = 0.05;
inline constexpr double STOP_WAIT_POLL_SECONDS = 0.1;
inline constexpr double STOP_WAIT_TIMEOUT_SECONDS = 30.0;

inline constexpr const char* STOP_WAIT_TIMEOUT_MESSAGE = "后台下载器未在 30 秒内停止";
inline constexpr const char* SUPERVISOR_EARLY_EXIT_MESSAGE = "后台启动器提前退出，退出码 ";

// Blocks the calling thread; tests pass one that moves a fake clock instead.
using SleepFunction = std::function<void(Seconds)>;

[[nodiscard]] SleepFunction thread_sleep_function();

[[nodiscard]] bool downloader_is_running(const ProjectPaths& paths);
[[nodiscard]] bool supervisor_is_running(const ProjectPaths& paths);

// Writes this process's id to stop.flag (creating .runtime when missing).
void request_stop(const ProjectPaths& paths);
void clear_stop(const ProjectPaths& paths);
[[nodiscard]] bool is_stop_requested(const ProjectPaths& paths);

// Returns once neither the service lock nor the supervisor lock is held; TimeoutError
// "后台下载器未在 30 秒内停止" at the deadline.
void wait_for_downloader_stop(const ProjectPaths& paths, double timeout_seconds = STOP_WAIT_TIMEOUT_SECONDS,
                              const MonotonicClock& clock = steady_clock_function(),
                              const SleepFunction& sleep = thread_sleep_function());

// Keeps the system out of idle sleep on the entering thread for the guard's lifetime.
class PreventIdleSleep {
public:
    PreventIdleSleep() = default;
    PreventIdleSleep(const PreventIdleSleep&) = delete;
    PreventIdleSleep& operator=(const PreventIdleSleep&) = delete;

private:
    platform::IdleSleepGuard guard_;
};

// The supervisor script for this platform under `root` (run-supervisor.ps1 or run-supervisor.sh).
[[nodiscard]] std::filesystem::path supervisor_script(const std::filesystem::path& root);

// Starts the supervisor hidden and watches up to 2 s for a sign of life (a ready file appearing or
// changing). RuntimeError "后台启动器提前退出，退出码 {code}" when the script ends before that.
[[nodiscard]] std::unique_ptr<platform::Process> start_hidden_supervisor(
    const std::filesystem::path& project_root, const MonotonicClock& clock = steady_clock_function(),
    const SleepFunction& sleep = thread_sleep_function());

// Starts a source-update executor detached from this process, std streams to the null device.
[[nodiscard]] std::unique_ptr<platform::Process> launch_update_executor(
    const std::filesystem::path& project_root, const std::filesystem::path& executor,
    const std::filesystem::path& request_path);

}  // namespace corvane
