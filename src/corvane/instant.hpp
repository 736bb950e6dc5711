// Instants and their UTC text form, shared by the database, the heartbeat and the report.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvane {

// A point in time in UTC with microsecond resolution.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Current wall-clock time as an Instant.
[[nodiscard]] Instant utc_now();

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00": microseconds only when not zero.
[[nodiscard]] std::string to_utc_text(Instant when);

// Parses ISO 8601 extended text with an offset ("+00:00", "+08:00", "Z") or without one (taken as UTC);
// fractions of up to six digits. Throws ValidationError on malformed text.
[[nodiscard]] Instant parse_utc_text(std::string_view text);

}  // namespace corvane
