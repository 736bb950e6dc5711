// The self-check's report: derived counts and exit code, its JSON form and its file name.
#include <date/date.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "corvane/diagnostics.hpp"

namespace corvane {

// Turns a list of check results into an exit code, a JSON document, a file name and a short
// summary. counts() walks the checks anew on each call and stores nothing; the exit code, the JSON
// and the summary all start from it, so they agree as long as the checks stay unchanged in
// between. A single failure outranks warnings: 5 warnings and 1 failure give exit code 2.
int DiagnosticReport::exit_code() const {
    const DiagnosticCounts tally = counts();
    if (tally.fail > 0) return 2;
    if (tally.warning > 0) return 1;
    return 0;
}

DiagnosticCounts DiagnosticReport::counts() const {
    DiagnosticCounts tally;
    for (const auto& check : checks) {
        // A status that equals none of the three constants adds to no counter, so the counts can
        // sum to less than the number of checks.
        if (check.status == STATUS_PASS)
            ++tally.pass;
        else if (check.status == STATUS_WARNING)
            ++tally.warning;
        else if (check.status == STATUS_FAIL)
            ++tally.fail;
    }
    return tally;
}

nlohmann::ordered_json DiagnosticReport::as_dict() const {
    const DiagnosticCounts tally = counts();
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& check : checks) {
        entries.push_back({{"key", check.key}, {"status", check.status}, {"message", check.message}});
    }
    return {
        {"generated_at", to_utc_text(generated_at)},
        {"exit_code", exit_code()},
        {"counts", {{"pass", tally.pass}, {"warning", tally.warning}, {"fail", tally.fail}}},
        {"checks", std::move(entries)},
    };
}

std::string report_file_name(Instant generated_at) {
    // Formatting needs whole seconds, since %S would otherwise print a decimal fraction. Rounding
    // down keeps the remainder non-negative even before 1970; padded to six digits, a remainder of
    // 42 becomes "000042".
    const auto whole = std::chrono::floor<std::chrono::seconds>(generated_at);
    const auto micros = (generated_at - whole).count();
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%06lld", static_cast<long long>(micros));
    return "doctor-" + date::format("%Y%m%dT%H%M%S", whole) + "-" + fraction + "Z.json";
}

std::string render_report(const DiagnosticReport& report) {
    // Messages may carry bytes of foreign text (paths, library errors) that are not UTF-8; they must not
    // cost the whole report.
    return report.as_dict().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string format_doctor_summary(const DiagnosticReport& report, const fs::path& saved) {
    const DiagnosticCounts tally = report.counts();
    return "通过：" + std::to_string(tally.pass) + "\n警告：" + std::to_string(tally.warning) + "\n失败：" +
           std::to_string(tally.fail) + "\n\n完整报告：" + path_to_utf8(saved);
}

}  // namespace corvane
