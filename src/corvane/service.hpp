// The `service` command: the windowless downloader that validates its configuration, takes the service
// lock, connects to Telegram and runs its six tasks on one event loop until asked to stop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane/clock.hpp"
#include "corvane/coordinator.hpp"
#include "corvane/gateway/contract.hpp"
#include "corvane/observability.hpp"
#include "corvane/paths.hpp"
#include "corvane/search_ipc_server.hpp"
#include "corvane/worker.hpp"

namespace corvane {

using boost::asio::awaitable;

inline constexpr double HEARTBEAT_INTERVAL_SECONDS = 5.0;
inline constexpr double STOP_FLAG_POLL_SECONDS = 1.0;

inline constexpr const char* STATUS_RUNNING = "running";
inline constexpr const char* STATUS_STOPPED = "stopped";
inline constexpr const char* STATUS_NEEDS_CONFIG = "needs_config";
inline constexpr const char* STATUS_NEEDS_LOGIN = "needs_login";
inline constexpr const char* STATUS_ERROR = "error";

inline constexpr const char* LOGIN_REQUIRED_MESSAGE = "Telegram 账号需要登录";

// Collaborators and intervals; the defaults are the production ones. The worker's download-root
// function is always the service's own (the root of the configuration in force).
struct ServiceOptions {
    WorkerOptions worker;
    CoordinatorOptions coordinator;
    Seconds heartbeat_interval{HEARTBEAT_INTERVAL_SECONDS};
    Seconds stop_flag_poll{STOP_FLAG_POLL_SECONDS};
};

class DownloaderService {
public:
    // Without a search server factory the service runs without the search channel.
    DownloaderService(ProjectPaths paths, GatewayFactory gateway_factory,
                      SearchServerFactory search_server_factory = {}, ServiceOptions options = {});
    ~DownloaderService();
    DownloaderService(const DownloaderService&) = delete;
    DownloaderService& operator=(const DownloaderService&) = delete;

    // The exit code: 0 stopped or login missing, 2 configuration invalid; other failures are thrown.
    awaitable<int> run();

    // The last refused configuration change, cleared when a valid one is applied.
    [[nodiscard]] const std::optional<std::string>& config_error() const noexcept { return config_error_; }

    struct Run;

private:
    awaitable<int> _connected_run(AppConfig config, Credentials credentials);
    awaitable<void> _start_up(Run& run);
    void _spawn_tasks(Run& run);
    awaitable<void> _watch_config(Run& run);
    awaitable<void> _write_heartbeats(Run& run);
    awaitable<void> _watch_stop_flag(Run& run);
    void _write_base(const std::string& status, const std::optional<std::string>& error = std::nullopt);
    void _write_full(Run& run, const std::string& status,
                     const std::optional<std::string>& error = std::nullopt);

    ProjectPaths paths_;
    GatewayFactory gateway_factory_;
    SearchServerFactory search_server_factory_;
    ServiceOptions options_;
    HeartbeatWriter heartbeat_;
    std::shared_ptr<spdlog::logger> logger_;
    std::optional<std::string> config_error_;
};

// The heartbeat's base snapshot: status, pid and the time of writing.
[[nodiscard]] nlohmann::json base_snapshot(const std::string& status);

// The `service` command: runs the service on a fresh event loop and returns its exit code. SIGINT and
// SIGTERM (Ctrl+C / Ctrl+Break on Windows) cancel the run, which still ends in order.
[[nodiscard]] int run_downloader_service(const ProjectPaths& paths, GatewayFactory gateway_factory,
                                         SearchServerFactory search_server_factory);

}  // namespace corvane
