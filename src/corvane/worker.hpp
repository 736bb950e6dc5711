// The download worker: claims queued jobs one at a time and brings each video into its final place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/clock.hpp"
#include "corvane/gateway/contract.hpp"
#include "corvane/models.hpp"
#include "corvane/paths.hpp"
#include "corvane/state.hpp"
#include "corvane/stop_signal.hpp"

namespace corvane {

// Free space that must remain on the download root's volume after a download.
inline constexpr std::int64_t SAFETY_FREE_BYTES = 536870912;
inline constexpr std::int64_t QUICK_RETRY_DELAYS[] = {5, 15, 30, 60, 120};
inline constexpr std::int64_t LONG_RETRY_SECONDS = 900;
inline constexpr double STALL_SECONDS = 120.0;
inline constexpr double MONITOR_INTERVAL_SECONDS = 1.0;
inline constexpr double DISK_PAUSE_SECONDS = 60.0;
inline constexpr double IDLE_PAUSE_SECONDS = 1.0;

inline constexpr const char* LOW_DISK_MESSAGE = "磁盘可用空间低于安全阈值";
inline constexpr const char* STALLED_MESSAGE = "下载连续 120 秒没有进度";
inline constexpr const char* SIZE_MISMATCH_MESSAGE = "下载文件大小与 Telegram 元数据不一致";
inline constexpr const char* PARTIAL_CONFLICT_MESSAGE = "旧断点与目标断点同时存在，拒绝覆盖任一文件";

// Outcomes of one worker turn.
inline constexpr const char* OUTCOME_IDLE = "idle";
inline constexpr const char* OUTCOME_COMPLETED = "completed";
inline constexpr const char* OUTCOME_DISK_PAUSED = "disk_paused";
inline constexpr const char* OUTCOME_STOPPED = "stopped";
inline constexpr const char* OUTCOME_PERMANENT_ERROR = "permanent_error";
inline constexpr const char* OUTCOME_RETRY_WAIT = "retry_wait";

// Progress of the running download, published in the heartbeat.
struct DownloadProgress {
    std::string file_name;
    std::int64_t downloaded_bytes = 0;
    std::optional<std::int64_t> total_bytes;
    std::optional<double> percent;
    double bytes_per_second = 0.0;
    bool resumed = false;

    bool operator==(const DownloadProgress&) const = default;
};

// Folder → free bytes on its volume for the calling user.
using FreeSpaceFunction = std::function<std::uint64_t(const std::filesystem::path&)>;

// Whether a download of a given size still leaves SAFETY_FREE_BYTES free on the folder's volume.
class DiskGuard {
public:
    DiskGuard(std::filesystem::path folder, FreeSpaceFunction free_space);

    [[nodiscard]] bool has_space(std::optional<std::int64_t> expected_size) const;
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
    FreeSpaceFunction free_space_;
};

// Collaborators and intervals of a worker; every empty or defaulted member takes the production value.
struct WorkerOptions {
    // The download root in force now; default: the project's downloads folder.
    std::function<std::filesystem::path()> download_root;
    // Default: the operating system's free-space query.
    FreeSpaceFunction free_space;
    // Default: the steady clock.
    MonotonicClock clock;
    // Measured on `clock`.
    Seconds stall_time{STALL_SECONDS};
    // Real-time waits of the event loop.
    Seconds monitor_interval{MONITOR_INTERVAL_SECONDS};
    Seconds idle_pause{IDLE_PAUSE_SECONDS};
    Seconds disk_pause{DISK_PAUSE_SECONDS};
};

// Seconds until the next claim after a failed attempt; `attempts` counts claims (1 on the first).
[[nodiscard]] std::int64_t _retry_delay(std::int64_t attempts);

// Percent of `downloaded` against `total`, clamped to 0…100; absent without a positive total.
[[nodiscard]] std::optional<double> _percent(std::int64_t downloaded, std::optional<std::int64_t> total);

// Where a download resumes: trims the partial file back to a whole number of chunks, or deletes it
// when it cannot belong to a download of `expected_size`.
std::int64_t _resume_offset(const std::filesystem::path& part_path,
                            std::optional<std::int64_t> expected_size);

// Runs on the service's event loop; the store and the gateway are used from that thread only.
class DownloadWorker {
public:
    DownloadWorker(ProjectPaths paths, StateStore& state, TelegramGateway& gateway,
                   WorkerOptions options = {});
    DownloadWorker(const DownloadWorker&) = delete;
    DownloadWorker& operator=(const DownloadWorker&) = delete;

    // Returns interrupted jobs to the queue; called once before connecting. Number of jobs returned.
    std::int64_t recover();

    // Works through the queue until `stop` is set.
    awaitable<void> run(StopSignal& stop);

    // One turn: one of the OUTCOME_* texts.
    awaitable<std::string> run_one(StopSignal* stop = nullptr);

    [[nodiscard]] const std::optional<std::string>& current_file() const noexcept { return current_file_; }
    [[nodiscard]] const std::optional<DownloadProgress>& progress() const noexcept { return progress_; }
    [[nodiscard]] const DiskGuard& disk_guard() const noexcept { return disk_guard_; }

    struct Attempt;

private:
    awaitable<std::string> _run_claimed(DownloadJob job, StopSignal* stop);
    awaitable<std::filesystem::path> _download(const DownloadJob& job, const std::filesystem::path& part_path,
                                               std::int64_t offset, StopSignal* stop, bool& stopped);
    void _on_progress(Attempt& attempt, std::int64_t downloaded, std::optional<std::int64_t> total);

    ProjectPaths paths_;
    StateStore& state_;
    TelegramGateway& gateway_;
    WorkerOptions options_;
    DiskGuard disk_guard_;
    std::optional<std::string> current_file_;
    std::optional<DownloadProgress> progress_;
};

}  // namespace corvane
