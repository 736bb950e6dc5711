// Message normalisation, the MIME table and the error mapping of the Telegram gateway.
#include "corvane/gateway/normalize.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <ios>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

#include "corvane/errors.hpp"
#include "corvane/titles.hpp"

namespace corvane {

using nlohmann::json;

namespace {

// Where each kind of TDLib media content keeps its object and, inside it, its file.
struct _MediaShape {
    // Compared with the content's "@type". For messageVideoNote the file is then found at
    // content["video_note"]["video"].
    std::string_view content_type;
    std::string_view object_field;
    std::string_view file_field;
    bool is_video;
    bool is_animated;
    bool is_round;
    // False for audio and voice notes, so _video_duration gives nothing for them whatever their
    // object holds.
    bool has_duration;
};

// messagePhoto has no row because its file sits in a list of sizes, which _media_file reads
// separately. _has_document relies on that absence: a photo row here would make photos count as
// documents.
constexpr std::array<_MediaShape, 6> MEDIA_SHAPES{{
    {"messageVideo", "video", "video", true, false, false, true},
    {"messageAnimation", "animation", "animation", false, true, false, true},
    {"messageVideoNote", "video_note", "video", true, false, true, true},
    {"messageDocument", "document", "document", false, false, false, false},
    {"messageAudio", "audio", "audio", false, false, false, false},
    {"messageVoiceNote", "voice_note", "voice", false, false, false, false},
}};

// Common types first; the names the desktop platforms give them, non-standard ones included.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> MIME_EXTENSIONS{{
    {"video/mp4", ".mp4"},
    {"video/x-matroska", ".mkv"},
    {"video/webm", ".webm"},
    {"video/quicktime", ".mov"},
    {"video/x-msvideo", ".avi"},
    {"video/avi", ".avi"},
    {"video/x-flv", ".flv"},
    {"video/mpeg", ".mpeg"},
    {"video/mp2t", ".ts"},
    {"video/3gpp", ".3gp"},
    {"video/3gpp2", ".3g2"},
    {"video/x-m4v", ".m4v"},
    {"video/ogg", ".ogv"},
    {"video/x-ms-wmv", ".wmv"},
    {"video/x-ms-asf", ".asf"},
    {"video/h264", ".h264"},
    {"video/x-sgi-movie", ".movie"},
    {"video/vnd.dlna.mpeg-tts", ".tts"},
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/gif", ".gif"},
    {"image/webp", ".webp"},
    {"image/heic", ".heic"},
    {"image/bmp", ".bmp"},
    {"audio/mpeg", ".mp3"},
    {"audio/mp4", ".m4a"},
    {"audio/x-m4a", ".m4a"},
    {"audio/ogg", ".ogg"},
    {"audio/x-wav", ".wav"},
    {"audio/wav", ".wav"},
    {"audio/flac", ".flac"},
    {"audio/aac", ".aac"},
    {"application/pdf", ".pdf"},
    {"application/zip", ".zip"},
    {"application/x-rar-compressed", ".rar"},
    {"application/vnd.rar", ".rar"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-tgsticker", ".tgs"},
    {"text/plain", ".txt"},
    {"application/octet-stream", ".bin"},
}};

// Missing names, JSON nulls and non-objects all give nullptr, so callers can walk down a message
// with one check per step. The pointer refers into `object` and is valid only while that JSON
// lives unchanged.
const json* _field(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> _text_field(const json& object, std::string_view name) {
    const json* value = _field(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    auto text = value->get<std::string>();
    // An empty string counts as absent, so an empty file name leaves original_name unset and the
    // extension comes from the MIME type.
    if (text.empty()) return std::nullopt;
    return text;
}

// int64 values arrive as JSON strings in TDLib's JSON interface, int53 ones as numbers; accept both.
std::optional<std::int64_t> _integer_field(const json& object, std::string_view name) {
    const json* value = _field(object, name);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        std::int64_t parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The whole string must be a number within int64: "123" gives 123, while "", "12a" and an
        // overflowing value give nothing.
        if (error == std::errc() && end == text.data() + text.size()) return parsed;
    }
    return std::nullopt;
}

const _MediaShape* _shape_of(const json& content) {
    const json* type = _field(content, "@type");
    if (type == nullptr || !type->is_string()) return nullptr;
    const auto& name = type->get_ref<const std::string&>();
    // The result points into the constant table, so it stays valid after the message is gone.
    for (const auto& shape : MEDIA_SHAPES) {
        if (shape.content_type == name) return &shape;
    }
    return nullptr;
}

std::string _lower_ascii(std::string_view text) {
    std::string lower(text);
    // Changes only A to Z, whatever the locale: 'M' is 77 and becomes 109, 'm'. Bytes of UTF-8
    // text pass through untouched.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return lower;
}

std::string _type_name(const std::exception& failure) {
    // typeid on a reference to a polymorphic class names the object's real class, not
    // std::exception.
    const char* raw = typeid(failure).name();
#if defined(__GNUG__)
    int status = 0;
    // The demangled name is allocated with malloc, so it must be released with free, not delete.
    // If demangling fails, the raw name is returned below.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && demangled) return demangled.get();
#endif
    return raw;
}

// The casts also match derived classes, including the nested form that _raise throws. This list
// must agree with the chain in _mapped_error, whose last line dereferences its cast on the
// strength of this answer.
bool _is_gateway_class(const std::exception& failure) {
    return dynamic_cast<const AuthenticationRequiredError*>(&failure) != nullptr ||
           dynamic_cast<const InvalidApiCredentialsError*>(&failure) != nullptr ||
           dynamic_cast<const QrLoginExpiredError*>(&failure) != nullptr ||
           dynamic_cast<const GroupAccessError*>(&failure) != nullptr ||
           dynamic_cast<const PermanentMessageError*>(&failure) != nullptr ||
           dynamic_cast<const TransientTelegramError*>(&failure) != nullptr ||
           dynamic_cast<const TelegramSessionInUseError*>(&failure) != nullptr;
}

// The flood wait carried by a TDLib error: "FLOOD_WAIT_N" by name, or TDLib's own wording of it,
// code 429 "Too Many Requests: retry after N". Absent when the error is no flood wait.
std::optional<std::int64_t> _flood_wait_seconds(std::int32_t code, std::string_view message) {
    // The rest must be a whole non-negative number: "30" gives 30, "30s" gives 0. The 0 still
    // reports a flood wait, only one of unknown length.
    const auto trailing_number = [](std::string_view rest) -> std::int64_t {
        std::int64_t seconds = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
        return error == std::errc() && end == rest.data() + rest.size() && seconds >= 0 ? seconds : 0;
    };
    for (const std::string_view prefix : {"FLOOD_WAIT_", "FLOOD_PREMIUM_WAIT_"}) {
        if (message.starts_with(prefix)) return trailing_number(message.substr(prefix.size()));
    }
    if (message == "FLOOD_WAIT") return 0;
    constexpr std::string_view RETRY_AFTER = "retry after ";
    // "Too Many Requests: retry after 17" gives 17. A 429 without that phrase is still a flood
    // wait, with length 0.
    if (code == 429 || message.starts_with("Too Many Requests")) {
        const auto at = message.find(RETRY_AFTER);
        if (at == std::string_view::npos) return 0;
        return trailing_number(message.substr(at + RETRY_AFTER.size()));
    }
    return std::nullopt;
}

bool _is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string _name_suffix(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    // The dot is sought only after the last slash of either kind, so "a.b/file" has no suffix.
    // "x.tar.gz" gives ".gz", and ".profile" and "name." give "". Letter case is kept.
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return "";
    return std::string(last.substr(dot));
}

std::string _mime_extension(std::string_view mime_type) {
    // Parameters after the semicolon are cut, then trailing blanks: "Video/MP4 ; codecs=x" is
    // looked up as "video/mp4". Without a semicolon, find returns npos and substr keeps the whole
    // text.
    const auto semicolon = mime_type.find(';');
    std::string key = _lower_ascii(mime_type.substr(0, semicolon));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    for (const auto& [mime, extension] : MIME_EXTENSIONS) {
        if (mime == key) return std::string(extension);
    }
    return "";
}

std::optional<std::string> _message_text(const json& message) {
    const json* content = _field(message, "content");
    if (content == nullptr) return std::nullopt;
    // Both holders are objects with their own "text" string. An empty caption does not end the
    // search; the loop goes on to "text".
    for (const std::string_view holder : {"caption", "text"}) {
        if (const json* formatted = _field(*content, holder)) {
            if (auto text = _text_field(*formatted, "text")) return text;
        }
    }
    return std::nullopt;
}

MessageInfo normalize_message(const json& message, std::int64_t chat_id) {
    MessageInfo info;
    info.chat_id = chat_id;
    // 5242880 / 1048576 gives 5, and a missing id gives 0. The division drops the low 20 bits, so
    // the local id 5242881 gives 5 too; _is_server_message tells the two apart.
    info.message_id = _server_message_id(_integer_field(message, "id").value_or(0));
    info.date = Instant(std::chrono::seconds(_integer_field(message, "date").value_or(0)));
    // An album id of 0 means the message belongs to no album, so grouped_id stays unset.
    if (const auto album = _integer_field(message, "media_album_id"); album && *album != 0) {
        info.grouped_id = album;
    }
    const auto text = _message_text(message);
    info.collection_title = text ? extract_title(std::string_view(*text)) : std::nullopt;

    const json* content = _field(message, "content");
    if (content == nullptr) return info;
    if (const _MediaShape* shape = _shape_of(*content)) {
        const json* media = _field(*content, shape->object_field);
        if (media != nullptr) {
            info.original_name = _text_field(*media, "file_name");
            info.mime_type = _text_field(*media, "mime_type");
            if (const json* file = _field(*media, shape->file_field)) {
                // A size of 0 is left unset, so that an unknown size is not taken for an empty
                // file.
                if (const auto size = _integer_field(*file, "size"); size && *size > 0) info.size = size;
            }
        }
        // These depend on the content type alone, so they are set even when the media object is
        // missing.
        info.is_video = shape->is_video;
        info.is_animated = shape->is_animated;
        info.is_round = shape->is_round;
    } else if (const json* file = _media_file(message)) {
        // A photo has no document: what is known of it is its largest size, always a JPEG.
        info.mime_type = "image/jpeg";
        if (const auto size = _integer_field(*file, "size"); size && *size > 0) info.size = size;
    }
    // The name's own suffix wins: "clip.mkv" sent as video/mp4 stays ".mkv". The MIME type is
    // asked only when the name is absent or has no suffix.
    if (info.original_name) info.extension = _name_suffix(*info.original_name);
    if (info.extension.empty() && info.mime_type) info.extension = _mime_extension(*info.mime_type);
    return info;
}

// The result points into `message`, which must outlive it.
const json* _media_file(const json& message) {
    const json* content = _field(message, "content");
    if (content == nullptr) return nullptr;
    if (const _MediaShape* shape = _shape_of(*content)) {
        const json* media = _field(*content, shape->object_field);
        return media ? _field(*media, shape->file_field) : nullptr;
    }
    const json* type = _field(*content, "@type");
    if (type == nullptr || *type != "messagePhoto") return nullptr;
    const json* photo = _field(*content, "photo");
    const json* sizes = photo ? _field(*photo, "sizes") : nullptr;
    if (sizes == nullptr || !sizes->is_array() || sizes->empty()) return nullptr;
    // The last entry is taken as the largest, which relies on the sizes being listed in ascending
    // order.
    return _field(sizes->back(), "photo");
}

bool _has_document(const json& message) {
    const json* content = _field(message, "content");
    // Looks only at the content type, so it can be true while _media_file finds no file.
    return content != nullptr && _shape_of(*content) != nullptr;
}

std::optional<std::int64_t> _video_duration(const json& message) {
    const json* content = _field(message, "content");
    if (content == nullptr) return std::nullopt;
    const _MediaShape* shape = _shape_of(*content);
    if (shape == nullptr || !shape->has_duration) return std::nullopt;
    const json* media = _field(*content, shape->object_field);
    const json* duration = media ? _field(*media, "duration") : nullptr;
    if (duration == nullptr || !duration->is_number()) return std::nullopt;
    const double seconds = duration->get<double>();
    // NaN and infinity have no integer value, so they must be rejected before the cast. Fractions
    // are cut: 12.9 becomes 12.
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

MappedError _mapped_error(std::int32_t code, std::string_view message) {
    const std::string own(message);
    if (message == "API_ID_INVALID") return InvalidApiCredentialsError("API ID 或 API Hash 无效");
    if (message == "PASSWORD_HASH_INVALID") return AuthenticationRequiredError(PASSWORD_INVALID_MESSAGE);
    // Comes before the code checks so that the wait is kept: "FLOOD_WAIT_30" yields a transient
    // error whose retry_after is 30.
    if (const auto seconds = _flood_wait_seconds(code, message)) {
        return TransientTelegramError("Telegram 要求等待 " + std::to_string(*seconds) + " 秒", *seconds);
    }
    constexpr const char* SESSION_EXPIRED = "Telegram 登录已失效，需要重新登录";
    constexpr const char* NETWORK = "Telegram 临时网络错误";
    if (_is_one_of(message, {"AUTH_KEY_UNREGISTERED", "AUTH_KEY_DUPLICATED", "SESSION_REVOKED",
                             "USER_DEACTIVATED_BAN"})) {
        return AuthenticationRequiredError(SESSION_EXPIRED);
    }
    if (_is_one_of(message, {"CHANNEL_PRIVATE", "CHAT_ADMIN_REQUIRED", "CHAT_WRITE_FORBIDDEN"})) {
        return GroupAccessError("无法访问该群组或频道");
    }
    if (message == "MESSAGE_ID_INVALID") return PermanentMessageError("消息不存在、已删除或不可下载");
    if (message == "RPC_CALL_FAIL") return TransientTelegramError(own);
    // Only errors that no row names fall to the classes of their codes.
    if (code == 401 || code == 406) return AuthenticationRequiredError(SESSION_EXPIRED);
    if (code == 500 || code == -503) return TransientTelegramError(own.empty() ? NETWORK : own);
    // An unrecognised error counts as transient, not permanent, and keeps its own text when it has
    // one.
    return TransientTelegramError(own.empty() ? "Telegram 请求暂时失败" : own);
}

MappedError _mapped_error(const std::exception& failure) {
    if (const auto* td = dynamic_cast<const TdLibError*>(&failure))
        return _mapped_error(td->code(), td->what());
    // Copying into the variant keeps the class and message but drops a nested cause.
    // _rethrow_mapped avoids this by rethrowing such failures itself.
    if (_is_gateway_class(failure)) {
        // The program's own classes are never remapped.
        if (const auto* e = dynamic_cast<const AuthenticationRequiredError*>(&failure)) return *e;
        if (const auto* e = dynamic_cast<const InvalidApiCredentialsError*>(&failure)) return *e;
        if (const auto* e = dynamic_cast<const QrLoginExpiredError*>(&failure)) return *e;
        if (const auto* e = dynamic_cast<const GroupAccessError*>(&failure)) return *e;
        if (const auto* e = dynamic_cast<const PermanentMessageError*>(&failure)) return *e;
        if (const auto* e = dynamic_cast<const TransientTelegramError*>(&failure)) return *e;
        // The cast cannot be null here: _is_gateway_class matched one of seven classes and the six
        // others were ruled out above.
        return *dynamic_cast<const TelegramSessionInUseError*>(&failure);
    }
    const std::string own = failure.what();
    // Boost's system_error does not derive from the standard one, so each needs its own test. The
    // outcome decides only the text used for an empty message; both paths give a transient error.
    const bool io_failure = dynamic_cast<const std::system_error*>(&failure) != nullptr ||
                            dynamic_cast<const boost::system::system_error*>(&failure) != nullptr ||
                            dynamic_cast<const TimeoutError*>(&failure) != nullptr;
    if (io_failure) return TransientTelegramError(own.empty() ? "Telegram 临时网络错误" : own);
    return TransientTelegramError(own.empty() ? _type_name(failure) : own);
}

void _raise(const MappedError& error) {
    std::visit(
        [](const auto& e) {
            // The visitor knows the concrete class, so catch clauses for it match.
            // throw_with_nested throws an object that is both that class and a
            // std::nested_exception holding the current failure; outside a handler there is
            // nothing to nest.
            if (std::current_exception()) std::throw_with_nested(e);
            throw e;
        },
        error);
    std::terminate();  // unreachable: every alternative throws
}

bool _is_cancellation(const std::exception_ptr& failure) {
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void _rethrow_mapped(const std::exception_ptr& failure) {
    try {
        // `failure` must not be null. Rethrowing makes it the current exception, which _raise then
        // nests as the cause. Anything not derived from std::exception matches no handler and
        // leaves unchanged.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        // The cancellation test must come before mapping, which would turn operation_aborted into
        // a transient network error. Its inner rethrow is finished by now, so the plain throw
        // sends on the original object with its nested cause.
        if (_is_cancellation(failure) || _is_gateway_class(e)) throw;
        _raise(_mapped_error(e));
    }
}

}  // namespace corvane
