// Unicode helpers on UTF-8 text: code points, the white-space class, collapsing white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Code points of UTF-8 text; a malformed sequence becomes U+FFFD.
[[nodiscard]] std::u32string to_code_points(std::string_view text);
[[nodiscard]] std::string to_utf8(std::u32string_view code_points);
[[nodiscard]] std::size_t code_point_length(std::string_view text);

// The 29 white-space code points of the Unicode character database's space classes
// (tab to carriage return, the four information separators, U+0085 and the Z categories).
[[nodiscard]] bool is_space(char32_t c);

// Splits at runs of white space and joins the pieces with single spaces (so both ends are trimmed).
[[nodiscard]] std::u32string collapse_white_space(std::u32string_view text);
[[nodiscard]] std::u32string trim_white_space(std::u32string_view text);

}  // namespace corvane
