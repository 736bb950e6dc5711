// The downloader service: start-up checks, the connected run with its six tasks, and the orderly end.
#include "corvane/service.hpp"

#include <csignal>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/config.hpp"
#include "corvane/errors.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/instant.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/search_ipc_handler.hpp"
#include "corvane/state.hpp"
#include "corvane/stop_signal.hpp"
#include "corvane/storage.hpp"
#include "corvane/task_group.hpp"
#include "corvane/windows.hpp"
#include "corvane/windows_process.hpp"

// GCC 12 takes the release of Asio's recycled coroutine frames for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// An exception_ptr cannot be looked into directly, so the error is rethrown and sorted by its
// handlers. Only Asio's operation_aborted counts as a cancellation; a system_error with another
// code, such as a refused connection, does not.
bool _is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// An absent text becomes JSON null instead of a missing key, so each group entry in the heartbeat
// has the same set of keys.
json _optional(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// Disabled groups are listed too, with enabled set to false, because group_states() reads the
// table without a filter.
json _groups(const std::vector<GroupState>& groups) {
    json list = json::array();
    for (const auto& group : groups) {
        list.push_back({{"chat_id", group.chat_id},
                        {"title", group.title},
                        {"enabled", group.enabled},
                        {"download_history", group.download_history},
                        {"history_complete", group.history_complete},
                        {"access_error", _optional(group.access_error)}});
    }
    return list;
}

// The total size and the percentage can be unknown; they are then written as null, so a reader can
// tell "unknown" from zero.
json _progress(const DownloadProgress& progress) {
    return {{"file_name", progress.file_name},
            {"downloaded_bytes", progress.downloaded_bytes},
            {"total_bytes", progress.total_bytes ? json(*progress.total_bytes) : json(nullptr)},
            {"percent", progress.percent ? json(*progress.percent) : json(nullptr)},
            {"bytes_per_second", progress.bytes_per_second},
            {"resumed", progress.resumed}};
}

}  // namespace

// Everything one connected run owns. Declared so that destruction runs in the safe order: the search
// server first, then the gateway (its live handler refers to the coordinator), the store last.
struct DownloaderService::Run {
    // The parameters share their names with the members: inside the parentheses the name means the
    // parameter. stop and tasks get the same executor, which keeps the whole run on one event
    // loop.
    Run(const asio::any_io_executor& executor, AppConfig config, Credentials credentials)
        : config(std::move(config)), credentials(std::move(credentials)), stop(executor), tasks(executor) {}

    AppConfig config;  // the configuration in force; replaced whole when a valid change is applied
    Credentials credentials;
    // Changes only when _connected_run records a failure. _start_up writes "running" to the
    // heartbeat without touching this field, so "stopped" here means that no failure status has
    // been recorded.
    std::string status = STATUS_STOPPED;
    std::unique_ptr<StateStore> state;
    StopSignal stop;
    std::unique_ptr<DownloadWorker> worker;
    std::unique_ptr<ScannerCoordinator> coordinator;
    std::unique_ptr<TelegramGateway> gateway;
    // Filled near the end of _start_up, before the config-reload task that dereferences it is
    // spawned.
    std::optional<ConfigReloader> reloader;
    // Stays null when no server factory was given or when start-up failed before this step, so the
    // clean-up has to test it.
    std::unique_ptr<SearchChannelServer> server;
    // Declared last and so destroyed first, before the objects its coroutines refer to.
    TaskGroup tasks;
};

json base_snapshot(const std::string& status) {
    return {{"status", status}, {"pid", platform::current_pid()}, {"updated_at", to_utc_text(utc_now())}};
}

// heartbeat_ is built from the member paths_, since the parameter has been moved from by then.
// This relies on paths_ being declared before heartbeat_ in the class.
DownloaderService::DownloaderService(ProjectPaths paths, GatewayFactory gateway_factory,
                                     SearchServerFactory search_server_factory, ServiceOptions options)
    : paths_(std::move(paths)),
      gateway_factory_(std::move(gateway_factory)),
      search_server_factory_(std::move(search_server_factory)),
      options_(std::move(options)),
      heartbeat_(paths_.heartbeat) {}

DownloaderService::~DownloaderService() = default;

// For the moments when no store is open yet: an invalid configuration, or a stop requested before
// the connection.
void DownloaderService::_write_base(const std::string& status, const std::optional<std::string>& error) {
    json snapshot = base_snapshot(status);
    if (error) snapshot["error"] = *error;
    heartbeat_.write(snapshot);
}

// Needs an open store, because it reads the counters and the groups afresh on each call; after
// StateStore::close() those reads throw. It must therefore run before the last lines of
// _connected_run.
void DownloaderService::_write_full(Run& run, const std::string& status,
                                    const std::optional<std::string>& error) {
    json snapshot = base_snapshot(status);
    json counts = json::object();
    for (const auto& [name, value] : run.state->counts()) counts[name] = value;
    snapshot["counts"] = counts;
    snapshot["groups"] = _groups(run.state->group_states());
    // The worker is still null if start-up failed while building it; the snapshot then simply
    // lacks the two download keys.
    if (run.worker) {
        if (const auto& file = run.worker->current_file(); file && !file->empty())
            snapshot["current_file"] = *file;
        if (const auto& progress = run.worker->progress()) snapshot["progress"] = _progress(*progress);
    }
    // Repeated in each full snapshot until _watch_config applies a valid change, so a refused edit
    // stays visible to whoever reads the heartbeat.
    if (config_error_) snapshot["config_error"] = *config_error_;
    if (error) snapshot["error"] = *error;
    heartbeat_.write(snapshot);
}

awaitable<int> DownloaderService::run() {
    // Comes first because the logger set up on the next line is given a directory below these
    // paths.
    paths_.ensure_directories();
    logger_ = configure_logging(paths_.logs, {});

    const ConfigStore store(paths_);
    AppConfig config;
    Credentials credentials;
    std::optional<std::string> invalid;
    // The checks run in a fixed order and the first failure decides the message: targets are
    // checked before the credentials are even loaded. An exception of a type not caught below
    // leaves run() as a failure instead of giving exit code 2.
    try {
        config = store.load_config();
        config.require_targets();
        credentials = store.load_credentials();
        credentials.validate();
    } catch (const ValidationError& error) {
        invalid = error.what();
    } catch (const KeyError& error) {
        invalid = error.what();
    } catch (const TypeError& error) {
        invalid = error.what();
    } catch (const std::system_error& error) {
        invalid = error.what();
    }
    if (invalid) {
        logger_->warn("启动配置无效: {}", *invalid);
        _write_base(STATUS_NEEDS_CONFIG, invalid);
        co_return 2;
    }

    // Configured a second time because the API hash and the phone number are known only after the
    // credentials were loaded; the first logger is handed over.
    logger_ = configure_logging(paths_.logs, {credentials.api_hash, credentials.phone}, logger_);

    // Refuses with "下载器已经在运行" and writes nothing: the heartbeat belongs to the running service.
    const SingleInstance lock(paths_.downloader_lock());
    // Checked after the lock is held, so this heartbeat is ours to write. A stop that is already
    // requested ends the run before any connection is made.
    if (is_stop_requested(paths_)) {
        _write_base(STATUS_STOPPED);
        co_return 0;
    }
    // Read only here: a later change of prevent_sleep takes effect at the next start.
    std::optional<PreventIdleSleep> awake;
    // Held in a local of run(), so it lasts until the awaited connected run has finished, clean-up
    // included.
    if (config.prevent_sleep) awake.emplace();

    co_return co_await _connected_run(std::move(config), std::move(credentials));
}

// Start-up and tasks run inside one try, and their failure is kept while the clean-up runs. A
// normal stop or a missing login gives 0; a cancellation and other failures are rethrown at the
// very end.
awaitable<int> DownloaderService::_connected_run(AppConfig config, Credentials credentials) {
    // Step one: a failure here ends the process without a heartbeat.
    Run run(co_await asio::this_coro::executor, std::move(config), std::move(credentials));
    run.state = std::make_unique<StateStore>(paths_.database);
    run.gateway = gateway_factory_(paths_, run.credentials);

    // Stored instead of handled in place, because C++ forbids co_await inside a catch block and
    // the clean-up has to await several steps.
    std::exception_ptr failure;
    try {
        co_await _start_up(run);
        co_await run.tasks.wait_all();
    } catch (...) {
        failure = std::current_exception();
    }

    int code = 0;
    std::exception_ptr pending = failure;  // what leaves run() once the clean-up is done
    // Only a cancellation of the run itself is a stop: an operation aborted inside a task is a failure.
    const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
    // Both conditions count: an ordinary error that arrives together with a cancellation is still
    // reported as an error.
    const bool cancelled = own.cancelled() != asio::cancellation_type::none && _is_cancellation(failure);
    if (failure && !cancelled) {
        std::optional<std::string> login_error;
        try {
            std::rethrow_exception(failure);
        } catch (const AuthenticationRequiredError& error) {
            login_error = error.what();
        } catch (...) {
        }
        try {
            if (login_error) {
                // Set before the write, so even if writing fails the later "stopped" snapshot is
                // skipped.
                run.status = STATUS_NEEDS_LOGIN;
                // A missing login is an expected ending, not a crash: nothing is rethrown and the
                // exit code stays 0.
                pending = nullptr;
                logger_->warn("Telegram 认证失效: {}", *login_error);
                _write_full(run, STATUS_NEEDS_LOGIN, login_error);
            } else {
                run.status = STATUS_ERROR;
                log_exception(*logger_, "后台服务异常退出", failure);
                _write_full(run, STATUS_ERROR);
            }
        } catch (...) {
            // A snapshot that cannot be written replaces the original failure as the result; it
            // also turns the login case into a thrown one.
            pending = std::current_exception();
        }
    }

    // The orderly end, whatever happened; a cancelled run must still be able to wait here.
    co_await asio::this_coro::reset_cancellation_state();
    // Comes before the cancellation below, so that loops waiting on stop can return by themselves.
    run.stop.set();
    if (run.server) {
        std::exception_ptr close_failure;
        try {
            co_await run.server->close();
        } catch (...) {
            close_failure = std::current_exception();
        }
        if (close_failure) log_exception(*logger_, "关闭后台检索通道时发生错误", close_failure);
    }
    // The tasks use the worker, the coordinator and the gateway, so they must have ended before
    // the gateway is disconnected.
    co_await run.tasks.cancel_and_wait();
    std::exception_ptr disconnect_failure;
    try {
        co_await run.gateway->disconnect();
    } catch (...) {
        disconnect_failure = std::current_exception();
    }
    if (disconnect_failure) log_exception(*logger_, "断开 Telegram 连接时发生错误", disconnect_failure);
    // Reached with this status after a normal stop and after a cancellation. If the write fails,
    // its error is the result only when no other one is pending.
    if (run.status == STATUS_STOPPED) {
        try {
            _write_full(run, STATUS_STOPPED);
        } catch (...) {
            if (!pending) pending = std::current_exception();
        }
    }
    // The search handler refers to the store and the gateway, so the server goes first, then the
    // gateway, and the store is closed last.
    run.server.reset();
    run.gateway.reset();
    run.state->close();

    if (pending) std::rethrow_exception(pending);
    co_return code;
}

// Builds the run's parts in the order they depend on each other. An exception from any step goes
// to _connected_run, which cleans up whatever exists by then.
awaitable<void> DownloaderService::_start_up(Run& run) {
    WorkerOptions worker_options = options_.worker;
    // Reads run.config at the time of the call, so a download root changed by a reload applies
    // without rebuilding the worker. The captured references hold because the worker belongs to
    // the run.
    worker_options.download_root = [this, &run] { return effective_download_root(paths_, run.config); };
    run.worker =
        std::make_unique<DownloadWorker>(paths_, *run.state, *run.gateway, std::move(worker_options));
    run.coordinator = std::make_unique<ScannerCoordinator>(*run.state, *run.gateway, options_.coordinator);

    // Done before the downloads task exists, so recovery does not meet a job this run is already
    // downloading.
    const std::int64_t recovered = run.worker->recover();
    logger_->info("恢复了 {} 个中断下载任务", recovered);

    co_await run.gateway->connect();
    // GCC 12 miscompiles co_await inside a condition: results go through named variables.
    const bool authorized = co_await run.gateway->is_authorized();
    // Caught by type in _connected_run, which turns it into the "needs_login" status.
    if (!authorized) throw AuthenticationRequiredError(LOGIN_REQUIRED_MESSAGE);

    co_await run.coordinator->start(run.config.groups);

    if (search_server_factory_) {
        run.server = search_server_factory_(
            paths_, make_service_search_handler(*run.state, *run.gateway, [&run] { return run.config; }));
        co_await run.server->start();
    }

    // The file as it is now counts as seen: only later saves are changes.
    run.reloader.emplace(ConfigStore(paths_).reloader());
    (void)run.reloader->load_if_changed();

    // Written at once, since the heartbeat task waits a full interval before its first write.
    _write_full(run, STATUS_RUNNING);
    _spawn_tasks(run);
}

// Each coroutine keeps a reference to the run or its members, so the run must outlive the tasks;
// cancel_and_wait() in _connected_run sees to that.
void DownloaderService::_spawn_tasks(Run& run) {
    run.tasks.spawn("history-scans", run.coordinator->run_scans(run.stop));
    run.tasks.spawn("catch-up-scans", run.coordinator->run_catchups(run.stop));
    run.tasks.spawn("downloads", run.worker->run(run.stop));
    run.tasks.spawn("config-reload", _watch_config(run));
    run.tasks.spawn("heartbeat", _write_heartbeats(run));
    run.tasks.spawn("stop-flag", _watch_stop_flag(run));
}

awaitable<void> DownloaderService::_watch_config(Run& run) {
    for (;;) {
        // The interval is read again each round, so a changed config_poll_seconds counts from the
        // next wait on.
        const bool stopped =
            co_await wait_or_stop(run.stop, Seconds(static_cast<double>(run.config.config_poll_seconds)));
        if (stopped) co_return;
        std::optional<AppConfig> candidate = run.reloader->load_if_changed();
        // A file that could not be loaded leaves the configuration in force untouched; only the
        // message is kept for the heartbeat.
        if (const auto& error = run.reloader->last_error()) {
            config_error_ = *error;
            continue;
        }
        if (!candidate) continue;
        std::optional<std::string> refused;
        try {
            candidate->require_targets();
        } catch (const ValidationError& error) {
            refused = error.what();
        }
        if (refused) {
            config_error_ = std::move(refused);
            continue;
        }
        // The coordinator takes the new groups before the configuration is replaced. If this
        // throws, run.config still holds the old values, and other tasks running during the await
        // see the old ones too.
        co_await run.coordinator->apply_targets(candidate->groups);
        run.config = std::move(*candidate);
        config_error_.reset();
    }
}

awaitable<void> DownloaderService::_write_heartbeats(Run& run) {
    for (;;) {
        const bool stopped = co_await wait_or_stop(run.stop, options_.heartbeat_interval);
        if (stopped) co_return;
        _write_full(run, STATUS_RUNNING);
    }
}

awaitable<void> DownloaderService::_watch_stop_flag(Run& run) {
    for (;;) {
        // Tested before the first wait, so a stop requested during start-up takes effect without a
        // delay of one poll.
        if (is_stop_requested(paths_)) {
            run.stop.set();
            co_return;
        }
        const bool stopped = co_await wait_or_stop(run.stop, options_.stop_flag_poll);
        if (stopped) co_return;
    }
}

int run_downloader_service(const ProjectPaths& paths, GatewayFactory gateway_factory,
                           SearchServerFactory search_server_factory) {
    asio::io_context io;
    DownloaderService service(paths, std::move(gateway_factory), std::move(search_server_factory));

    asio::cancellation_signal interrupt;
    // A plain int is enough: the handler runs inside io.run() on this thread, not in the context
    // of the system signal.
    int signal_number = 0;
    asio::signal_set signals(io, SIGINT, SIGTERM);
#ifdef SIGBREAK
    signals.add(SIGBREAK);
#endif
    // Waits for one signal only, so a second Ctrl+C during the orderly end does not cancel again.
    // The error case is the signals.cancel() made once the service is done.
    signals.async_wait([&](const boost::system::error_code& error, int number) {
        if (error) return;
        signal_number = number;
        // A coroutine started with co_spawn reacts by default to terminal cancellation only, so a
        // weaker type would have no effect.
        interrupt.emit(asio::cancellation_type::terminal);
    });

    std::optional<int> code;
    std::exception_ptr failure;
    asio::co_spawn(io, service.run(),
                   asio::bind_cancellation_slot(interrupt.slot(), [&](std::exception_ptr error, int result) {
                       failure = error;
                       code = result;
                       // Without this the pending signal wait would count as outstanding work and
                       // io.run() would not return.
                       signals.cancel();
                   }));
    io.run();

    // Example: SIGINT is 2, so an interrupted run returns 130; SIGTERM is 15 and gives 143. After
    // a signal, an error other than the cancellation is still thrown.
    if (failure) {
        // An interrupted service has ended in order ("stopped"); report it the shell's way.
        if (signal_number != 0 && _is_cancellation(failure)) return 128 + signal_number;
        std::rethrow_exception(failure);
    }
    return code.value_or(1);
}

}  // namespace corvane
