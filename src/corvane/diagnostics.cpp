// The self-check's thirteen checks, their masking and the saving of the report.
#include "corvane/diagnostics.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/atomic_file.hpp"
#include "corvane/config.hpp"
#include "corvane/errors.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/installer_update.hpp"
#include "corvane/observability.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/sqlite.hpp"
#include "corvane/storage.hpp"
#include "corvane/worker.hpp"

namespace corvane {

using boost::asio::awaitable;

namespace {

// Runs a fixed sequence of self-checks on an installation and turns each result, including most
// thrown errors, into a pass, warning or fail entry. The run first clears the state of an earlier
// run, then loads the configuration and credentials, because the download folder and Telegram
// checks read what those two store in the object. Messages are masked when an entry is built and
// once more at the end, when the secrets are known. The finished report is saved as a file, and
// the command-line entry point drives the coroutine on its own event loop and prints the totals.
constexpr double BYTES_PER_GIB = 1073741824.0;

#if defined(_WIN32)
// The program name is what gets searched for, while the host name is what the user reads in the
// list of missing parts.
constexpr const char* SCRIPT_HOST_PROGRAM = "powershell.exe";
constexpr const char* SCRIPT_HOST_NAME = "PowerShell";
constexpr const char* UPDATE_EXECUTOR_NAME = "apply-update.ps1";
#else
constexpr const char* SCRIPT_HOST_PROGRAM = "sh";
constexpr const char* SCRIPT_HOST_NAME = "sh";
constexpr const char* UPDATE_EXECUTOR_NAME = "apply-update.sh";
#endif
// A checkout on any other branch, or on none, turns the update check into a warning.
constexpr const char* STABLE_BRANCH = "master";

// 32 lower-case hex digits of a random version-4 UUID.
std::string _random_uuid_hex() {
    // RAND_bytes reports success only with 1, so any other result throws rather than letting the
    // zeroed buffer become an identifier.
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw RuntimeError("无法生成随机数");
    // Keeps the low four bits and forces the high ones to 4, so 0xFF becomes 0x4F and the 13th hex
    // digit is 4, the UUID version.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits to 10, the UUID variant: 0xFF becomes 0xBF, and the 17th hex digit is
    // one of 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        // The high half goes first, so byte 0x4F is written as "4f".
        hex.push_back(DIGITS[b >> 4]);
        hex.push_back(DIGITS[b & 0x0F]);
    }
    return hex;
}

// A path that is a bare root or ends in a separator has an empty filename; the whole path is used
// then, so a note still names its folder.
std::string _folder_name(const fs::path& folder) {
    const fs::path name = folder.filename();
    return path_to_utf8(name.empty() ? folder : name);
}

// The separator depends on whether text has been collected, not on the position, so empty parts at
// the front leave no stray separator.
std::string _join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

std::string _two_decimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Splits the leading dotted number of a version into integers: "3.12.4" gives 3, 12, 4. Text that
// doesn't start with a digit or a dot gives an empty list, which compares like version 0.
std::vector<long> _version_numbers(std::string_view text) {
    std::vector<long> numbers;
    // -1 means that no digit is pending, which keeps a real 0 apart from an absent number; "2..5"
    // gives 2, 5 and no zero in between.
    long current = -1;
    for (const char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // For "36" the first digit turns -1 into 3, and the second makes 3 * 10 + 6 = 36.
            current = (current < 0 ? 0 : current * 10) + (c - '0');
        } else {
            if (current >= 0) numbers.push_back(current);
            current = -1;
            if (c != '.') break;  // "2.36-ubuntu" compares as 2.36
        }
    }
    // Stores the last number when the text ends in a digit. After a break current is -1, so
    // nothing is stored twice.
    if (current >= 0) numbers.push_back(current);
    return numbers;
}

// Compares numerically, part by part: 2.9 is less than 2.10, which a plain text comparison would
// get the wrong way round.
bool _version_less(std::string_view version, std::string_view minimum) {
    std::vector<long> a = _version_numbers(version);
    std::vector<long> b = _version_numbers(minimum);
    const std::size_t n = std::max(a.size(), b.size());
    // Padding with zeros makes 2.36 equal to 2.36.0; without it the shorter list would count as
    // less.
    a.resize(n, 0);
    b.resize(n, 0);
    return a < b;
}

// Passing both ends to std::equal makes a difference in length a mismatch, so "o" doesn't match
// "ok".
bool _equals_ignoring_case(std::string_view text, std::string_view expected) {
    return std::equal(text.begin(), text.end(), expected.begin(), expected.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Strings come back without JSON quotes, other values as compact JSON, such as 5 or null. Invalid
// UTF-8 inside a dumped value is replaced, because the default handler would throw.
std::string _json_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Separates a cancelled operation, which has to travel on to the caller, from network errors that
// become a check result.
bool _is_cancellation(const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
}

}  // namespace

// Fills the empty option functions with the production ones, so the checks call them without
// testing. The edition stays unset until the update check resolves it, and the login callback and
// toolkit probes may stay empty because their checks test for that.
Doctor::Doctor(ProjectPaths paths, GatewayFactory gateway_factory, std::function<bool()> login_active,
               DoctorProbes probes, DoctorOptions options)
    : paths_(std::move(paths)),
      gateway_factory_(std::move(gateway_factory)),
      login_active_(std::move(login_active)),
      probes_(std::move(probes)),
      options_(std::move(options)) {
    if (!options_.utc_clock) options_.utc_clock = utc_now;
    if (!options_.free_space) options_.free_space = platform::free_space_bytes;
    if (!options_.runtime_version) options_.runtime_version = platform::runtime_version;
    if (!options_.find_program) options_.find_program = platform::find_program;
}

Instant Doctor::_now() const {
    return options_.utc_clock();
}

// Builds the filter from the secrets held at the moment of the call, so the same text can come out
// differently before and after the credentials are loaded.
std::string Doctor::_redact(std::string_view text) const {
    return SecretRedactionFilter(_secrets).redact(text);
}

// Rethrows the stored exception to reach its type and text, so the pointer must not be null.
// Something not derived from std::exception gets a fixed text.
std::string Doctor::_format_error(const std::exception_ptr& error) const {
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
        if (message.empty()) {
            // typeid on the reference gives the dynamic type; the namespace is then cut off, so
            // corvane::KeyError is shown as KeyError.
            message = boost::core::demangle(typeid(e).name());
            if (const auto colon = message.rfind("::"); colon != std::string::npos)
                message.erase(0, colon + 2);
        }
    } catch (...) {
        message = "未知错误";
    }
    return _redact(message);
}

// The checks build their entries here, so masking needs no thought in each of them.
DiagnosticCheck Doctor::_check(std::string_view key, std::string_view status,
                               std::string_view message) const {
    return {std::string(key), std::string(status), _redact(message)};
}

// Lets a synchronous check simply throw when it can't finish: the exception becomes a failed entry
// under the same key, and the run goes on with the next check.
DiagnosticCheck Doctor::_guarded(std::string_view key, const std::function<DiagnosticCheck()>& check) const {
    try {
        return check();
    } catch (...) {
        return _check(key, STATUS_FAIL, _format_error(std::current_exception()));
    }
}

awaitable<DiagnosticReport> Doctor::run() {
    // A Doctor can be run again; without this reset, a configuration that no longer loads would
    // leave the earlier one in use by the later checks.
    _secrets.clear();
    config_.reset();
    credentials_.reset();
    std::vector<DiagnosticCheck> checks;
    checks.push_back(_guarded("project_paths", [this] { return _check_project_paths(); }));
    checks.push_back(_guarded("runtime", [this] { return _check_runtime(); }));
    checks.push_back(_guarded("dependencies", [this] { return _check_dependencies(); }));
    checks.push_back(_guarded("qr_code", [this] { return _check_qr_code(); }));
    checks.push_back(_guarded("tray_icon", [this] { return _check_tray_icon(); }));
    checks.push_back(_guarded("update_support", [this] { return _check_update_support(); }));
    checks.push_back(_guarded("login_task", [this] { return _check_login_task(); }));
    // This and the credentials check catch their own exceptions and fill config_ and credentials_,
    // so they must stay ahead of the download folder and Telegram checks.
    checks.push_back(_check_config());
    checks.push_back(_check_credentials());
    checks.push_back(_guarded("download_root", [this] { return _check_download_root(); }));
    checks.push_back(_guarded("database", [this] { return _check_database(); }));
    checks.push_back(_guarded("heartbeat", [this] { return _check_heartbeat(); }));
    // Awaited directly, because _guarded takes a plain function and couldn't catch what is thrown
    // while the coroutine is suspended and resumed.
    checks.push_back(co_await _check_telegram());
    // Secrets became known only with the credentials; earlier messages may still hold them.
    for (auto& check : checks) check.message = _redact(check.message);
    co_return DiagnosticReport{_now(), std::move(checks)};
}

// Tests the root and each writable folder by creating a small file in it. Problems are collected
// instead of ending the loop, so one report names all the folders that failed.
DiagnosticCheck Doctor::_check_project_paths() const {
    std::vector<fs::path> folders{paths_.root};
    for (const auto& folder : paths_.writable_directories()) folders.push_back(folder);
    std::vector<std::string> notes;
    for (const auto& folder : folders) {
        const std::string name = _folder_name(folder);
        fs::path probe;
        try {
            // The containment check comes before create_directories, so a path it rejects is never
            // created.
            const fs::path resolved = paths_.assert_within_root(folder);
            fs::create_directories(resolved);
            // Process id plus random digits keep the name apart from files of a parallel run or
            // leftovers of an earlier one.
            probe = resolved / (".doctor-write-test-" + std::to_string(platform::current_pid()) + "-" +
                                _random_uuid_hex());
            platform::write_new_file(probe, "ok");
        } catch (...) {
            notes.push_back(name + ": " + _format_error(std::current_exception()));
            continue;
        }
        // A probe that someone else already removed is no failure of ours.
        std::error_code error;
        fs::remove(probe, error);
        if (error) notes.push_back(name + " 清理失败：" + _redact(error.message()));
    }
    if (!notes.empty())
        return _check("project_paths", STATUS_FAIL, "项目路径检查失败：" + _join(notes, "；"));
    return _check("project_paths", STATUS_PASS, "项目运行目录均位于项目内且可写");
}

DiagnosticCheck Doctor::_check_runtime() const {
    const platform::RuntimeVersion runtime = options_.runtime_version();
    const std::string named = runtime.name + " " + runtime.version;
    // Only a version strictly below the minimum fails; an equal one passes.
    if (_version_less(runtime.version, runtime.minimum)) {
        return _check("runtime", STATUS_FAIL, "运行环境 " + named + " 低于最低支持版本 " + runtime.minimum);
    }
    return _check("runtime", STATUS_PASS, "运行环境 " + named);
}

DiagnosticCheck Doctor::_check_dependencies() const {
    std::vector<std::string> entries;
    for (const auto& dependency : probes_.dependencies) {
        // An entry without a version function counts as missing, just like one whose function
        // finds nothing. The first missing component ends the check, so later ones are not listed.
        const std::optional<std::string> version =
            dependency.version ? dependency.version() : std::optional<std::string>();
        if (!version) return _check("dependencies", STATUS_FAIL, "缺少依赖 " + dependency.name);
        entries.push_back(dependency.name + " " + *version);
    }
    return _check("dependencies", STATUS_PASS, _join(entries, "，"));
}

DiagnosticCheck Doctor::_check_qr_code() const {
    // The exception becomes a failed entry through _guarded, so a caller that supplies no toolkit
    // gets a failure here, not a skipped check.
    if (!probes_.qr_matrix) throw RuntimeError("二维码组件未接入");
    const std::vector<std::vector<bool>> matrix = probes_.qr_matrix(QR_PROBE_PAYLOAD);
    // The emptiness test must come first because front() needs an element. A QR matrix is square,
    // so the number of rows must equal the length of the first row.
    if (matrix.empty() || matrix.size() != matrix.front().size()) {
        return _check("qr_code", STATUS_FAIL, "二维码矩阵生成失败");
    }
    return _check("qr_code", STATUS_PASS, "二维码组件可用且无需图片文件");
}

DiagnosticCheck Doctor::_check_tray_icon() const {
    // Both probes are required before either is called; a missing one ends up as a failed entry
    // through _guarded.
    if (!probes_.status_icon || !probes_.tray) throw RuntimeError("托盘组件未接入");
    const StatusIconProbe icon = probes_.status_icon();
    if (!icon.rgba || icon.width != 64 || icon.height != 64) {
        return _check("tray_icon", STATUS_FAIL, "托盘图标内存绘制失败");
    }
    const TrayAbilities tray = probes_.tray();
    if (!tray.menu) return _check("tray_icon", STATUS_FAIL, "Windows 托盘菜单不可用");
    if (!tray.default_action) return _check("tray_icon", STATUS_FAIL, "Windows 托盘默认动作不可用");
    return _check("tray_icon", STATUS_PASS, "Windows 托盘图标、菜单和默认动作可用");
}

DiagnosticCheck Doctor::_check_update_support() const {
    // An edition given in the options wins; otherwise it is derived from the location of the
    // running executable.
    const Edition edition =
        options_.edition ? *options_.edition : locate_program(platform::executable_path()).edition;
    // The installed edition returns from this branch, so the absence of Git or a script host never
    // counts against it.
    if (edition == Edition::INSTALLED) {
        std::error_code error;
        if (!fs::is_regular_file(helper_source(paths_), error)) {
            return _check("update_support", STATUS_WARNING, "缺少安装包更新助手，请从官网覆盖安装");
        }
        return _check("update_support", STATUS_PASS,
                      "安装版可在更新页检查、下载并校验升级包，无需 Git 或单独安装的运行环境");
    }

    const std::optional<fs::path> git = options_.find_program("git");
    // Gathers everything that is absent before reporting, so the user sees the full list at once.
    std::vector<std::string> missing;
    if (!git) missing.emplace_back("Git");
    if (!options_.find_program(SCRIPT_HOST_PROGRAM)) missing.emplace_back(SCRIPT_HOST_NAME);
    std::error_code error;
    if (!fs::is_regular_file(paths_.root / "scripts" / UPDATE_EXECUTOR_NAME, error)) {
        missing.emplace_back(UPDATE_EXECUTOR_NAME);
    }
    if (!missing.empty()) {
        return _check("update_support", STATUS_WARNING, "在线更新不可用：" + _join(missing, "、"));
    }
    // The exit status does not matter: a detached head simply prints nothing.
    const platform::ProgramOutput shown =
        platform::run_for_output(*git, {"-C", path_to_utf8(paths_.root), "branch", "--show-current"});
    const std::string branch(trim_blank(shown.output));
    const std::string message = std::string("手动更新组件可用，版本 ") + CORVANE_VERSION + "，分支 " +
                                (branch.empty() ? "-" : branch);
    // A detached head gives an empty branch, shown as "-", and so a warning, although the update
    // parts themselves are present.
    return _check("update_support", branch == STABLE_BRANCH ? STATUS_PASS : STATUS_WARNING, message);
}

DiagnosticCheck Doctor::_check_login_task() const {
    // Without a callback the check passes; the command-line run is such a case, as it supplies
    // none.
    if (login_active_ && login_active_()) {
        return _check("login_task", STATUS_WARNING, "图形界面存在进行中的登录任务");
    }
    return _check("login_task", STATUS_PASS, "没有未清理的登录任务");
}

// Only the four exception kinds caught here become a failed entry; others leave run, because this
// check isn't wrapped in _guarded.
DiagnosticCheck Doctor::_check_config() {
    try {
        AppConfig config = ConfigStore(paths_).load_config();
        config.require_targets();
        // Stored only after the targets have been accepted, so a filled config_ tells later checks
        // that the configuration is usable.
        config_ = std::move(config);
    } catch (const ValidationError&) {
        return _check("config", STATUS_FAIL, _format_error(std::current_exception()));
    } catch (const KeyError&) {
        return _check("config", STATUS_FAIL, _format_error(std::current_exception()));
    } catch (const TypeError&) {
        return _check("config", STATUS_FAIL, _format_error(std::current_exception()));
    } catch (const std::system_error&) {
        return _check("config", STATUS_FAIL, _format_error(std::current_exception()));
    }
    return _check("config", STATUS_PASS,
                  "配置有效，已选择 " + std::to_string(config_->groups.size()) + " 个群组/频道");
}

DiagnosticCheck Doctor::_check_credentials() {
    try {
        Credentials credentials = ConfigStore(paths_).load_credentials();
        credentials.validate();
        // Stored only after validation; the Telegram check relies on this and goes online only
        // when a value is present.
        credentials_ = std::move(credentials);
    } catch (const ValidationError&) {
        return _check("credentials", STATUS_FAIL, _format_error(std::current_exception()));
    } catch (const KeyError&) {
        return _check("credentials", STATUS_FAIL, _format_error(std::current_exception()));
    } catch (const TypeError&) {
        return _check("credentials", STATUS_FAIL, _format_error(std::current_exception()));
    } catch (const std::system_error&) {
        return _check("credentials", STATUS_FAIL, _format_error(std::current_exception()));
    }
    // From here on, messages are masked with these values; entries built earlier are masked again
    // at the end of run.
    _secrets = {credentials_->api_hash, credentials_->phone};
    // Empty values are dropped, since an empty text marks nothing that could be masked.
    std::erase_if(_secrets, [](const std::string& secret) { return secret.empty(); });
    return _check("credentials", STATUS_PASS, "账号凭据格式有效");
}

DiagnosticCheck Doctor::_check_download_root() const {
    if (!config_) return _check("download_root", STATUS_FAIL, "配置无效，未检查下载目录");
    // Resolved outside the try block, so the warning below can name the folder even when opening
    // it fails.
    const std::string root = path_to_utf8(effective_download_root(paths_, *config_));
    fs::path folder;
    std::uint64_t free = 0;
    try {
        folder = require_writable_download_root(paths_, root);
        free = options_.free_space(folder);
    } catch (const std::system_error& error) {
        // A drive that is not there (unplugged, unmounted) is a passing state, not a broken setup.
        const std::error_code code = error.code();
        // Comparing with std::errc conditions also matches the equivalent platform codes. Other
        // errors, such as denied access, are rethrown and become a failure through _guarded.
        if (code != std::errc::no_such_file_or_directory && code != std::errc::no_such_device &&
            code != std::errc::no_such_device_or_address) {
            throw;
        }
        return _check("download_root", STATUS_WARNING,
                      "下载盘暂不可用：" + root + "（" + _format_error(std::current_exception()) + "）");
    }
    // Free space exactly equal to the reserve is still enough.
    const bool enough = free >= static_cast<std::uint64_t>(SAFETY_FREE_BYTES);
    return _check("download_root", enough ? STATUS_PASS : STATUS_FAIL,
                  "下载目录 " + path_to_utf8(folder) + "，可用空间 " +
                      _two_decimals(static_cast<double>(free) / BYTES_PER_GIB) + " GiB");
}

DiagnosticCheck Doctor::_check_database() const {
    std::error_code error;
    // A missing database is only a warning, and the early return keeps the check from opening a
    // file that isn't there.
    if (!fs::exists(paths_.database, error)) return _check("database", STATUS_WARNING, "状态数据库尚未创建");
    Database database(paths_.database, OpenMode::READ_ONLY);
    Statement statement = database.prepare("PRAGMA quick_check");
    // quick_check yields a single row "ok" for a sound database and otherwise one row per problem,
    // of which the first is shown. No row at all gives an empty text and so a failure.
    const std::string result = statement.step() ? statement.column_text(0) : std::string();
    if (!_equals_ignoring_case(result, "ok"))
        return _check("database", STATUS_FAIL, "SQLite 检查结果：" + result);
    return _check("database", STATUS_PASS, "SQLite quick_check 通过");
}

DiagnosticCheck Doctor::_check_heartbeat() const {
    const bool stop_requested = fs::exists(paths_.assert_within_root(paths_.stop_flag));
    const nlohmann::json snapshot = HeartbeatWriter(paths_.heartbeat).read();
    // Covers null as well as an empty object, and comes before any member is looked up.
    if (snapshot.empty()) {
        return _check("heartbeat", STATUS_WARNING,
                      std::string("后台心跳尚未创建") + (stop_requested ? "，项目内存在停止请求" : ""));
    }
    const auto found = snapshot.find("status");
    const std::string status = found == snapshot.end() ? "unknown" : _json_text(*found);
    const std::string stop_note = stop_requested ? "；项目内存在停止请求" : "";

    // A running state is judged by age first, then by the stop flag. Error and login or
    // configuration states always warn, and other states warn only with a pending stop request.
    // "stopped" passes even with the flag, since the request has been met.
    if (status == "running") {
        const auto updated = snapshot.find("updated_at");
        if (updated == snapshot.end() || !updated->is_string()) {
            // Becomes a failed entry through _guarded: a running state without a readable time
            // can't be judged by age.
            throw TypeError("心跳中的 updated_at 必须是时间文本");
        }
        const Instant updated_at = parse_utc_text(updated->get<std::string>());
        const double age = std::chrono::duration<double>(_now() - updated_at).count();
        // Exactly 15 seconds still counts as alive, and so does a time slightly in the future,
        // which gives a negative age.
        if (age > HEARTBEAT_STALE_SECONDS) {
            // Whole seconds, halves to even.
            const long long shown = std::llrint(age);
            return _check("heartbeat", STATUS_WARNING,
                          "后台心跳已停止更新 " + std::to_string(shown) + " 秒" + stop_note);
        }
        if (stop_requested) {
            return _check("heartbeat", STATUS_WARNING, "后台仍报告运行，但项目内已存在停止请求");
        }
    } else if (status == "error" || status == "needs_login" || status == "needs_config") {
        return _check("heartbeat", STATUS_WARNING, "后台状态：" + status + stop_note);
    } else if (status != "stopped" && stop_requested) {
        return _check("heartbeat", STATUS_WARNING, "后台状态：" + status + stop_note);
    }
    return _check("heartbeat", STATUS_PASS, "后台状态：" + status);
}

// Connects, checks the login and looks for each configured target among the visible chats. The
// outcome is kept in either result or failure, so the disconnect can run before the entry is
// returned.
awaitable<DiagnosticCheck> Doctor::_check_telegram() const {
    if (!config_ || !credentials_) {
        co_return _check("telegram", STATUS_FAIL, "配置或账号凭据无效，未执行在线检查");
    }
    // Declared outside the try block because co_await isn't allowed in a catch handler; the
    // disconnect therefore has to follow the block and needs the gateway there.
    std::unique_ptr<TelegramGateway> gateway;
    std::optional<DiagnosticCheck> result;
    std::exception_ptr failure;
    try {
        gateway = gateway_factory_(paths_, *credentials_);
        co_await gateway->connect();
        // The awaited value goes into a local: GCC 12 miscompiles co_await inside a condition.
        const bool authorized = co_await gateway->is_authorized();
        if (!authorized) {
            result = _check("telegram", STATUS_FAIL, "Telegram 会话需要重新登录");
        } else {
            const std::vector<GroupTarget> visible = co_await gateway->list_groups();
            const auto missing =
                std::count_if(config_->groups.begin(), config_->groups.end(), [&](const auto& target) {
                    return std::none_of(visible.begin(), visible.end(), [&](const GroupTarget& group) {
                        return group.chat_id == target.chat_id;
                    });
                });
            if (missing > 0) {
                result = _check("telegram", STATUS_FAIL,
                                "有 " + std::to_string(missing) + " 个白名单目标当前不可见");
            } else {
                result = _check(
                    "telegram", STATUS_PASS,
                    "Telegram 在线检查通过，" + std::to_string(config_->groups.size()) + " 个白名单目标可见");
            }
        }
    } catch (const boost::system::system_error& error) {
        // A cancellation must reach the awaiting caller and not be reported as a Telegram problem.
        if (_is_cancellation(error)) throw;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Null when the factory itself threw, in which case there is nothing to disconnect.
    if (gateway) {
        try {
            co_await gateway->disconnect();
        } catch (const boost::system::system_error& error) {
            if (_is_cancellation(error)) throw;
        } catch (...) {
            // The verdict is already made; a failing disconnect adds nothing to it.
        }
    }
    // Past this point failure is set, because the try block above ends with either a result or a
    // stored exception.
    if (result) co_return *result;

    const std::string text = _format_error(failure);
    std::string_view status = STATUS_FAIL;
    try {
        // Rethrown only to sort by type. Handlers are tried from top to bottom; conditions that
        // may pass, such as timeouts and connection errors, give a warning, while a required login
        // or an unknown error gives a failure.
        std::rethrow_exception(failure);
    } catch (const AuthenticationRequiredError&) {
        status = STATUS_FAIL;
    } catch (const TransientTelegramError&) {
        status = STATUS_WARNING;
    } catch (const TimeoutError&) {
        status = STATUS_WARNING;
    } catch (const std::system_error&) {
        status = STATUS_WARNING;  // connection and other operating-system errors
    } catch (const boost::system::system_error&) {
        status = STATUS_WARNING;
    } catch (...) {
        status = STATUS_FAIL;
    }
    co_return _check("telegram", status, text);
}

fs::path Doctor::save(const DiagnosticReport& report) const {
    const fs::path folder = paths_.assert_within_root(paths_.logs / "diagnostics");
    // Does nothing when the folder is already there; the first report on a machine needs it
    // created.
    fs::create_directories(folder);
    // The name comes from the report's own time, not from the clock at saving, so file name and
    // content agree.
    const fs::path target = folder / report_file_name(report.generated_at);
    write_atomically(target, render_report(report), ".tmp");
    return target;
}

int run_doctor_command(const ProjectPaths& paths, GatewayFactory gateway_factory, DoctorProbes probes,
                       std::ostream& out) {
    // The empty login callback makes the login check pass, as no graphical interface is involved
    // here.
    Doctor doctor(paths, std::move(gateway_factory), {}, std::move(probes));
    boost::asio::io_context loop;
    auto future = boost::asio::co_spawn(loop, doctor.run(), boost::asio::use_future);
    // Must come before future.get(): the coroutine advances only while this thread runs the loop,
    // so waiting first would block forever.
    loop.run();
    // Rethrows whatever escaped from run, so in that case nothing is saved or printed.
    const DiagnosticReport report = future.get();
    // Saved before anything is printed, so the path shown belongs to a file that has been written.
    const fs::path saved = doctor.save(report);
    const DiagnosticCounts counts = report.counts();
    out << "自检完成：通过 " << counts.pass << "，警告 " << counts.warning << "，失败 " << counts.fail << "\n"
        << "报告：" << path_to_utf8(saved) << "\n";
    out.flush();
    return report.exit_code();
}

}  // namespace corvane
