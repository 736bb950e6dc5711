// Rules of a manual search: limits, date ranges, caption normalisation, queue states, selection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr int MAX_SEARCH_CANDIDATES = 500;

// One line of at most 120 code points, white space collapsed and trimmed; absent gives "".
[[nodiscard]] std::string normalize_search_caption(std::optional<std::string_view> value);

}  // namespace corvane
