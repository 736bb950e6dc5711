// Downloader service in process: start-up checks and their heartbeats, the connected run against the fake
// gateway, configuration changes while running, and the orderly end after a stop, a lost login or a failure.
#include "corvane/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane/config.hpp"
#include "corvane/errors.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/naming.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/state.hpp"
#include "corvane/stop_signal.hpp"
#include "corvane/windows.hpp"
#include "corvane/windows_process.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_folder.hpp"
#include "support/text_file.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeFault;
using fakes::FakeGateway;
using fakes::FakeOperation;
using nlohmann::json;

// Runs the downloader service inside the test process, on one event loop with a fake gateway, a
// recording search channel and a temporary project folder. The setup is saved first,
// make_service() connects the service to the fakes, and run_service() runs it together with an
// optional driver coroutine. The driver waits until the heartbeat file shows a wanted state,
// changes something from outside and normally asks for a stop. What remains is checked afterwards:
// exit code or exception, last heartbeat, log text, and the calls recorded by the fakes. Those
// fakes belong to the fixture, so their records outlive the service.
constexpr std::int64_t CHAT = -1001234567890;
constexpr std::int64_t OTHER_CHAT = -1009876543210;
constexpr const char* TITLE = "纪录片频道";
// Compared as a whole here, with the heartbeat's error as well as with the value of
// config_error().
constexpr const char* NO_TARGETS = "至少选择一个群组或频道后才能启动下载器";

// A fault of every chat and message; `times` negative: every time.
FakeFault fault(FakeOperation operation, std::exception_ptr error, int times = 1) {
    FakeFault result;
    result.operation = operation;
    result.error = std::move(error);
    result.times = times;
    return result;
}

// Hands the service a gateway the test keeps: the service owns and destroys what its factory returns.
class ForwardingGateway : public TelegramGateway {
public:
    // Holds only a reference, so the fake has to outlive the wrapper. The service may destroy the
    // wrapper at any time without losing the calls the fake has counted.
    explicit ForwardingGateway(FakeGateway& target) : t_(target) {}
    // Like the other forwards, this is a plain function that hands on the fake's awaitable. It
    // adds no coroutine of its own, so results and exceptions reach the service as the fake
    // produced them.
    awaitable<void> connect() override { return t_.connect(); }
    awaitable<void> disconnect() override { return t_.disconnect(); }
    awaitable<bool> is_authorized() override { return t_.is_authorized(); }
    awaitable<void> send_login_code(std::string phone) override {
        return t_.send_login_code(std::move(phone));
    }
    awaitable<void> complete_login(std::string phone, std::string code,
                                   std::optional<std::string> pw) override {
        return t_.complete_login(std::move(phone), std::move(code), std::move(pw));
    }
    awaitable<QrLoginChallenge> start_qr_login() override { return t_.start_qr_login(); }
    awaitable<QrLoginChallenge> refresh_qr_login() override { return t_.refresh_qr_login(); }
    awaitable<void> wait_qr_login() override { return t_.wait_qr_login(); }
    awaitable<void> complete_password(std::string password) override {
        return t_.complete_password(password);
    }
    awaitable<void> log_out() override { return t_.log_out(); }
    awaitable<std::vector<GroupTarget>> list_groups() override { return t_.list_groups(); }
    awaitable<std::vector<VideoSearchResult>> search_videos(std::int64_t chat_id, std::string keyword,
                                                            std::optional<Instant> start,
                                                            std::optional<Instant> end,
                                                            std::int64_t limit) override {
        return t_.search_videos(chat_id, std::move(keyword), start, end, limit);
    }
    // The service's handler ends up in the fake, so a video that a test pushes into gateway_ can
    // reach the service.
    void set_new_message_handler(MessageHandler handler) override {
        t_.set_new_message_handler(std::move(handler));
    }
    awaitable<std::int64_t> latest_message_id(std::int64_t chat_id) override {
        return t_.latest_message_id(chat_id);
    }
    std::unique_ptr<MessageSequence> iter_newer_messages(std::int64_t chat_id, std::int64_t min_id) override {
        return t_.iter_newer_messages(chat_id, min_id);
    }
    std::unique_ptr<MessageSequence> iter_older_messages(std::int64_t chat_id,
                                                         std::optional<std::int64_t> offset_id) override {
        return t_.iter_older_messages(chat_id, offset_id);
    }
    awaitable<fs::path> download_message(std::int64_t chat_id, std::int64_t message_id, fs::path destination,
                                         std::int64_t offset, DownloadProgressCallback progress) override {
        return t_.download_message(chat_id, message_id, std::move(destination), offset, std::move(progress));
    }
    // The fake decides whether collections can be resolved, so the service sees the same answer as
    // if it held the fake directly.
    [[nodiscard]] bool offers_resolve_collection() const override { return t_.offers_resolve_collection(); }
    awaitable<MessageInfo> resolve_collection(MessageInfo message) override {
        return t_.resolve_collection(std::move(message));
    }

private:
    FakeGateway& t_;
};

// A search channel that only records what the service does with it.
struct ServerLog {
    // Holds "start" and "close" in the order in which they ran, so one comparison checks both the
    // order and that neither happened twice.
    std::vector<std::string> events;
    // Makes close() throw, to show that a failing channel does not keep the rest of the shutdown
    // from running.
    bool fail_close = false;
    // The service's own search handler. A test can call it directly, with no real channel in
    // between.
    SearchHandler handler;
};

class RecordingServer : public SearchChannelServer {
public:
    // The log is the fixture's and not the server's, so it can still be read after the service has
    // destroyed the server.
    explicit RecordingServer(ServerLog& log) : log_(log) {}
    // An awaitable does nothing until it is awaited, so the event proves that the start really ran
    // and not merely that it was called.
    awaitable<void> start() override {
        log_.events.push_back("start");
        co_return;
    }
    awaitable<void> close() override {
        // Recorded before the possible throw, so a failing close still shows up in the log.
        log_.events.push_back("close");
        if (log_.fail_close) throw std::runtime_error("close broke");
        co_return;
    }

private:
    ServerLog& log_;
};

class ServiceTest : public ::testing::Test {
protected:
    // Each member is built from the one before it, folder, then paths, then store, so their order
    // of declaration must stay as it is.
    ServiceTest() : paths_(ProjectPaths::from_root(temp_.path())), store_(paths_) {
        // The fake knows both chats from the start, although the usual setup watches only the
        // first. The second is added later by a configuration change.
        gateway_.add_chat(CHAT, TITLE);
        gateway_.add_chat(OTHER_CHAT, "第二个频道");
    }

    void save_config(std::vector<GroupTarget> groups, std::optional<fs::path> root = std::nullopt) {
        AppConfig config;
        config.groups = std::move(groups);
        // With a check every second, a changed configuration is noticed well within the four
        // seconds the tests allow for it.
        config.config_poll_seconds = 1;
        // Keeps a test run from touching the sleep behaviour of the machine it runs on.
        config.prevent_sleep = false;
        config.download_root = std::move(root);
        store_.save_config(config);
    }
    void save_valid_setup() {
        save_config({GroupTarget{CHAT, TITLE, true}});
        // SecretsNeverReachTheLog repeats this hash and phone number in an error text and expects
        // them to be masked, so the values in both places have to change together.
        store_.save_credentials(Credentials{12345, "0123456789abcdef0123456789abcdef", "+8613800000000"});
    }

    // Shortens the waiting times to some milliseconds, so that the states the drivers wait for
    // show up quickly.
    ServiceOptions fast_options() {
        ServiceOptions options;
        options.heartbeat_interval = 50ms;
        options.stop_flag_poll = 10ms;
        options.worker.monitor_interval = 10ms;
        options.worker.idle_pause = 10ms;
        // Reports 1 TiB free whatever the real disk holds. The 64-bit type is needed because a
        // shift by 40 does not fit in a 32-bit int.
        options.worker.free_space = [](const fs::path&) { return std::uint64_t{1} << 40; };
        options.coordinator.history_idle_wait = 10ms;
        return options;
    }

    DownloaderService make_service(bool with_server = true) {
        // Both factories capture the fixture, so the returned service must not outlive the test
        // that made it.
        GatewayFactory factory = [this](const ProjectPaths&, const Credentials& credentials) {
            // A count of zero lets a test prove that the service ended before it tried to reach
            // Telegram at all.
            ++gateway_builds_;
            credentials_seen_ = credentials;
            // Builds a new wrapper for each call, always around the same fake, as the service
            // takes ownership of what it is given.
            return std::unique_ptr<TelegramGateway>(std::make_unique<ForwardingGateway>(gateway_));
        };
        SearchServerFactory servers;
        if (with_server) {
            servers = [this](const ProjectPaths&, SearchHandler handler) {
                server_log_.handler = std::move(handler);
                return std::unique_ptr<SearchChannelServer>(std::make_unique<RecordingServer>(server_log_));
            };
        }
        return DownloaderService(paths_, factory, servers, fast_options());
    }

    // Runs the service and `driver` side by side on one loop; the exit code, or the service's failure.
    int run_service(DownloaderService& service, std::function<awaitable<void>()> driver = {}) {
        // The service and the driver share this single-threaded loop, so the driver's code runs
        // only while the service is suspended and needs no locks.
        asio::io_context io;
        std::optional<int> code;
        std::exception_ptr failure;
        // The outcome is only stored here and rethrown after the loop has ended, so that an
        // exception does not escape from the middle of run_for().
        asio::co_spawn(io, service.run(), [&](std::exception_ptr error, int result) {
            failure = error;
            code = result;
        });
        if (driver) {
            // The captures of a coroutine lambda live in the lambda object and not in the
            // coroutine, so the driver has to stay alive during the whole run. As a parameter by
            // value it does.
            asio::co_spawn(io, driver(), [&](std::exception_ptr error) {
                if (error) driver_failure_ = error;
            });
        }
        // Returns as soon as no work is left, and after 20 seconds at the latest, so a service
        // that hangs cannot block the test run.
        io.run_for(20s);
        // The driver's failure comes first because it is usually the cause: a driver that gave up
        // never asked for the stop, and the service then simply runs into the time limit.
        if (driver_failure_) std::rethrow_exception(driver_failure_);
        if (failure) std::rethrow_exception(failure);
        EXPECT_TRUE(code.has_value()) << "the service did not end";
        // An empty code means that the time ran out. The -1 differs from the codes 0 and 2 that
        // the callers expect.
        return code.value_or(-1);
    }

    // Reads the file again on each call, so a caller that needs several fields from the same
    // moment has to keep the returned value.
    json heartbeat() { return HeartbeatWriter(paths_.heartbeat).read(); }

    // Polls until `condition` holds (on the loop, without blocking it); fails the test after `limit`.
    static awaitable<void> until(std::function<bool()> condition, const std::string& what,
                                 std::chrono::milliseconds limit = 5000ms) {
        // Adds up the sleeps and does not look at a clock, so time spent in the condition is not
        // counted. The text is taken by reference and is often a temporary, so the call has to be
        // awaited in the same expression.
        for (auto waited = 0ms; !condition(); waited += 5ms) {
            // The exception ends the driver, and run_service() rethrows it with the name of the
            // state that never came.
            if (waited >= limit) throw std::runtime_error("timed out waiting for " + what);
            co_await sleep_for(5ms);
        }
    }

    std::string log_text() { return testing::read_file(paths_.logs / "downloader.log"); }

    // Declared first and so destroyed last: the folder is still there while the members that use
    // it are being destroyed.
    testing::TempFolder temp_;
    ProjectPaths paths_;
    ConfigStore store_;
    FakeGateway gateway_;
    ServerLog server_log_;
    int gateway_builds_ = 0;
    std::optional<Credentials> credentials_seen_;
    std::exception_ptr driver_failure_;
};

void expect_base_keys(const json& snapshot, std::initializer_list<const char*> extra = {}) {
    std::set<std::string> keys;
    for (const auto& item : snapshot.items()) keys.insert(item.key());
    std::set<std::string> expected{"status", "pid", "updated_at"};
    expected.insert(extra.begin(), extra.end());
    // Compares the whole set of keys, so an unexpected extra field fails just like a missing one.
    EXPECT_EQ(keys, expected);
    // The service runs inside the test process, so the pid it reports has to be our own.
    EXPECT_EQ(snapshot["pid"], platform::current_pid());
    EXPECT_NO_THROW((void)parse_utc_text(snapshot["updated_at"].get<std::string>()));
}

void expect_full(const json& snapshot, const std::string& status) {
    EXPECT_EQ(snapshot["status"], status);
    // A fatal failure here leaves only this helper, and the calling test goes on with its own
    // checks.
    ASSERT_TRUE(snapshot.contains("counts"));
    for (const char* counter : {"pending_live", "pending_history", "paused_history", "retry_wait",
                                "completed", "permanent_error"}) {
        EXPECT_TRUE(snapshot["counts"][counter].is_number_integer()) << counter;
    }
    ASSERT_TRUE(snapshot["groups"].is_array());
}

TEST_F(ServiceTest, InvalidStartConfigurationEndsWithNeedsConfig) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<void(const std::string&)> check;
    };
    // In each case exactly one thing prevents the start: the second has credentials but no groups,
    // the third groups but no credentials, and the last destroys config.toml after a complete
    // setup was saved.
    const std::vector<Case> cases = {
        {"no config.toml", [] {},
         [](const std::string& error) {
             EXPECT_NE(error.find("No such file or directory"), std::string::npos);
         }},
        {"no groups",
         [this] {
             save_config({});
             store_.save_credentials(Credentials{1, "hash", ""});
         },
         [](const std::string& error) { EXPECT_EQ(error, NO_TARGETS); }},
        {"no credentials",
         [this] {
             save_config({GroupTarget{CHAT, TITLE, true}});
         },
         [](const std::string& error) {
             EXPECT_NE(error.find("No such file or directory"), std::string::npos);
         }},
        {"broken TOML",
         [this] {
             save_valid_setup();
             std::ofstream(paths_.config, std::ios::trunc) << "groups = [[[\n";
         },
         [](const std::string& error) { EXPECT_FALSE(error.empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left behind, so that no case passes on another's files.
        // Removing a file that does not exist is not an error.
        fs::remove(paths_.config);
        fs::remove(paths_.credentials);
        c.prepare();
        DownloaderService service = make_service();
        EXPECT_EQ(run_service(service), 2);
        const json snapshot = heartbeat();
        EXPECT_EQ(snapshot["status"], "needs_config");
        expect_base_keys(snapshot, {"error"});
        c.check(snapshot["error"].get<std::string>());
        // The log has to carry the same text as the heartbeat, whatever wording the failing
        // library chose.
        EXPECT_NE(log_text().find("WARNING corvane 启动配置无效: " + snapshot["error"].get<std::string>()),
                  std::string::npos);
    }
    // Checked after the loop, so it covers all the cases: a bad configuration is found before a
    // gateway is built.
    EXPECT_EQ(gateway_builds_, 0);
    // The lock file must not remain either, although the service ended early in every case.
    EXPECT_FALSE(fs::exists(paths_.downloader_lock()));
}

TEST_F(ServiceTest, StopRequestedAtStartWritesBaseStopped) {
    save_valid_setup();
    // The request is already there when the service starts, so it has to end without a gateway and
    // with a heartbeat that holds only the base fields.
    request_stop(paths_);
    DownloaderService service = make_service();
    EXPECT_EQ(run_service(service), 0);
    const json snapshot = heartbeat();
    EXPECT_EQ(snapshot["status"], "stopped");
    expect_base_keys(snapshot);
    EXPECT_EQ(gateway_builds_, 0);
}

TEST_F(ServiceTest, SecondServiceIsRefusedAndWritesNothing) {
    save_valid_setup();
    // A recognisable heartbeat of another process. The refused service must leave it alone,
    // because it belongs to the one that is running.
    HeartbeatWriter(paths_.heartbeat).write(json{{"status", "running"}, {"pid", 1}});
    const std::string before = testing::read_file(paths_.heartbeat);
    // Takes the lock in place of a running service. It needs a name, since a temporary would
    // release the lock at the end of the statement.
    SingleInstance first(paths_.downloader_lock());
    DownloaderService service = make_service();
    try {
        (void)run_service(service);
        FAIL() << "no refusal";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "下载器已经在运行");
    }
    // Compares the raw text, so even a rewrite that changed only the time would be noticed.
    EXPECT_EQ(testing::read_file(paths_.heartbeat), before);
    EXPECT_EQ(gateway_builds_, 0);
}

TEST_F(ServiceTest, MissingLoginEndsWithNeedsLogin) {
    save_valid_setup();
    // The connection itself works and only the login is missing, which is why a disconnect is
    // still expected below.
    gateway_.account().authorized = false;
    DownloaderService service = make_service();
    EXPECT_EQ(run_service(service), 0);
    const json snapshot = heartbeat();
    expect_full(snapshot, "needs_login");
    EXPECT_EQ(snapshot["error"], "Telegram 账号需要登录");
    EXPECT_NE(log_text().find("WARNING corvane Telegram 认证失效: Telegram 账号需要登录"), std::string::npos);
    EXPECT_EQ(gateway_.count(FakeOperation::disconnect), 1u);
    EXPECT_TRUE(server_log_.events.empty());  // the channel opens only once authorised
}

TEST_F(ServiceTest, ConnectedRunDownloadsAndStopsInOrder) {
    save_valid_setup();
    gateway_.add_video(CHAT, 40, 700'000);  // history
    DownloaderService service = make_service();
    // Declared outside the driver because its content is checked after the run has ended.
    fs::path live_file;
    const int code = run_service(service, [&]() -> awaitable<void> {
        co_await until([&] { return heartbeat().value("status", "") == "running"; }, "running heartbeat");
        const json running = heartbeat();
        expect_full(running, "running");
        // Compares the complete list, so a field that is added or renamed in the heartbeat's
        // groups fails here.
        EXPECT_EQ(running["groups"],
                  json::parse(R"([{"chat_id": -1001234567890, "title": "纪录片频道", "enabled": true,
                                   "download_history": true, "history_complete": false, "access_error": null}])"));
        EXPECT_EQ(server_log_.events, std::vector<std::string>{"start"});
        // The service read the credentials it was given.
        EXPECT_EQ(credentials_seen_->api_id, 12345);

        co_await gateway_.push_live_video(CHAT, 41, 1'200'000);
        // Asks the naming code for the path, so the test does not depend on how folders and file
        // names are formed.
        live_file = build_final_path(paths_, TITLE, FakeGateway::video_info(CHAT, 41, 1'200'000));
        const fs::path history_file =
            build_final_path(paths_, TITLE, FakeGateway::video_info(CHAT, 40, 700'000));
        co_await until([&] { return fs::exists(live_file) && fs::exists(history_file); }, "both downloads");
        // The file can appear before the next heartbeat is written, so the count needs a wait of
        // its own. The defaults make a snapshot without counts read as 0.
        co_await until([&] { return heartbeat().value("counts", json::object()).value("completed", 0) == 2; },
                       "counts in heartbeat");
        request_stop(paths_);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(FakeGateway::file_has_content(live_file, 1'200'000, 41));
    const json stopped = heartbeat();
    expect_full(stopped, "stopped");
    // The last heartbeat must not go on showing a transfer that has ended.
    EXPECT_FALSE(stopped.contains("progress"));
    EXPECT_EQ(server_log_.events, (std::vector<std::string>{"start", "close"}));
    // Exactly one disconnect: the shutdown must neither leave it out nor repeat it.
    EXPECT_EQ(gateway_.count(FakeOperation::disconnect), 1u);
    EXPECT_NE(log_text().find("INFO corvane 恢复了 0 个中断下载任务"), std::string::npos);
}

TEST_F(ServiceTest, HeartbeatShowsTheRunningDownload) {
    save_valid_setup();
    // At this rate the 4,000,000 bytes take about ten seconds, which leaves ample time to see the
    // progress and to stop in the middle.
    gateway_.transfer().bytes_per_second = 400'000.0;
    DownloaderService service = make_service();
    EXPECT_EQ(run_service(service,
                          [&]() -> awaitable<void> {
                              co_await until([&] { return heartbeat().value("status", "") == "running"; },
                                             "running heartbeat");
                              co_await gateway_.push_live_video(CHAT, 51, 4'000'000);
                              co_await until([&] { return heartbeat().contains("progress"); }, "progress");
                              // One copy for all the checks. The next line only refers into it, so
                              // the snapshot has to stay a named variable.
                              const json snapshot = heartbeat();
                              const json& progress = snapshot["progress"];
                              EXPECT_EQ(snapshot["current_file"], progress["file_name"]);
                              EXPECT_EQ(progress["total_bytes"], 4'000'000);
                              // Only the kind of value is checked here and in the next line, as
                              // percentage and speed depend on the moment the heartbeat was
                              // written.
                              EXPECT_TRUE(progress["percent"].is_number());
                              EXPECT_TRUE(progress["bytes_per_second"].is_number());
                              EXPECT_EQ(progress["resumed"], false);
                              EXPECT_TRUE(progress["downloaded_bytes"].is_number_integer());
                              request_stop(paths_);
                          }),
              0);
    // Stopped mid-download: the job is back in the queue and its partial file stays for resuming.
    StateStore state(paths_.database);
    EXPECT_EQ(state.get_job(CHAT, 51)->status, JobStatus::PENDING);
    EXPECT_TRUE(fs::exists(paths_.downloads / ".corvane" / "partial" / (std::to_string(CHAT) + "_51.part")));
}

TEST_F(ServiceTest, ConfigurationChangesApplyWhileRunning) {
    save_valid_setup();
    DownloaderService service = make_service();
    EXPECT_EQ(
        run_service(
            service,
            [&]() -> awaitable<void> {
                co_await until([&] { return heartbeat().value("status", "") == "running"; },
                               "running heartbeat");
                // An empty list is refused while running. It shows up as config_error in the
                // heartbeat and in the service object, and the run goes on.
                save_config({});
                co_await until([&] { return heartbeat().contains("config_error"); }, "config_error", 4000ms);
                EXPECT_EQ(heartbeat()["config_error"], NO_TARGETS);
                EXPECT_EQ(service.config_error(), NO_TARGETS);
                // The running targets stay: the chat is still enabled.
                EXPECT_EQ(heartbeat()["groups"][0]["enabled"], true);

                // The next valid configuration must clear the error and bring in the second chat
                // without a restart.
                save_config({GroupTarget{CHAT, TITLE, true}, GroupTarget{OTHER_CHAT, "第二个频道", false}});
                co_await until([&] { return heartbeat().value("groups", json::array()).size() == 2; },
                               "new target", 4000ms);
                EXPECT_FALSE(heartbeat().contains("config_error"));
                EXPECT_FALSE(service.config_error().has_value());
                // A search is refused for chats outside the configuration in force, and
                // accepted for the new one.
                SearchRequest request;
                // This chat was not in the configuration at the start, so being accepted proves
                // that the handler checks against the present targets.
                request.chat_id = OTHER_CHAT;
                request.keyword = "x";
                // Calls the handler as the channel would. A refusal would throw and fail the
                // driver, while the empty result only means that this chat has no videos.
                const auto found = co_await server_log_.handler(request);
                EXPECT_TRUE(found.empty());
                request_stop(paths_);
            }),
        0);
}

TEST_F(ServiceTest, TaskFailureEndsWithErrorAndLoggedShutdownFailures) {
    save_valid_setup();
    gateway_.add_video(CHAT, 30, 1000);
    // Fails whenever older messages are read, so the back fill gives up and its exception becomes
    // the result of the whole run.
    gateway_.add_fault(fault(FakeOperation::older_messages,
                             std::make_exception_ptr(TransientTelegramError("网络中断")), -1));
    gateway_.add_fault(
        fault(FakeOperation::disconnect, std::make_exception_ptr(TransientTelegramError("断开失败")), -1));
    // Together with the lasting disconnect fault, both shutdown steps now fail. Each failure has
    // to be logged, and neither may replace the original exception that is checked below.
    server_log_.fail_close = true;
    DownloaderService service = make_service();
    try {
        (void)run_service(service);
        FAIL() << "no failure";
    } catch (const TransientTelegramError& error) {
        EXPECT_STREQ(error.what(), "网络中断");
    }
    const json snapshot = heartbeat();
    expect_full(snapshot, "error");
    // The status is "error", but there is no error field: the cause is found in the log and in the
    // exception that was rethrown.
    EXPECT_FALSE(snapshot.contains("error"));
    const std::string log = log_text();
    EXPECT_NE(log.find("ERROR corvane 后台服务异常退出"), std::string::npos);
    EXPECT_NE(log.find("网络中断"), std::string::npos);
    EXPECT_NE(log.find("ERROR corvane 关闭后台检索通道时发生错误"), std::string::npos);
    EXPECT_NE(log.find("ERROR corvane 断开 Telegram 连接时发生错误"), std::string::npos);
}

// Only a cancellation of the run itself is a stop; an operation that a task saw aborted is a failure.
TEST_F(ServiceTest, AbortedOperationInATaskEndsWithError) {
    save_valid_setup();
    gateway_.add_video(CHAT, 30, 1000);
    gateway_.add_fault(
        fault(FakeOperation::older_messages,
              std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), -1));
    DownloaderService service = make_service();
    // The exception leaves the run unchanged, and the heartbeat must say "error", not "stopped",
    // although the same error code is typical of a cancellation.
    EXPECT_THROW((void)run_service(service), boost::system::system_error);
    expect_full(heartbeat(), "error");
    EXPECT_NE(log_text().find("ERROR corvane 后台服务异常退出"), std::string::npos);
    // The lock has to be released after a failure too, or the next start would be refused.
    EXPECT_FALSE(downloader_is_running(paths_));
}

TEST_F(ServiceTest, LoginLostWhileDownloadingEndsWithNeedsLogin) {
    save_valid_setup();
    gateway_.add_video(CHAT, 30, 1000);
    // The fault strikes once, inside a download and after a successful start. It must still end
    // the whole service in the same way as a login missing from the beginning.
    gateway_.add_fault(
        fault(FakeOperation::download, std::make_exception_ptr(AuthenticationRequiredError("会话已失效"))));
    DownloaderService service = make_service();
    EXPECT_EQ(run_service(service), 0);
    const json snapshot = heartbeat();
    expect_full(snapshot, "needs_login");
    // The text comes from the exception raised in the download, so the reason is passed on as it
    // was given.
    EXPECT_EQ(snapshot["error"], "会话已失效");
}

TEST_F(ServiceTest, SecretsNeverReachTheLog) {
    save_valid_setup();
    // The error text contains the API hash and the phone number that save_valid_setup() stored, as
    // a message from a library might.
    gateway_.add_fault(
        fault(FakeOperation::connect, std::make_exception_ptr(TransientTelegramError(
                                          "hash 0123456789abcdef0123456789abcdef phone +8613800000000"))));
    DownloaderService service = make_service();
    EXPECT_THROW((void)run_service(service), TransientTelegramError);
    const std::string log = log_text();
    // Only the two values are replaced by asterisks; the words around them stay, so the log entry
    // remains readable.
    EXPECT_NE(log.find("hash *** phone ***"), std::string::npos);
    EXPECT_EQ(log.find("0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_EQ(log.find("+8613800000000"), std::string::npos);
}

TEST_F(ServiceTest, CancelledRunStillEndsInOrder) {
    save_valid_setup();
    DownloaderService service = make_service();
    // Sets up a loop of its own because run_service() offers no way to attach a cancellation
    // signal to the run.
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool ended = false;
    // The slot links the signal to the service's coroutine alone, so emitting it does not touch
    // the driver.
    asio::co_spawn(io, service.run(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int) {
                       failure = e;
                       ended = true;
                   }));
    // A detached coroutine drops its exception. If the wait below timed out, nothing would be
    // cancelled and the check of "ended" would fail instead.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await until([&] { return heartbeat().value("status", "") == "running"; }, "running heartbeat");
            // The strongest form of cancellation. The service still has to close the channel,
            // disconnect and write its last heartbeat afterwards, which the checks below confirm.
            cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io.run_for(10s);
    ASSERT_TRUE(ended);
    // Must end the test if it fails, because rethrowing a null exception pointer is undefined
    // behaviour.
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), boost::system::system_error);
    // The caller receives the cancellation as an exception, yet the heartbeat says "stopped":
    // ending the run from outside counts as a stop, not as an error.
    expect_full(heartbeat(), "stopped");
    EXPECT_EQ(server_log_.events, (std::vector<std::string>{"start", "close"}));
    EXPECT_EQ(gateway_.count(FakeOperation::disconnect), 1u);
    EXPECT_FALSE(downloader_is_running(paths_));
}

}  // namespace
}  // namespace corvane
