// The sorted, spaced one-line JSON form shared by the heartbeat and other files read by other processes.
#include "corvane/json_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

using nlohmann::json;

void _append_string(std::string& out, const std::string& text) {
    // nlohmann's escaping is the standard one; broken UTF-8 becomes U+FFFD instead of failing the write.
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void _append_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view digits(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += digits;
    // Keeps 100.0 a float for readers: shortest form alone would print "100".
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void _append(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            // The object's map is ordered by std::string's byte order, which is code-point order in UTF-8.
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                _append_string(out, key);
                out += ": ";
                _append(out, item);
            }
            out += '}';
            return;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                _append(out, item);
            }
            out += ']';
            return;
        }
        case json::value_t::string:
            _append_string(out, value.get_ref<const std::string&>());
            return;
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case json::value_t::number_float:
            _append_float(out, value.get<double>());
            return;
        case json::value_t::null:
            out += "null";
            return;
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    throw TypeError("无法写成 JSON 的值");
}

}  // namespace

std::string dump_sorted_json(const nlohmann::json& value) {
    std::string out;
    _append(out, value);
    return out;
}

}  // namespace corvane
