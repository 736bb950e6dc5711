// The self-check: thirteen checks of an installation from the inside, reported as pass, warning or fail
// and saved as a JSON file under logs/diagnostics.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane/cli.hpp"
#include "corvane/gateway/contract.hpp"
#include "corvane/instant.hpp"
#include "corvane/models.hpp"
#include "corvane/paths.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane {

inline constexpr const char* STATUS_PASS = "pass";
inline constexpr const char* STATUS_WARNING = "warning";
inline constexpr const char* STATUS_FAIL = "fail";

// A running heartbeat older than this many seconds means the service stopped writing it.
inline constexpr double HEARTBEAT_STALE_SECONDS = 15.0;
// The QR probe: shaped like a Telegram login link, with a dummy token of twelve characters.
inline constexpr std::string_view QR_PROBE_PAYLOAD = "tg://login?token=doctor-probe";

struct DiagnosticCheck {
    std::string key;
    std::string status;
    std::string message;

    bool operator==(const DiagnosticCheck&) const = default;
};

struct DiagnosticCounts {
    int pass = 0;
    int warning = 0;
    int fail = 0;

    bool operator==(const DiagnosticCounts&) const = default;
};

struct DiagnosticReport {
    Instant generated_at{};
    std::vector<DiagnosticCheck> checks;

    bool operator==(const DiagnosticReport&) const = default;

    // 2 when any check failed, else 1 when any warned, else 0.
    [[nodiscard]] int exit_code() const;
    [[nodiscard]] DiagnosticCounts counts() const;
    // {generated_at, exit_code, counts, checks}, members in this order.
    [[nodiscard]] nlohmann::ordered_json as_dict() const;
};

// "doctor-%Y%m%dT%H%M%S-%fZ.json" of the instant in UTC.
[[nodiscard]] std::string report_file_name(Instant generated_at);
// The report file's exact content: two-space indentation, non-ASCII as itself, one line feed at the end.
[[nodiscard]] std::string render_report(const DiagnosticReport& report);

// The configurator's summary box: the three counts, an empty line and the saved report's path.
[[nodiscard]] std::string format_doctor_summary(const DiagnosticReport& report, const fs::path& saved);

// One runtime component and how to read its version; absent when the component cannot be found.
struct DependencyProbe {
    std::string name;
    std::function<std::optional<std::string>()> version;
};

struct StatusIconProbe {
    int width = 0;
    int height = 0;
    bool rgba = false;
};

struct TrayAbilities {
    bool menu = false;
    bool default_action = false;
};

// What the self-check asks of the configurator's toolkit, handed in so the engine never sees a widget.
struct DoctorProbes {
    // The QR module matrix of a payload.
    std::function<std::vector<std::vector<bool>>(std::string_view)> qr_matrix;
    // Draws the running status icon and describes the image.
    std::function<StatusIconProbe()> status_icon;
    // What the tray facility offers on this machine.
    std::function<TrayAbilities()> tray;
    // Runtime components in the order they are reported.
    std::vector<DependencyProbe> dependencies;
};

// TDLib (its version from the library that the gateway would load), OpenSSL and the tz database.
[[nodiscard]] std::vector<DependencyProbe> engine_dependency_probes(const ProjectPaths& paths);
// TDLib's version, found among `candidates` (the first that exists); absent when none exists.
[[nodiscard]] DependencyProbe tdlib_dependency_probe(std::vector<fs::path> candidates);

// Collaborators of a Doctor; an empty member takes the production one.
struct DoctorOptions {
    std::function<Instant()> utc_clock;
    std::function<std::uint64_t(const fs::path&)> free_space;
    // Which edition this is; absent: from the running executable.
    std::optional<Edition> edition;
    std::function<platform::RuntimeVersion()> runtime_version;
    std::function<std::optional<fs::path>(std::string_view)> find_program;
};

class Doctor {
public:
    Doctor(ProjectPaths paths, GatewayFactory gateway_factory, std::function<bool()> login_active = {},
           DoctorProbes probes = {}, DoctorOptions options = {});

    // Runs the thirteen checks in order; a failed check never fails the run.
    [[nodiscard]] boost::asio::awaitable<DiagnosticReport> run();

    // Writes the report to logs/diagnostics atomically and returns the file's path.
    fs::path save(const DiagnosticReport& report) const;

    // Each text to mask replaced by "***", longest first.
    [[nodiscard]] std::string _redact(std::string_view text) const;
    // The error's message, or its kind's name when the message is empty; masked.
    [[nodiscard]] std::string _format_error(const std::exception_ptr& error) const;

private:
    DiagnosticCheck _guarded(std::string_view key, const std::function<DiagnosticCheck()>& check) const;
    DiagnosticCheck _check(std::string_view key, std::string_view status, std::string_view message) const;

    DiagnosticCheck _check_project_paths() const;
    DiagnosticCheck _check_runtime() const;
    DiagnosticCheck _check_dependencies() const;
    DiagnosticCheck _check_qr_code() const;
    DiagnosticCheck _check_tray_icon() const;
    DiagnosticCheck _check_update_support() const;
    DiagnosticCheck _check_login_task() const;
    DiagnosticCheck _check_config();
    DiagnosticCheck _check_credentials();
    DiagnosticCheck _check_download_root() const;
    DiagnosticCheck _check_database() const;
    DiagnosticCheck _check_heartbeat() const;
    boost::asio::awaitable<DiagnosticCheck> _check_telegram() const;

    [[nodiscard]] Instant _now() const;

    ProjectPaths paths_;
    GatewayFactory gateway_factory_;
    std::function<bool()> login_active_;
    DoctorProbes probes_;
    DoctorOptions options_;
    std::vector<std::string> _secrets;
    std::optional<AppConfig> config_;
    std::optional<Credentials> credentials_;
};

// The doctor command: runs the self-check on a new event loop, saves the report, prints
// "自检完成：通过 {pass}，警告 {warning}，失败 {fail}" and "报告：{path}" to `out`, returns the exit code.
[[nodiscard]] int run_doctor_command(const ProjectPaths& paths, GatewayFactory gateway_factory,
                                     DoctorProbes probes, std::ostream& out);

}  // namespace corvane
