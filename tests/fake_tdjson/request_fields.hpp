// Reading request fields the way TDLib's JSON reader does, and constants shared by the instance's parts.
#pragma once

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::fake_td {

using nlohmann::json;

// Reported to the application as the my_id option.
constexpr std::int64_t SELF_USER_ID = 10000;
constexpr auto INBOX_POLL = std::chrono::milliseconds(50);

// Returns a copy, with null for an absent key, so a missing field and an explicit null look the
// same.
inline json _null_or(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json() : *it;
}

// TDLib's JSON reader takes 64-bit integers as numbers or as decimal strings.
inline std::optional<std::int64_t> _as_int(const json& value) {
    // Fractional numbers such as 5.0 are not integers here and give nullopt. A string must be
    // consumed whole: "12" gives 12, while "12x" and " 12" are refused.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::int64_t out = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (error == std::errc() && end == text.data() + text.size()) return out;
    }
    return std::nullopt;
}

// The fallback also covers a value of the wrong type, so an api_id of "abc" reads as 0.
inline std::int64_t _int(const json& object, const char* key, std::int64_t fallback = 0) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    return _as_int(*it).value_or(fallback);
}

inline std::string _text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The cast matters because isdigit is undefined for negative char values.
inline std::string _digits(const std::string& phone) {
    std::string out;
    for (char c : phone)
        if (std::isdigit(static_cast<unsigned char>(c))) out += c;
    return out;
}

}  // namespace corvane::fake_td
