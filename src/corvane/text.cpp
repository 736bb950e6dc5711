// Unicode helpers on UTF-8 text, through ICU's character properties.
#include "corvane/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvane {

std::u32string to_code_points(std::string_view text) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound and the loop
    // does not reallocate.
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        // U8_NEXT gives a negative value for a malformed sequence but still moves i forward, so
        // the loop ends on bad input too.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string to_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (const char32_t c : code_points) {
        char buffer[U8_MAX_LENGTH];
        std::int32_t n = 0;
        UBool error = false;
        U8_APPEND(buffer, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
        // Surrogates and values above U+10FFFF have no UTF-8 form; each becomes an encoded U+FFFD
        // instead of failing the whole text.
        if (error) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return out;
}

std::size_t code_point_length(std::string_view text) {
    // Counts after decoding, so each replaced malformed sequence adds one.
    return to_code_points(text).size();
}

bool is_space(char32_t c) {
    return u_isspace(static_cast<UChar32>(c)) != 0;
}

std::u32string collapse_white_space(std::u32string_view text) {
    std::u32string out;
    bool gap = false;
    for (const char32_t c : text) {
        if (is_space(c)) {
            // White space is only remembered here and written before the next visible character.
            // Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(U' ');
        gap = false;
        out.push_back(c);
    }
    return out;
}

std::u32string trim_white_space(std::u32string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    // For text that is all white space begin has reached end, which gives an empty string.
    return std::u32string(text.substr(begin, end - begin));
}

}  // namespace corvane
