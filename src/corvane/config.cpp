// Reading, validating and writing config.toml and credentials.toml.
#include "corvane/config.hpp"

#include <charconv>
#include <cmath>
#include <sstream>

#include <toml++/toml.h>

#include "corvane/atomic_file.hpp"
#include "corvane/errors.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/storage.hpp"

namespace corvane {
namespace {

// Converts the configuration and the credentials between TOML text and structs, and reports later
// changes of the configuration. Loading goes from raw bytes through the TOML parser to checks of
// the single keys, some strict about the type and others, such as chat_id, converting what they
// can. Saving builds the text by hand and passes it to the atomic writer. The reloader runs the
// same parser and keeps the last bytes seen, the last configuration that loaded and the last error
// between calls.
constexpr std::string_view TEMP_SUFFIX = ".tmp";

// Translates the library's parse error into ValidationError, with the position in the text, so
// that callers handle bad syntax like any other broken rule.
toml::table _parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        const auto& where = error.source().begin;
        std::ostringstream message;
        message << error.description() << " (at line " << where.line << ", column " << where.column << ")";
        throw ValidationError(message.str());
    }
}

[[noreturn]] void _not_an_integer(std::string_view key) {
    throw ValidationError(std::string(key) + " 必须是整数");
}

// An integer unchanged, a finite float truncated toward zero, a boolean as 0 or 1, a decimal string.
std::int64_t _to_integer(const toml::node& node, std::string_view key) {
    if (const auto* value = node.as_integer()) return value->get();
    if (const auto* value = node.as_boolean()) return value->get() ? 1 : 0;
    if (const auto* value = node.as_floating_point()) {
        // 12.9 becomes 12 and -12.9 becomes -12. NaN and the infinities come through trunc
        // unchanged, so the isfinite test still catches them.
        const double truncated = std::trunc(value->get());
        // 2^63 is exact as a double; anything at or beyond it does not fit.
        if (!std::isfinite(truncated) || truncated < -9223372036854775808.0 ||
            truncated >= 9223372036854775808.0) {
            _not_an_integer(key);
        }
        // Converting a double outside the 64-bit range is undefined behaviour, so this cast relies
        // on the check above.
        return static_cast<std::int64_t>(truncated);
    }
    if (const auto* value = node.as_string()) {
        std::string_view digits = trim_blank(value->get());
        // from_chars takes a leading minus only; a plus is allowed once, before the digits.
        if (digits.starts_with('+')) {
            digits.remove_prefix(1);
            // Without this test "+-5" would lose its plus and be read as -5.
            if (digits.starts_with('-')) _not_an_integer(key);
        }
        std::int64_t result = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        // from_chars stops at the first character that is not a digit, so "12a" gives 12 with
        // `end` on the "a"; the second test refuses it. Empty text and numbers beyond 64 bits set
        // `error`.
        if (error != std::errc() || end != digits.data() + digits.size()) _not_an_integer(key);
        return result;
    }
    _not_an_integer(key);
}

// A string unchanged; any other value in its TOML form.
std::string _to_text(const toml::node& node) {
    if (const auto* value = node.as_string()) return value->get();
    std::ostringstream text;
    node.visit([&text](const auto& n) { text << n; });
    return text.str();
}

const toml::node& _required(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    // The message is just the key in single quotes, such as 'chat_id'.
    if (node == nullptr) throw KeyError("'" + std::string(key) + "'");
    return *node;
}

GroupTarget _read_group(const toml::node& element) {
    const auto* table = element.as_table();
    if (table == nullptr) throw TypeError("groups 中的每一项都必须是表");
    GroupTarget group;
    group.chat_id = _to_integer(_required(*table, "chat_id"), "chat_id");
    group.title = _to_text(_required(*table, "title"));
    // The key is optional: when it is missing the default of GroupTarget stays. A value that is
    // present must be a real boolean, so 0 and 1 are refused here.
    if (const toml::node* history = table->get("download_history")) {
        const auto* flag = history->as_boolean();
        if (flag == nullptr) throw ValidationError("download_history 必须是布尔值");
        group.download_history = flag->get();
    }
    return group;
}

std::string _utf8(const fs::path& path) {
    // u8string gives UTF-8 on every platform, while string() would use the narrow system encoding
    // on Windows. The copy only changes the character type, not the bytes.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string _bool_text(bool value) {
    return value ? "true" : "false";
}

}  // namespace

std::string quote_toml_string(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (const char ch : text) {
        // Plain char may be signed. The bytes of non-ASCII characters would then be negative, fall
        // below 0x20 in the test further down and be escaped by mistake.
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\b':
                quoted += "\\b";
                break;
            case '\f':
                quoted += "\\f";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                // DEL is escaped too: TOML refuses it raw inside a basic string, and the file must read back.
                if (byte < 0x20 || byte == 0x7f) {
                    quoted += "\\u00";
                    quoted += HEX[byte >> 4];
                    quoted += HEX[byte & 0x0f];
                } else {
                    // Multi-byte UTF-8 sequences pass through here one byte at a time and come out
                    // unchanged.
                    quoted += ch;
                }
        }
    }
    quoted += '"';
    return quoted;
}

std::string render_config(const AppConfig& config) {
    std::string text;
    text += "config_poll_seconds = " + std::to_string(config.config_poll_seconds) + "\n";
    text += "prevent_sleep = " + _bool_text(config.prevent_sleep) + "\n";
    // An absent root writes no key at all, and parse_config then leaves the field absent again.
    if (config.download_root)
        text += "download_root = " + quote_toml_string(_utf8(*config.download_root)) + "\n";
    // The groups must come last: in TOML, a key after a [[groups]] header belongs to that group,
    // so a top-level setting written below would be lost to it.
    for (const auto& group : config.groups) {
        text += "\n[[groups]]\n";
        text += "chat_id = " + std::to_string(group.chat_id) + "\n";
        text += "title = " + quote_toml_string(group.title) + "\n";
        text += "download_history = " + _bool_text(group.download_history) + "\n";
    }
    return text;
}

std::string render_credentials(const Credentials& credentials) {
    return "api_id = " + std::to_string(credentials.api_id) + "\n" +
           "api_hash = " + quote_toml_string(credentials.api_hash) + "\n" +
           "phone = " + quote_toml_string(credentials.phone) + "\n";
}

AppConfig ConfigStore::load_config() const {
    return parse_config(read_file_bytes(paths_.config));
}

AppConfig ConfigStore::parse_config(std::string_view text) const {
    const toml::table root = _parse_toml(text);
    AppConfig config;
    // A missing key is no error here; the field keeps its default from AppConfig. The same holds
    // for the other top-level keys, so an empty text gives a default configuration.
    if (const toml::node* poll = root.get("config_poll_seconds")) {
        // A TOML boolean or float is never an integer here, unlike chat_id.
        const auto* seconds = poll->as_integer();
        if (seconds == nullptr) throw ValidationError("配置轮询秒数必须是整数");
        // Both ends are allowed: 1 and 60 pass, 0 and 61 are refused. Nothing is clamped.
        if (seconds->get() < 1 || seconds->get() > 60)
            throw ValidationError("配置轮询秒数必须在 1 到 60 之间");
        config.config_poll_seconds = seconds->get();
    }
    if (const toml::node* prevent = root.get("prevent_sleep")) {
        const auto* flag = prevent->as_boolean();
        if (flag == nullptr) throw ValidationError("prevent_sleep 必须是布尔值");
        config.prevent_sleep = flag->get();
    }
    if (const toml::node* download_root = root.get("download_root")) {
        const auto* value = download_root->as_string();
        if (value == nullptr) throw ValidationError("download_root 必须是路径字符串");
        config.download_root = parse_download_root(paths_, value->get());
    }
    if (const toml::node* groups = root.get("groups")) {
        const auto* list = groups->as_array();
        if (list == nullptr) throw ValidationError("groups 必须是群组/频道列表");
        // Groups keep the order of the file. One bad entry throws and so rejects the whole
        // configuration, not just that group.
        for (const toml::node& element : *list) config.groups.push_back(_read_group(element));
    }
    return config;
}

void ConfigStore::save_config(const AppConfig& config) const {
    write_atomically(paths_.config, render_config(config), TEMP_SUFFIX);
}

Credentials ConfigStore::load_credentials() const {
    const toml::table root = _parse_toml(read_file_bytes(paths_.credentials));
    Credentials credentials;
    credentials.api_id = _to_integer(_required(root, "api_id"), "api_id");
    credentials.api_hash = _to_text(_required(root, "api_hash"));
    // Only the phone is optional; a missing api_id or api_hash has already thrown KeyError above.
    if (const toml::node* phone = root.get("phone")) credentials.phone = _to_text(*phone);
    credentials.validate_api();
    return credentials;
}

void ConfigStore::save_credentials(const Credentials& credentials) const {
    credentials.validate_api();
    AtomicWriteOptions options;
    // Owner-only while still empty, so the secret is never readable by others, not even briefly.
    options.prepare = [](const fs::path& temp) { platform::restrict_to_owner(temp); };
    write_atomically(paths_.credentials, render_credentials(credentials), TEMP_SUFFIX, options);
}

ConfigReloader ConfigStore::reloader() const {
    // The reloader takes its own copy of the store, so it does not depend on this object staying
    // alive.
    return ConfigReloader(*this);
}

std::optional<AppConfig> ConfigReloader::load_if_changed() {
    std::string bytes;
    try {
        bytes = read_file_bytes(store_.paths().config);
    } catch (const std::system_error& error) {
        // The observed bytes stay as they were, so the next successful read is compared with the
        // last content that was really seen.
        last_error_ = error.what();
        return last_valid_;
    }
    if (initialized_ && observed_content_ == bytes) return std::nullopt;
    initialized_ = true;
    // Recorded before parsing, so a broken file is parsed and reported once. Later calls see the
    // same bytes and return nothing new, while last_error_ keeps the message until other content
    // loads.
    observed_content_ = bytes;
    // The bytes just compared are the ones parsed, so a write between two reads cannot be missed.
    try {
        AppConfig config = store_.parse_config(bytes);
        // Reached only when the whole text was accepted, so a half-read configuration never
        // replaces the last valid one.
        last_valid_ = config;
        last_error_.reset();
        return config;
    } catch (const ValidationError& error) {
        last_error_ = error.what();
    } catch (const KeyError& error) {
        last_error_ = error.what();
    } catch (const TypeError& error) {
        last_error_ = error.what();
    } catch (const std::system_error& error) {
        last_error_ = error.what();
    }
    // Reached only after a failed load. The result is empty if no configuration has loaded yet, so
    // a caller must look at last_error() to tell this from an unchanged file.
    return last_valid_;
}

}  // namespace corvane
