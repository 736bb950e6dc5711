// Finds a series title in a message caption, conservatively: only when the caption names exactly one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

[[nodiscard]] std::optional<std::string> extract_title(std::optional<std::string_view> caption);

}  // namespace corvane
