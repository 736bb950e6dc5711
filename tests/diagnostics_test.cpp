// The self-check in process: the thirteen checks on throwaway project roots with an in-process gateway,
// injected clocks, free space and toolkit probes; masking; the report file.
#include "corvane/diagnostics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/config.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/installer_update.hpp"
#include "corvane/observability.hpp"
#include "corvane/sqlite.hpp"
#include "support/child_process.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_folder.hpp"
#include "support/text_file.hpp"

namespace corvane {
namespace {

using fakes::FakeFault;
using fakes::FakeGateway;
using fakes::FakeOperation;
using nlohmann::json;
using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;

constexpr std::int64_t CHAT = -1001234567890;
constexpr std::int64_t OTHER_CHAT = -1009876543210;
constexpr const char* API_HASH = "0123456789abcdef0123456789abcdef";
constexpr const char* PHONE = "+8613800000000";
// The quarter second is deliberate: the heartbeat test writes 08:15:14.250000 by hand, which is
// exactly 16 seconds earlier.
const Instant NOW = parse_utc_text("2025-03-01T08:15:30.250000+00:00");

// The order counts as well as the names. Both the in-process report and the JSON of the real
// program are compared with this list position by position, and the database check is expected at
// index 10.
const std::vector<std::string> KEYS{
    "project_paths", "runtime",     "dependencies",  "qr_code",  "tray_icon", "update_support", "login_task",
    "config",        "credentials", "download_root", "database", "heartbeat", "telegram"};

// Records, when the doctor lets go of it, whether the gateway was still connected.
class RecordingGateway : public FakeGateway {
public:
    explicit RecordingGateway(bool* left_connected) : left_connected_(left_connected) {}
    // The gateway belongs to the doctor and is gone when the test looks, so the answer goes into a
    // flag owned by the fixture. connected() still works here because the base class is destroyed
    // after this body.
    ~RecordingGateway() override { *left_connected_ = connected(); }

private:
    bool* left_connected_;
};

// Fixture whose defaults make a healthy installation. A test changes a field such as now, visible
// or free_bytes and calls run() again; the lambdas capture `this` and read the fields at call
// time, and each run builds a new Doctor from the current probes and options.
class DoctorTest : public ::testing::Test {
protected:
    DoctorTest() : paths(ProjectPaths::from_root(folder.path() / "root")) {
        fs::create_directories(paths.root);
        probes.qr_matrix = [](std::string_view) {
            // A square matrix that is not empty is enough for the check to pass, whatever its
            // cells hold. ToolkitProbeVerdicts covers an empty one and one that is not square.
            return std::vector<std::vector<bool>>(3, std::vector<bool>(3));
        };
        probes.status_icon = [] { return StatusIconProbe{64, 64, true}; };
        probes.tray = [] { return TrayAbilities{true, true}; };
        probes.dependencies = {{"TDLib", [] { return std::optional<std::string>("1.8.67"); }}};
        options.utc_clock = [this] { return now; };
        options.free_space = [this](const fs::path&) { return free_bytes; };
        options.edition = Edition::INSTALLED;
        // The installed edition looks for this helper file in its update check; without it the
        // default setup would give a third warning.
        write_file(helper_source(paths), "helper");
    }

    void write_valid_setup(std::vector<GroupTarget> targets = {{CHAT, "纪录片频道", true}}) {
        AppConfig config;
        config.groups = std::move(targets);
        write_file(paths.config, render_config(config));
        // Uses the same API hash and phone number that the masking test later searches for in the
        // report.
        write_file(paths.credentials, render_credentials({12345, API_HASH, PHONE}));
    }

    // A new authorised gateway per connection, seeing the chats in `visible`.
    GatewayFactory factory() {
        return [this](const ProjectPaths&, const Credentials&) -> std::unique_ptr<TelegramGateway> {
            auto gateway = std::make_unique<RecordingGateway>(&left_connected);
            gateway->account().authorized = authorized;
            // A configured chat left out of `visible` is missing from this gateway's list, which
            // is how the tests produce a target that cannot be seen.
            for (const auto id : visible) gateway->add_chat(id, "会话");
            // Faults are handed to each new gateway afresh, so one used up in an earlier run is
            // there again in the next.
            for (const auto& fault : faults) gateway->add_fault(fault);
            ++gateways_made;
            return gateway;
        };
    }

    DiagnosticReport run(std::function<bool()> login_active = {}) {
        // The doctor is declared before the loop and so outlives it, together with the coroutine
        // that runs on it.
        Doctor doctor(paths, factory(), std::move(login_active), probes, options);
        boost::asio::io_context loop;
        auto future = boost::asio::co_spawn(loop, doctor.run(), boost::asio::use_future);
        loop.run();
        return future.get();
    }

    // The reference points into the report. Callers that pass a temporary, as in check(run(),
    // ...), therefore copy the entry into a DiagnosticCheck.
    static const DiagnosticCheck& check(const DiagnosticReport& report, std::string_view key) {
        for (const auto& entry : report.checks) {
            if (entry.key == key) return entry;
        }
        // A missing key raises an exception that names it, so the test fails with a clear cause.
        throw std::out_of_range(std::string(key));
    }

    void expect_check(const DiagnosticReport& report, std::string_view key, std::string_view status,
                      std::string_view message) {
        const DiagnosticCheck& entry = check(report, key);
        EXPECT_EQ(entry.status, status) << key << ": " << entry.message;
        EXPECT_EQ(entry.message, message) << key;
    }

    testing::TempFolder folder;
    ProjectPaths paths;
    DoctorProbes probes;
    DoctorOptions options;
    Instant now = NOW;
    // Ten times 1073741824 bytes, shown in the report as 10.00 GiB.
    std::uint64_t free_bytes = 10ULL * 1073741824ULL;
    bool authorized = true;
    std::vector<std::int64_t> visible{CHAT};
    std::vector<FakeFault> faults;
    bool left_connected = false;
    int gateways_made = 0;
};

TEST_F(DoctorTest, WithoutConfigurationTheOfflineDependentChecksFail) {
    const DiagnosticReport report = run();

    std::vector<std::string> keys;
    for (const auto& entry : report.checks) keys.push_back(entry.key);
    EXPECT_EQ(keys, KEYS);

    // The expected text is taken from ConfigStore itself, since the wording of a failed load is
    // not this test's concern. The report must repeat it unchanged.
    std::string io_error;
    try {
        (void)ConfigStore(paths).load_config();
    } catch (const std::exception& e) {
        io_error = e.what();
    }
    ASSERT_FALSE(io_error.empty());
    expect_check(report, "config", STATUS_FAIL, io_error);
    EXPECT_EQ(check(report, "credentials").status, STATUS_FAIL);
    expect_check(report, "download_root", STATUS_FAIL, "配置无效，未检查下载目录");
    expect_check(report, "telegram", STATUS_FAIL, "配置或账号凭据无效，未执行在线检查");
    // The online check must give up before it asks the factory for a gateway, because the
    // credentials are unusable.
    EXPECT_EQ(gateways_made, 0);
    // One failed check is enough for exit code 2. Warnings without a failure give 1, as the next
    // test shows.
    EXPECT_EQ(report.exit_code(), 2);
    EXPECT_EQ(report.generated_at, NOW);
}

TEST_F(DoctorTest, FreshInstallationPassesOnlineAndWarnsAboutTheServiceFiles) {
    write_valid_setup();
    const DiagnosticReport report = run();

    expect_check(report, "project_paths", STATUS_PASS, "项目运行目录均位于项目内且可写");
    expect_check(report, "dependencies", STATUS_PASS, "TDLib 1.8.67");
    expect_check(report, "qr_code", STATUS_PASS, "二维码组件可用且无需图片文件");
    expect_check(report, "tray_icon", STATUS_PASS, "Windows 托盘图标、菜单和默认动作可用");
    expect_check(report, "login_task", STATUS_PASS, "没有未清理的登录任务");
    expect_check(report, "config", STATUS_PASS, "配置有效，已选择 1 个群组/频道");
    expect_check(report, "credentials", STATUS_PASS, "账号凭据格式有效");
    expect_check(report, "download_root", STATUS_PASS,
                 "下载目录 " + path_to_utf8(paths.downloads) + "，可用空间 10.00 GiB");
    expect_check(report, "database", STATUS_WARNING, "状态数据库尚未创建");
    expect_check(report, "heartbeat", STATUS_WARNING, "后台心跳尚未创建");
    expect_check(report, "telegram", STATUS_PASS, "Telegram 在线检查通过，1 个白名单目标可见");
    EXPECT_FALSE(left_connected);
    // The two warnings are the database and the heartbeat, files that do not exist yet on a fresh
    // installation. Together with 11 passes they make up the 13 checks.
    EXPECT_EQ(report.counts(), (DiagnosticCounts{11, 2, 0}));
    EXPECT_EQ(report.exit_code(), 1);

    // No probe file stays behind in any of the folders written to.
    for (const auto& entry : fs::recursive_directory_iterator(paths.root)) {
        EXPECT_EQ(entry.path().filename().string().find(".doctor-write-test-"), std::string::npos)
            << entry.path();
        EXPECT_EQ(entry.path().filename().string().find(".corvane-write-"), std::string::npos)
            << entry.path();
    }
}

TEST_F(DoctorTest, HeartbeatVerdicts) {
    write_valid_setup();
    struct Case {
        json snapshot;  // null: no heartbeat file
        bool stop_flag;
        const char* status;
        std::string message;
    };
    // Fifteen seconds is the oldest age that still counts as alive; at sixteen the heartbeat is
    // stale and the message states the age.
    const std::string fresh = to_utc_text(NOW - 15s);
    const std::string stale = to_utc_text(NOW - 16s);
    // Just the running cases carry an update time; the other states are judged by name alone. A
    // stop flag turns starting from a pass into a warning but leaves stopped a pass, as stopping
    // was what it asked for. A snapshot without a status reads as unknown and passes.
    const std::vector<Case> cases{
        {nullptr, true, STATUS_WARNING, "后台心跳尚未创建，项目内存在停止请求"},
        {{{"status", "running"}, {"updated_at", fresh}}, false, STATUS_PASS, "后台状态：running"},
        {{{"status", "running"}, {"updated_at", stale}}, false, STATUS_WARNING, "后台心跳已停止更新 16 秒"},
        {{{"status", "running"}, {"updated_at", stale}},
         true,
         STATUS_WARNING,
         "后台心跳已停止更新 16 秒；项目内存在停止请求"},
        // Without an offset the time counts as UTC.
        {{{"status", "running"}, {"updated_at", "2025-03-01T08:15:14.250000"}},
         false,
         STATUS_WARNING,
         "后台心跳已停止更新 16 秒"},
        {{{"status", "running"}, {"updated_at", fresh}},
         true,
         STATUS_WARNING,
         "后台仍报告运行，但项目内已存在停止请求"},
        {{{"status", "stopped"}}, true, STATUS_PASS, "后台状态：stopped"},
        {{{"status", "needs_login"}}, false, STATUS_WARNING, "后台状态：needs_login"},
        {{{"status", "error"}}, true, STATUS_WARNING, "后台状态：error；项目内存在停止请求"},
        {{{"status", "starting"}}, true, STATUS_WARNING, "后台状态：starting；项目内存在停止请求"},
        {{{"status", "starting"}}, false, STATUS_PASS, "后台状态：starting"},
        {{{"counts", json::object()}}, false, STATUS_PASS, "后台状态：unknown"},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // Files from the previous case would leak into this one, for example a stop flag into a
        // case without one. The error code covers the first round, when neither file exists.
        fs::remove(paths.heartbeat, ignored);
        fs::remove(paths.stop_flag, ignored);
        // A null snapshot leaves the file absent, which is the state the first case is about.
        if (!c.snapshot.is_null()) HeartbeatWriter(paths.heartbeat).write(c.snapshot);
        if (c.stop_flag) write_file(paths.stop_flag, "");
        SCOPED_TRACE(c.snapshot.dump() + (c.stop_flag ? " + stop.flag" : ""));
        expect_check(run(), "heartbeat", c.status, c.message);
    }
}

TEST_F(DoctorTest, RunningHeartbeatWithoutUpdateTimeFailsWithTheErrorText) {
    write_valid_setup();
    // A running state needs its update time to be judged, so leaving it out is a failure and not a
    // warning. The message has to name the missing field.
    HeartbeatWriter(paths.heartbeat).write({{"status", "running"}});
    const DiagnosticCheck entry = check(run(), "heartbeat");
    EXPECT_EQ(entry.status, STATUS_FAIL);
    EXPECT_NE(entry.message.find("updated_at"), std::string::npos) << entry.message;

    // A heartbeat file that is not JSON fails the same way instead of ending the run.
    write_file(paths.heartbeat, "{broken");
    const DiagnosticReport report = run();
    EXPECT_EQ(check(report, "heartbeat").status, STATUS_FAIL);
    // The broken file costs one check. The others still run, and the report keeps its full length.
    EXPECT_EQ(report.checks.size(), 13U);
}

TEST_F(DoctorTest, FreeSpaceAtTheReserveStillPasses) {
    write_valid_setup();
    const std::string prefix = "下载目录 " + path_to_utf8(paths.downloads) + "，可用空间 ";
    // Exactly half a GiB, the smallest amount that passes. One byte less fails, although both
    // round to the same 0.50 GiB in the message.
    free_bytes = 536870912;
    expect_check(run(), "download_root", STATUS_PASS, prefix + "0.50 GiB");
    free_bytes = 536870911;
    expect_check(run(), "download_root", STATUS_FAIL, prefix + "0.50 GiB");
}

TEST_F(DoctorTest, MissingDownloadDriveWarnsAndAFileInTheWayFails) {
    write_valid_setup();
    // An error while asking for free space stands for a drive that is not there at the moment.
    // That is a warning, not a failure.
    options.free_space = [](const fs::path& folder) -> std::uint64_t {
        throw fs::filesystem_error("卷不存在", folder, std::make_error_code(std::errc::no_such_device));
    };
    const DiagnosticCheck gone = check(run(), "download_root");
    EXPECT_EQ(gone.status, STATUS_WARNING);
    // The text after the bracket comes from the system error and can differ by platform, so the
    // comparison stops there.
    EXPECT_TRUE(gone.message.starts_with("下载盘暂不可用：" + path_to_utf8(paths.downloads) + "（"))
        << gone.message;

    // Plenty of space is reported now, so a failure can come just from the file that stands where
    // the folder should be.
    options.free_space = [](const fs::path&) -> std::uint64_t { return 1ULL << 40; };
    // A folder left at this path by the earlier run must go before a plain file can take its
    // place.
    fs::remove_all(paths.downloads);
    write_file(paths.downloads, "not a folder");
    expect_check(run(), "download_root", STATUS_FAIL, "下载保存位置不是文件夹");
}

TEST_F(DoctorTest, SecretsAreMaskedInEveryMessage) {
    write_valid_setup();
    // A message made before the credentials were read, one made after, and the gateway's own failure.
    probes.dependencies = {{std::string("TDLib-") + API_HASH, [] { return std::optional<std::string>(); }}};
    HeartbeatWriter(paths.heartbeat).write({{"status", std::string("call ") + PHONE}});
    // The third way in is an exception text from the gateway, with both values in one sentence.
    // Each must be replaced where it stands.
    faults.push_back(FakeFault::on(FakeOperation::connect,
                                   std::runtime_error(std::string("refused ") + API_HASH + " for " + PHONE)));

    const DiagnosticReport report = run();
    expect_check(report, "dependencies", STATUS_FAIL, "缺少依赖 TDLib-***");
    expect_check(report, "heartbeat", STATUS_PASS, "后台状态：call ***");
    expect_check(report, "telegram", STATUS_FAIL, "refused *** for ***");
    // The rendered report is searched as a whole too, which covers the checks not compared one by
    // one above.
    const std::string rendered = render_report(report);
    EXPECT_EQ(rendered.find(API_HASH), std::string::npos);
    EXPECT_EQ(rendered.find(PHONE), std::string::npos);
}

TEST_F(DoctorTest, TelegramVerdictsAndTheGatewayIsAlwaysDisconnected) {
    // The second target has history switched off and still has to be visible, so the passing
    // message counts two targets.
    write_valid_setup({{CHAT, "纪录片频道", true}, {OTHER_CHAT, "剧集", false}});
    struct Case {
        bool authorized;
        std::vector<std::int64_t> visible;
        std::optional<FakeFault> fault;
        const char* status;
        std::string message;
    };
    // Trouble that may pass, such as a network error or a timeout, is a warning. A lost login, a
    // session in use or an unseen target is a failure. An exception with empty text is reported by
    // its type name, as in the TimeoutError case.
    const std::vector<Case> cases{
        {true, {CHAT, OTHER_CHAT}, std::nullopt, STATUS_PASS, "Telegram 在线检查通过，2 个白名单目标可见"},
        {true, {CHAT}, std::nullopt, STATUS_FAIL, "有 1 个白名单目标当前不可见"},
        {false, {CHAT, OTHER_CHAT}, std::nullopt, STATUS_FAIL, "Telegram 会话需要重新登录"},
        {true,
         {CHAT, OTHER_CHAT},
         FakeFault::on(FakeOperation::list_groups, TransientTelegramError("网络暂时不可用")),
         STATUS_WARNING,
         "网络暂时不可用"},
        {true,
         {CHAT, OTHER_CHAT},
         FakeFault::on(FakeOperation::is_authorized, AuthenticationRequiredError("需要登录")),
         STATUS_FAIL,
         "需要登录"},
        {true,
         {CHAT, OTHER_CHAT},
         FakeFault::on(FakeOperation::list_groups, TimeoutError("")),
         STATUS_WARNING,
         "TimeoutError"},
        {true,
         {CHAT, OTHER_CHAT},
         FakeFault::on(FakeOperation::connect, TelegramSessionInUseError(SESSION_IN_USE_MESSAGE)),
         STATUS_FAIL,
         SESSION_IN_USE_MESSAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        authorized = c.authorized;
        visible = c.visible;
        faults.clear();
        if (c.fault) faults.push_back(*c.fault);
        // Set to true beforehand, so a false afterwards can come just from a RecordingGateway that
        // was destroyed while disconnected. This includes the cases that fail halfway.
        left_connected = true;
        expect_check(run(), "telegram", c.status, c.message);
        EXPECT_FALSE(left_connected);
    }
}

TEST_F(DoctorTest, DependenciesReportTheFirstMissingComponent) {
    write_valid_setup();
    // Builds a probe for a fixed version text; a null pointer makes the probe report the component
    // as missing.
    const auto version = [](const char* text) {
        return [text] { return text ? std::optional<std::string>(text) : std::nullopt; };
    };
    probes.dependencies = {{"TDLib", version("1.8.67")}, {"OpenSSL", version("3.0.11")}};
    expect_check(run(), "dependencies", STATUS_PASS, "TDLib 1.8.67，OpenSSL 3.0.11");

    // Both components are missing here, and the message names the first in list order. It must not
    // go on to mention Qt.
    probes.dependencies = {tdlib_dependency_probe({folder.path() / "nowhere" / "libtdjson.so"}),
                           {"Qt", version(nullptr)}};
    expect_check(run(), "dependencies", STATUS_FAIL, "缺少依赖 TDLib");

    // The library that is there is asked for its own version.
    probes.dependencies = {
        tdlib_dependency_probe({folder.path() / "nowhere" / "libtdjson.so",
                                fs::path(CORVANE_BUILD_DIR) / "tests" / "libtdjson-fake.so"}),
        {"Qt", version(nullptr)}};
    expect_check(run(), "dependencies", STATUS_FAIL, "缺少依赖 Qt");
    // With Qt gone from the list, what remains is the version read from the library itself, not a
    // text given by the test.
    probes.dependencies.pop_back();
    expect_check(run(), "dependencies", STATUS_PASS, "TDLib 1.8.67");
}

TEST_F(DoctorTest, ToolkitProbeVerdicts) {
    write_valid_setup();
    // The probe is handed a login link as its payload, the kind of text the QR code has to hold in
    // use.
    probes.qr_matrix = [](std::string_view payload) {
        EXPECT_TRUE(payload.starts_with("tg://login?token="));
        return std::vector<std::vector<bool>>{};
    };
    expect_check(run(), "qr_code", STATUS_FAIL, "二维码矩阵生成失败");
    // One row of three cells is not empty but not square either, and gets the same verdict as no
    // matrix.
    probes.qr_matrix = [](std::string_view) { return std::vector<std::vector<bool>>{{true, false, true}}; };
    expect_check(run(), "qr_code", STATUS_FAIL, "二维码矩阵生成失败");
    // An exception from a probe turns into a failed check with the exception's text and does not
    // end the run.
    probes.qr_matrix = [](std::string_view) -> std::vector<std::vector<bool>> {
        throw ValidationError("编码失败");
    };
    expect_check(run(), "qr_code", STATUS_FAIL, "编码失败");

    // The icon is judged first, then the menu, then the default action. The third pair lacks both
    // tray abilities and is reported for the menu alone. A width of 32 counts as a failed drawing
    // just like the false flag does.
    const std::vector<std::pair<StatusIconProbe, TrayAbilities>> trays{{{64, 64, false}, {true, true}},
                                                                       {{32, 64, true}, {true, true}},
                                                                       {{64, 64, true}, {false, false}},
                                                                       {{64, 64, true}, {true, false}}};
    const std::vector<std::string> messages{"托盘图标内存绘制失败", "托盘图标内存绘制失败",
                                            "Windows 托盘菜单不可用", "Windows 托盘默认动作不可用"};
    for (std::size_t i = 0; i < trays.size(); ++i) {
        probes.status_icon = [icon = trays[i].first] { return icon; };
        probes.tray = [tray = trays[i].second] { return tray; };
        expect_check(run(), "tray_icon", STATUS_FAIL, messages[i]);
    }
}

TEST_F(DoctorTest, LoginTaskAndRuntime) {
    write_valid_setup();
    // A login in progress is a warning, because it ends by itself; the default empty callback in
    // run() counts as no login.
    expect_check(run([] { return true; }), "login_task", STATUS_WARNING, "图形界面存在进行中的登录任务");
    expect_check(run([] { return false; }), "login_task", STATUS_PASS, "没有未清理的登录任务");

    // As text "2.9" would sort after "2.31". The check has to compare the parts as numbers, where
    // 9 is below 31.
    options.runtime_version = [] { return platform::RuntimeVersion{"glibc", "2.9", "2.31"}; };
    expect_check(run(), "runtime", STATUS_FAIL, "运行环境 glibc 2.9 低于最低支持版本 2.31");
    // A version equal to the minimum is enough.
    options.runtime_version = [] { return platform::RuntimeVersion{"glibc", "2.36", "2.36"}; };
    expect_check(run(), "runtime", STATUS_PASS, "运行环境 glibc 2.36");
}

TEST_F(DoctorTest, UpdateSupportOfBothEditions) {
    write_valid_setup();
    expect_check(run(), "update_support", STATUS_PASS,
                 "安装版可在更新页检查、下载并校验升级包，无需 Git 或单独安装的运行环境");
    // The setup wrote this helper file; taking it away is the sole change between the two
    // verdicts.
    fs::remove(helper_source(paths));
    expect_check(run(), "update_support", STATUS_WARNING, "缺少安装包更新助手，请从官网覆盖安装");

    options.edition = Edition::SOURCE_CHECKOUT;
    // No program can be found and the script does not exist, so the message must list the three
    // missing parts together, in a fixed order.
    options.find_program = [](std::string_view) { return std::optional<fs::path>(); };
#if defined(_WIN32)
    // The updater is a PowerShell script on Windows and a shell script elsewhere, so the expected
    // names differ by platform.
    const std::string all_missing = "在线更新不可用：Git、PowerShell、apply-update.ps1";
    const fs::path executor = paths.root / "scripts" / "apply-update.ps1";
#else
    const std::string all_missing = "在线更新不可用：Git、sh、apply-update.sh";
    const fs::path executor = paths.root / "scripts" / "apply-update.sh";
#endif
    expect_check(run(), "update_support", STATUS_WARNING, all_missing);

    // A real working tree on the stable branch, with the real programs.
    options.find_program = platform::find_program;
    // The part above needs no git and has already been checked when the test is skipped here.
    if (!platform::find_program("git")) GTEST_SKIP() << "git is not installed";
    // The script counted as missing above because it did not exist; nothing in this test runs it.
    write_file(executor, "#!/bin/sh\n");
    const auto init =
        platform::run_for_output("git", {"-C", paths.root.string(), "init", "-q", "-b", "master"});
    ASSERT_EQ(init.exit_code, 0);
    expect_check(run(), "update_support", STATUS_PASS,
                 std::string("手动更新组件可用，版本 ") + CORVANE_VERSION + "，分支 master");
    (void)platform::run_for_output("git", {"-C", paths.root.string(), "checkout", "-q", "-b", "feature"});
    expect_check(run(), "update_support", STATUS_WARNING,
                 std::string("手动更新组件可用，版本 ") + CORVANE_VERSION + "，分支 feature");
}

TEST_F(DoctorTest, ProjectFolderLeadingOutsideTheRootFails) {
    write_valid_setup();
    const fs::path outside = folder.path() / "elsewhere";
    fs::create_directories(outside);
    // The path still looks as if it lay inside the root. The check has to follow the link to
    // notice that it leads elsewhere, and the message gives the resolved target.
    fs::create_directory_symlink(outside, paths.cache);
    const DiagnosticCheck entry = check(run(), "project_paths");
    EXPECT_EQ(entry.status, STATUS_FAIL);
    EXPECT_EQ(entry.message, "项目路径检查失败：.cache: 路径位于项目目录之外: " + path_to_utf8(outside));
    // The location is checked before the write probe, so nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(DoctorTest, DatabaseQuickCheck) {
    write_valid_setup();
    {
        // The inner block closes the database before the doctor opens the same file.
        Database database(paths.database);
        database.execute(
            "CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO jobs (name) VALUES ('a');");
    }
    expect_check(run(), "database", STATUS_PASS, "SQLite quick_check 通过");
    // 4096 bytes of 'x' do not begin with the SQLite file header, so the file is not accepted as a
    // database. The wording comes from SQLite, hence the check just for a text that is not empty.
    write_file(paths.database, std::string(4096, 'x'));
    const DiagnosticCheck broken = check(run(), "database");
    EXPECT_EQ(broken.status, STATUS_FAIL);
    EXPECT_FALSE(broken.message.empty());
}

TEST_F(DoctorTest, ReportAtAWholeSecondIsSavedAtomicallyAsJson) {
    write_valid_setup();
    // Without a fraction the time is written as 08:15:30+00:00 inside the report, while the file
    // name keeps its six digits as 000000, so its width stays the same.
    now = parse_utc_text("2025-03-01T08:15:30+00:00");
    Doctor doctor(paths, factory(), {}, probes, options);
    const DiagnosticReport report = run();
    // This doctor never ran. save() works from the report it is given, which came from a second
    // Doctor inside run().
    const fs::path saved = doctor.save(report);

    EXPECT_EQ(saved, paths.logs / "diagnostics" / "doctor-20250301T081530-000000Z.json");
    const std::string text = read_file(saved);
    EXPECT_EQ(text, render_report(report));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\n  \"generated_at\": \"2025-03-01T08:15:30+00:00\""), std::string::npos) << text;
    EXPECT_NE(text.find("数据库"), std::string::npos) << "non-ASCII text is written as itself";

    const json parsed = json::parse(text);
    // The parsed object sorts its members; their order on disk is checked on the text itself.
    EXPECT_LT(text.find("\"generated_at\""), text.find("\"exit_code\""));
    EXPECT_LT(text.find("\"exit_code\""), text.find("\"counts\""));
    EXPECT_LT(text.find("\"counts\""), text.find("\"checks\""));
    EXPECT_EQ(parsed["exit_code"], 1);
    EXPECT_EQ(parsed["counts"], (json{{"pass", 11}, {"warning", 2}, {"fail", 0}}));
    ASSERT_EQ(parsed["checks"].size(), 13U);
    // Index 10 is the database check, in the order given by KEYS.
    EXPECT_EQ(parsed["checks"][10],
              (json{{"key", "database"}, {"status", "warning"}, {"message", "状态数据库尚未创建"}}));

    // The folder must hold the finished report and nothing else, so a temporary file used for
    // writing has to be gone by now.
    for (const auto& entry : fs::directory_iterator(saved.parent_path())) {
        EXPECT_EQ(entry.path(), saved) << "no temporary file stays behind";
    }
    // 42 microseconds become 000042; without the leading zeros the names would not sort by time.
    EXPECT_EQ(report_file_name(parse_utc_text("2025-03-01T08:15:30.000042Z")),
              "doctor-20250301T081530-000042Z.json");
    EXPECT_EQ(format_doctor_summary(report, saved),
              "通过：11\n警告：2\n失败：0\n\n完整报告：" + path_to_utf8(saved));
}

TEST_F(DoctorTest, DoctorCommandPrintsTheSummaryAndReturnsTheExitCode) {
    write_valid_setup();
    std::ostringstream out;
    // Only the engine's own probes: the toolkit ones are absent and fail their checks honestly.
    const int code = run_doctor_command(paths, factory(), DoctorProbes{}, out);
    EXPECT_EQ(code, 2);
    const std::string text = out.str();
    const auto line_end = text.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_TRUE(text.substr(0, line_end).starts_with("自检完成：通过 ")) << text;
    const std::string report_line = text.substr(line_end + 1);
    ASSERT_TRUE(report_line.starts_with("报告：")) << text;
    // Cuts off the label in front and the newline at the end, which accounts for the final minus
    // one.
    const fs::path saved = path_from_utf8(report_line.substr(
        std::string("报告：").size(), report_line.size() - std::string("报告：").size() - 1));
    EXPECT_TRUE(fs::is_regular_file(saved)) << saved;
    const json parsed = json::parse(read_file(saved));
    const json& counts = parsed["counts"];
    EXPECT_EQ(text.substr(0, line_end), "自检完成：通过 " + std::to_string(counts["pass"].get<int>()) +
                                            "，警告 " + std::to_string(counts["warning"].get<int>()) +
                                            "，失败 " + std::to_string(counts["fail"].get<int>()));
}

// The real executable in an installed-edition folder, with the fake TDLib beside it as its TDLib.
class DoctorCommandTest : public ::testing::Test {
protected:
    DoctorCommandTest() : installed(folder.path() / "Corvane"), paths(ProjectPaths::from_root(installed)) {
        fs::create_directories(installed / "assets");
        fs::create_directories(installed / "scripts");
        fs::copy_file(fs::path(CORVANE_BUILD_DIR) / "Corvane", installed / "Corvane");
        fs::copy_file(fs::path(CORVANE_BUILD_DIR) / "tests" / "libtdjson-fake.so",
                      installed / "libtdjson.so");
        // The world the fake library serves: one channel and one private chat, with the account
        // already logged in.
        const json world{
            {"account", {{"authorized", true}, {"phone", PHONE}}},
            {"chats", json::array({{{"id", CHAT}, {"title", "纪录片频道"}, {"type", "channel"}},
                                   {{"id", OTHER_CHAT}, {"title", "私聊"}, {"type", "private"}}})},
        };
        write_file(paths.session / "fake-world.json", world.dump());
        write_file(paths.credentials, render_credentials({12345, API_HASH, PHONE}));
    }

    void write_targets(std::vector<GroupTarget> targets) {
        AppConfig config;
        config.groups = std::move(targets);
        write_file(paths.config, render_config(config));
    }

    // Headless, as in CI: no display, so the tray check fails honestly instead of the run crashing.
    testing::ProgramRun run_doctor() {
        // std::nullopt stands for a variable that is taken out of the child's environment, not one
        // set to an empty text.
        return testing::run_program(installed / "Corvane", {"doctor"},
                                    {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    }

    // The report the printed lines name, checked against those lines.
    json saved_report(const testing::ProgramRun& run) {
        const std::string prefix = "报告：";
        // Start of the second printed line, just after the first newline.
        const auto second = run.out.find('\n') + 1;
        EXPECT_EQ(run.out.compare(second, prefix.size(), prefix), 0) << run.out;
        const fs::path saved = path_from_utf8(
            run.out.substr(second + prefix.size(), run.out.size() - second - prefix.size() - 1));
        EXPECT_EQ(saved.parent_path(), paths.logs / "diagnostics");
        const json report = json::parse(read_file(saved));
        const json& counts = report["counts"];
        // Compares the complete output, so one extra line on standard output fails the test.
        EXPECT_EQ(run.out, "自检完成：通过 " + std::to_string(counts["pass"].get<int>()) + "，警告 " +
                               std::to_string(counts["warning"].get<int>()) + "，失败 " +
                               std::to_string(counts["fail"].get<int>()) + "\n" + prefix +
                               path_to_utf8(saved) + "\n");
        EXPECT_EQ(report["exit_code"], run.exit_code);
        return report;
    }

    static json check_of(const json& report, std::string_view key) {
        for (const auto& entry : report["checks"]) {
            if (entry["key"] == key) return entry;
        }
        // Gives JSON null for a missing check, which matches none of the expected objects or
        // texts, so the comparison at the call fails.
        return nullptr;
    }

    testing::TempFolder folder;
    fs::path installed;
    ProjectPaths paths;
};

TEST_F(DoctorCommandTest, ValidSetupPassesTelegramAndWritesTheReport) {
    write_targets({{CHAT, "纪录片频道", true}});
    const auto run = run_doctor();
    ASSERT_EQ(run.exit_code, 2) << run.out << run.err;  // the headless tray fails
    const json report = saved_report(run);

    ASSERT_EQ(report["checks"].size(), KEYS.size());
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        const json& entry = report["checks"][i];
        EXPECT_EQ(entry["key"], KEYS[i]);
        // An entry has exactly key, status and message.
        EXPECT_EQ(entry.size(), 3U);
        EXPECT_TRUE(entry["message"].is_string());
    }
    EXPECT_TRUE(report["generated_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(check_of(report, "telegram"), (json{{"key", "telegram"},
                                                  {"status", "pass"},
                                                  {"message", "Telegram 在线检查通过，1 个白名单目标可见"}}));
    EXPECT_EQ(check_of(report, "tray_icon")["message"], "Windows 托盘菜单不可用");
    EXPECT_EQ(check_of(report, "login_task")["status"], "pass");
    // This fixture does not write the update helper, so the warning is expected; the next test
    // adds the file and gets a pass.
    EXPECT_EQ(check_of(report, "update_support")["message"], "缺少安装包更新助手，请从官网覆盖安装");
    const std::string dependencies = check_of(report, "dependencies")["message"];
    // The OpenSSL version depends on the machine, so the comparison ends before it.
    EXPECT_TRUE(dependencies.starts_with("TDLib 1.8.67，OpenSSL ")) << dependencies;
    // The fake's request log must not contain the API hash either.
    EXPECT_EQ(read_file(paths.session / "fake-requests.jsonl").find(API_HASH), std::string::npos);
}

TEST_F(DoctorCommandTest, TargetMissingFromTheAccountFailsTelegram) {
    // The second id does not occur in the fake world, so one of the two targets cannot be seen.
    write_targets({{CHAT, "纪录片频道", true}, {-1005555555555, "已退出的频道", true}});
    write_file(helper_source(paths), "helper");
    const auto run = run_doctor();
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    const json report = saved_report(run);
    EXPECT_EQ(check_of(report, "telegram"),
              (json{{"key", "telegram"}, {"status", "fail"}, {"message", "有 1 个白名单目标当前不可见"}}));
    EXPECT_EQ(check_of(report, "update_support")["status"], "pass");
}

TEST_F(DoctorCommandTest, UnreachableDisplayFailsTheTrayCheckInsteadOfEndingTheRun) {
    write_targets({{CHAT, "纪录片频道", true}});
    const auto run = testing::run_program(
        installed / "Corvane", {"doctor"},
        {{"DISPLAY", ":31999"}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}});
    ASSERT_EQ(run.exit_code, 2) << run.out << run.err;
    const json report = saved_report(run);
    EXPECT_EQ(check_of(report, "tray_icon")["message"], "Windows 托盘菜单不可用");
    // The online check comes after the tray check, so its pass shows that the run went on.
    EXPECT_EQ(check_of(report, "telegram")["status"], "pass");
}

TEST_F(DoctorCommandTest, MissingTdlibIsAMissingDependency) {
    write_targets({{CHAT, "纪录片频道", true}});
    // The executable still has to start and write its report without the library, so a missing
    // TDLib must show up as a failed check.
    fs::remove(installed / "libtdjson.so");
    const auto run = run_doctor();
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    const json report = saved_report(run);
    EXPECT_EQ(check_of(report, "dependencies"),
              (json{{"key", "dependencies"}, {"status", "fail"}, {"message", "缺少依赖 TDLib"}}));
    // The gateway reports its own missing library as a Telegram failure; it never counts as a pass.
    const json telegram = check_of(report, "telegram");
    // The exact status is left open; what matters is that it is no pass and that the message names
    // TDLib.
    EXPECT_NE(telegram["status"], "pass");
    EXPECT_NE(telegram["message"].get<std::string>().find("TDLib"), std::string::npos) << telegram;
}

}  // namespace
}  // namespace corvane
