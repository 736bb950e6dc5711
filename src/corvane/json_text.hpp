// One-line JSON text with sorted keys, ", " and ": " separators and non-ASCII characters kept as they are.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

// Keys sorted by code point at every level; floats in their shortest round-trip form, always with a
// fraction or exponent; non-finite floats as null so the text stays readable JSON. No trailing line feed.
[[nodiscard]] std::string dump_sorted_json(const nlohmann::json& value);

}  // namespace corvane
