// TDLib's messages and failures in the program's terms: MessageInfo records and the gateway's error classes.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane/gateway/errors.hpp"
#include "corvane/models.hpp"

namespace corvane {

// An error object answered by TDLib: {"@type":"error","code":N,"message":"NAME"}.
class TdLibError : public std::runtime_error {
public:
    TdLibError(std::int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
    [[nodiscard]] std::int32_t code() const noexcept { return code_; }

private:
    std::int32_t code_;
};

// TDLib numbers a server message as its server id shifted left by 20 bits; other ids are local to TDLib.
inline constexpr std::int64_t TDLIB_MESSAGE_ID_FACTOR = 1048576;
[[nodiscard]] constexpr std::int64_t _tdlib_message_id(std::int64_t server_id) {
    return server_id * TDLIB_MESSAGE_ID_FACTOR;
}
[[nodiscard]] constexpr std::int64_t _server_message_id(std::int64_t tdlib_id) {
    return tdlib_id / TDLIB_MESSAGE_ID_FACTOR;
}
[[nodiscard]] constexpr bool _is_server_message(std::int64_t tdlib_id) {
    return tdlib_id > 0 && tdlib_id % TDLIB_MESSAGE_ID_FACTOR == 0;
}

// A TDLib request object {"@type": type, key: value, ...}. Coroutine bodies build their requests through it:
// GCC 12 miscompiles braced JSON literals there.
[[nodiscard]] inline nlohmann::json _td(std::string_view type) {
    nlohmann::json request = nlohmann::json::object();
    request["@type"] = type;
    return request;
}
template <class Value, class... Rest>
[[nodiscard]] nlohmann::json _td(std::string_view type, std::string_view key, Value&& value, Rest&&... rest) {
    nlohmann::json request = _td(type, std::forward<Rest>(rest)...);
    request[std::string(key)] = std::forward<Value>(value);
    return request;
}

// One TDLib `message` object as a MessageInfo of the chat `chat_id` (never taken from the message).
[[nodiscard]] MessageInfo normalize_message(const nlohmann::json& message, std::int64_t chat_id);

// The TDLib `file` object of the message's media (for a photo: its largest size), or nullptr without media.
[[nodiscard]] const nlohmann::json* _media_file(const nlohmann::json& message);
// Whether the media is a document (every kind of media but a photo), whose size is the download's total.
[[nodiscard]] bool _has_document(const nlohmann::json& message);

// Whole seconds of the message's video duration (video, animation or video note), or absent.
[[nodiscard]] std::optional<std::int64_t> _video_duration(const nlohmann::json& message);

// The caption of a media message or the text of a text message; absent when it has none.
[[nodiscard]] std::optional<std::string> _message_text(const nlohmann::json& message);

// The usual file extension of a MIME type (".mp4" for video/mp4, any letter case), "" when unknown.
[[nodiscard]] std::string _mime_extension(std::string_view mime_type);

// The suffix of a file name's last component from its last dot, when that dot is neither first nor last.
[[nodiscard]] std::string _name_suffix(std::string_view name);

// One of the gateway's error classes, as _mapped_error returns it (to be raised with the failure as cause).
using MappedError =
    std::variant<AuthenticationRequiredError, InvalidApiCredentialsError, QrLoginExpiredError,
                 GroupAccessError, PermanentMessageError, TransientTelegramError, TelegramSessionInUseError>;

// The error for a TDLib error object's code and message.
[[nodiscard]] MappedError _mapped_error(std::int32_t code, std::string_view message);
// The error for any failure: TDLib errors, the system's and the network's errors, anything else.
[[nodiscard]] MappedError _mapped_error(const std::exception& failure);

// Throws `error`; inside a handler, with the exception being handled nested as its cause.
[[noreturn]] void _raise(const MappedError& error);

// Whether the failure is a cancellation, which passes through every operation unchanged.
[[nodiscard]] bool _is_cancellation(const std::exception_ptr& failure);

// Rethrows `failure` unchanged when it is a cancellation or one of the gateway's classes; otherwise raises
// its mapped error with `failure` as cause.
[[noreturn]] void _rethrow_mapped(const std::exception_ptr& failure);

}  // namespace corvane
