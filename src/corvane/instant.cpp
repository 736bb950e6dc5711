// UTC text form of instants: one formatter and one parser for every file the program writes.
#include "corvane/instant.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>

#include <date/date.h>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

// Turns microsecond instants into UTC text and back, and reads the system clock as such an
// instant. The parser walks its text once with a single position: _digits and _expect check the
// characters there and then move past them, so the calls must follow the layout of the text. A
// mismatch ends in _bad, whose ValidationError quotes the whole input.
[[noreturn]] void _bad(std::string_view text) {
    throw ValidationError("无效的时间文本: " + std::string(text));
}

// The position moves only after all count characters have proved to be ASCII digits; whole serves
// just the error text.
int _digits(std::string_view text, std::size_t& pos, std::size_t count, std::string_view whole) {
    if (pos + count > text.size()) _bad(whole);
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') _bad(whole);
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

void _expect(std::string_view text, std::size_t& pos, char c, std::string_view whole) {
    if (pos >= text.size() || text[pos] != c) _bad(whole);
    ++pos;
}

}  // namespace

Instant utc_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string to_utc_text(Instant when) {
    // Flooring keeps the remainder between 0 and 999999 before 1970 too: a quarter second before
    // the epoch becomes second -1 plus 750000, printed as 23:59:59.750000.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto micros = (when - seconds).count();
    std::string text = date::format("%Y-%m-%dT%H:%M:%S", seconds);
    if (micros != 0) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
        text += buffer;
    }
    text += "+00:00";
    return text;
}

Instant parse_utc_text(std::string_view text) {
    std::size_t pos = 0;
    const int year = _digits(text, pos, 4, text);
    _expect(text, pos, '-', text);
    const int month = _digits(text, pos, 2, text);
    _expect(text, pos, '-', text);
    const int day = _digits(text, pos, 2, text);
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) _bad(text);
    ++pos;
    const int hour = _digits(text, pos, 2, text);
    _expect(text, pos, ':', text);
    const int minute = _digits(text, pos, 2, text);
    _expect(text, pos, ':', text);
    const int second = _digits(text, pos, 2, text);
    std::int64_t micros = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            // Digits after the sixth are read but dropped, so .1234567 gives 123456 without
            // rounding.
            if (count < 6) micros = micros * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) _bad(text);
        // Scales a short fraction to microseconds: .5 leaves 5 after one digit, and five more tens
        // make 500000.
        for (int i = count; i < 6; ++i) micros *= 10;
    }
    int offset_minutes = 0;
    if (pos < text.size()) {
        if (text[pos] == 'Z') {
            ++pos;
        } else if (text[pos] == '+' || text[pos] == '-') {
            const int sign = text[pos] == '-' ? -1 : 1;
            ++pos;
            const int oh = _digits(text, pos, 2, text);
            _expect(text, pos, ':', text);
            const int om = _digits(text, pos, 2, text);
            offset_minutes = sign * (oh * 60 + om);
        } else {
            _bad(text);
        }
    }
    if (pos != text.size()) _bad(text);
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // The calendar check knows month lengths, so 30 February fails here; a leap second written as
    // 60 is refused as well.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) _bad(text);
    const auto local = date::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                       std::chrono::seconds{second} + std::chrono::microseconds{micros};
    // A positive offset means local time is ahead of UTC, hence the subtraction: 08:00 at +08:00
    // loses 480 minutes and becomes 00:00.
    return Instant{local - std::chrono::minutes{offset_minutes}};
}

}  // namespace corvane
