// Encoding and checking of the search channel's documents; both ends apply the same rules.
#include "corvane/search_ipc_protocol.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <unordered_set>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "corvane/text.hpp"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

// Both limits count code points, not bytes: 120 Chinese characters of three bytes each take 360
// bytes and still pass.
constexpr std::size_t MAX_ERROR_CHARACTERS = 500;
constexpr std::size_t MAX_TEXT_CHARACTERS = 120;

[[noreturn]] void _fail(const std::string& text) {
    throw SearchChannelError(text);
}

std::string _label(std::string_view label, std::string_view ending) {
    std::string text(label);
    text += ending;
    return text;
}

// ---- reading documents -------------------------------------------------------------------------

struct _DuplicateKey {};
// Neither marker derives from Json::exception, so each needs its own catch in _parse_document;
// without it the marker would escape to callers that expect SearchChannelError.
struct _TooDeep {};

// Far beyond the four levels of a response. The reader copies values while it builds deeper ones, and a
// copy recurses through the nesting, which the other end chooses: unbounded, it would overflow the stack.
constexpr int MAX_NESTING = 32;

// Gives the checks below a JSON object without repeated keys. The size is tested before parsing,
// so an oversized input costs no parsing work.
Json _parse_document(std::string_view raw, std::string_view label, std::size_t limit) {
    if (raw.empty()) _fail(_label(label, "为空"));
    if (raw.size() > limit) _fail(_label(label, "过大"));
    // A byte-order mark is not part of JSON text.
    if (raw.starts_with("\xEF\xBB\xBF")) _fail(_label(label, "不是有效 JSON"));
    // A stack with one key set per object still open. In {"a":{"x":1},"b":{"x":2}} the two x keys
    // land in different sets and pass, while {"x":1,"x":2} is refused. Without this the parser
    // would accept the repeated key silently.
    std::vector<std::unordered_set<std::string>> open_objects;
    const Json::parser_callback_t refuse_duplicates = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                // The outermost container arrives with depth 0, so 32 nested levels pass and the
                // 33rd is refused. Arrays count towards the same depth but need no key set.
                if (depth >= MAX_NESTING) throw _TooDeep{};
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (depth >= MAX_NESTING) throw _TooDeep{};
                break;
            case Json::parse_event_t::key:
                // A key event occurs only inside an object, so the stack is not empty here and its
                // top belongs to the object being read.
                if (!open_objects.back().insert(parsed.get<std::string>()).second) throw _DuplicateKey{};
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            default:
                break;
        }
        // Returning false would make the parser drop the value and carry on; refusals therefore
        // throw instead.
        return true;
    };
    Json document;
    try {
        document = Json::parse(raw.begin(), raw.end(), refuse_duplicates);
    } catch (const Json::exception&) {
        _fail(_label(label, "不是有效 JSON"));
    } catch (const _DuplicateKey&) {
        _fail(_label(label, "不是有效 JSON"));
    } catch (const _TooDeep&) {
        _fail(_label(label, "不是有效 JSON"));
    }
    if (!document.is_object()) _fail(_label(label, "必须是 JSON 对象"));
    return document;
}

// With equal sizes and distinct names in the list, finding each listed key proves that there is no
// unknown one. Callers run this before they use object["..."], because that operator on a const
// object has undefined behaviour when the key is missing.
bool _has_exactly(const Json& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// For keys that may be absent: a missing key reads as null, so the type check that follows reports
// it. The shared null is static, which keeps the returned reference valid; otherwise the reference
// lives as long as the object.
const Json& _field(const Json& object, std::string_view key) {
    static const Json null_value;
    const auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

std::int64_t _integer(const Json& value, std::string_view label,
                      std::int64_t minimum = std::numeric_limits<std::int64_t>::min(),
                      std::int64_t maximum = std::numeric_limits<std::int64_t>::max()) {
    // A number written with a fraction or exponent, such as 1.0, is stored as floating point and
    // refused here.
    if (!value.is_number_integer()) _fail(_label(label, "必须是整数"));
    // The parser stores non-negative integers as unsigned. 9223372036854775808 would turn into a
    // negative number when read as a signed one and could then pass a caller's range, so it is
    // refused before the conversion.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        _fail(_label(label, "必须是整数"));
    }
    const auto number = value.get<std::int64_t>();
    if (number < minimum || number > maximum) _fail(_label(label, "超出范围"));
    return number;
}

// Null means that the value is not known, which differs from a count of 0; negative numbers are
// refused.
std::optional<std::int64_t> _optional_count(const Json& value, std::string_view label) {
    if (value.is_null()) return std::nullopt;
    return _integer(value, label, 0);
}

std::string _text(const Json& value, std::string_view label, bool allow_empty) {
    if (!value.is_string()) _fail(_label(label, "必须是字符串"));
    auto text = value.get<std::string>();
    if (!allow_empty && text.empty()) _fail(_label(label, "不能为空"));
    return text;
}

std::optional<std::string> _optional_text(const Json& value, std::string_view label) {
    if (value.is_null()) return std::nullopt;
    return _text(value, label, true);
}

bool _boolean(const Json& value, std::string_view label) {
    if (!value.is_boolean()) _fail(_label(label, "必须是布尔值"));
    return value.get<bool>();
}

// ---- instants on the wire ----------------------------------------------------------------------

enum class _InstantForm { VALID, INVALID, NO_OFFSET };

// The default is INVALID, so each early return of the parser can hand back an untouched value.
// NO_OFFSET stays separate because _instant reports a missing time zone with its own text.
struct _WireInstant {
    _InstantForm form = _InstantForm::INVALID;
    Instant value{};
};

// Reads exactly count digits, so signs, spaces and shorter numbers fail. The position moves only
// on success, but value may already have changed on failure, so callers must not use it then.
bool _digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// Consumes the character only when it matches, so it also serves to probe for an optional part
// such as the fraction's point.
bool _literal(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// YYYY-MM-DD, then "T" or a space and HH:MM:SS[.fraction], then "Z" or ±HH:MM.
_WireInstant _parse_wire_instant(std::string_view text) {
    using namespace std::chrono;
    const _WireInstant invalid;
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0;
    // The order of these calls is the format itself: each one starts where the one before stopped,
    // and the first failure ends the chain.
    if (!_digits(text, pos, 4, year) || !_literal(text, pos, '-') || !_digits(text, pos, 2, month) ||
        !_literal(text, pos, '-') || !_digits(text, pos, 2, day)) {
        return invalid;
    }
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // Four digits allow the year 0000, which is refused here; ok() refuses dates missing from the
    // calendar, such as 2023-02-29.
    if (year < 1 || !ymd.ok()) return invalid;
    Instant local{date::sys_days{ymd}};
    if (pos == text.size()) return {_InstantForm::NO_OFFSET, local};
    if (text[pos] != 'T' && text[pos] != ' ') return invalid;
    ++pos;
    int hour = 0, minute = 0, second = 0;
    if (!_digits(text, pos, 2, hour) || !_literal(text, pos, ':') || !_digits(text, pos, 2, minute) ||
        !_literal(text, pos, ':') || !_digits(text, pos, 2, second)) {
        return invalid;
    }
    // Leap seconds (23:59:60) and 24:00:00 are refused as well.
    if (hour > 23 || minute > 59 || second > 59) return invalid;
    std::int64_t micros = 0;
    if (_literal(text, pos, '.')) {
        int count = 0;
        // Digits after the sixth are read but cut off, not rounded: .1234567 gives 123456
        // microseconds. Shorter fractions are scaled up below: .5 gives 5 with count 1, and five
        // multiplications make it 500000.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (count < 6) micros = micros * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return invalid;
        for (int i = count; i < 6; ++i) micros *= 10;
    }
    local += hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
    if (pos == text.size()) return {_InstantForm::NO_OFFSET, local};
    int offset_minutes = 0;
    if (text[pos] == 'Z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offset_hours = 0, offset_rest = 0;
        if (!_digits(text, pos, 2, offset_hours) || !_literal(text, pos, ':') ||
            !_digits(text, pos, 2, offset_rest) || offset_hours > 23 || offset_rest > 59) {
            return invalid;
        }
        // The sign covers the minutes too: -03:30 is -210, not -150. The offset is subtracted
        // later, so 2024-05-01T00:30:00+08:00 becomes 2024-04-30T16:30:00 in UTC.
        offset_minutes = sign * (offset_hours * 60 + offset_rest);
    } else {
        return invalid;
    }
    // Text after the offset makes the whole value invalid, even a single space.
    if (pos != text.size()) return invalid;
    const Instant utc = local - minutes{offset_minutes};
    // The UTC form must stay writable with a four-digit year.
    const auto utc_year = date::year_month_day{floor<days>(utc)}.year();
    // The offset can push a valid local date out of range: 9999-12-31T23:00:00-02:00 falls in the
    // year 10000. Rounding down to days, not towards zero, keeps the day right for instants before
    // 1970.
    if (utc_year < date::year{1} || utc_year > date::year{9999}) return invalid;
    return {_InstantForm::VALID, utc};
}

// Comes back empty only when optional is true and the value is null. Callers that pass false may
// therefore dereference the result without a check.
std::optional<Instant> _instant(const Json& value, std::string_view label, bool optional) {
    if (optional && value.is_null()) return std::nullopt;
    const auto text = _text(value, label, false);
    const auto parsed = _parse_wire_instant(text);
    if (parsed.form == _InstantForm::INVALID) _fail(_label(label, "不是有效日期"));
    if (parsed.form == _InstantForm::NO_OFFSET) _fail(_label(label, "必须包含时区"));
    return parsed.value;
}

// An absent instant is written as null, not left out, because the reader demands the exact set of
// keys.
Json _instant_value(const std::optional<Instant>& value) {
    return value ? Json(to_utc_text(*value)) : Json(nullptr);
}

template <class T>
Json _optional_value(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The limit applies to the encoded bytes, after escaping. Line feeds inside strings are escaped,
// so the document stays on one line, as the framing on the channel requires.
std::string _dump(const Json& document, std::string_view label, std::size_t limit) {
    auto text = document.dump();
    if (text.size() > limit) _fail(_label(label, "过大"));
    return text;
}

// ---- endpoint record ---------------------------------------------------------------------------

constexpr std::string_view ENDPOINT_LABEL = "端点记录";

// Copies the fields without checking them; encode_endpoint runs the result through _endpoint_from
// before it is written.
Json _endpoint_object(const SearchEndpoint& endpoint) {
    Json object = Json::object();
    object["schema_version"] = endpoint.schema_version;
    object["host"] = endpoint.host;
    object["port"] = endpoint.port;
    object["token"] = endpoint.token;
    object["pid"] = endpoint.pid;
    object["started_at"] = to_utc_text(endpoint.started_at);
    return object;
}

// Used for both writing and reading, so a record that the reader would refuse is not written
// either.
SearchEndpoint _endpoint_from(const Json& object) {
    if (!_has_exactly(object, {"schema_version", "host", "port", "token", "pid", "started_at"})) {
        _fail("端点字段无效");
    }
    SearchEndpoint endpoint;
    endpoint.schema_version = _integer(object["schema_version"], "协议版本");
    if (endpoint.schema_version != SCHEMA_VERSION) _fail("端点协议版本不受支持");
    endpoint.host = _text(object["host"], "监听地址", false);
    // Compared as text: "localhost" is refused although it usually names the same machine.
    if (endpoint.host != LOOPBACK_HOST) _fail("端点监听地址无效");
    endpoint.port = _integer(object["port"], "端口", 1, 65535);
    endpoint.token = _text(object["token"], "令牌", false);
    const auto token_length = code_point_length(endpoint.token);
    // Tokens from new_search_token have 43 characters and lie well inside this range.
    if (token_length < 32 || token_length > 128) _fail("端点令牌无效");
    endpoint.pid = _integer(object["pid"], "PID", 1);
    endpoint.started_at = *_instant(object["started_at"], "启动时间", false);
    return endpoint;
}

// ---- request -----------------------------------------------------------------------------------

constexpr std::string_view REQUEST_LABEL = "检索请求";
constexpr const char* SEARCH_OPERATION = "search_videos";

// Builds the document without checks. It is also the input of _request_from in encode_request, so
// its keys must match the list there exactly.
Json _request_object(const SearchRequest& request, std::string_view token) {
    Json object = Json::object();
    object["schema_version"] = SCHEMA_VERSION;
    object["token"] = std::string(token);
    object["operation"] = SEARCH_OPERATION;
    object["chat_id"] = request.chat_id;
    object["keyword"] = request.keyword;
    object["start_utc"] = _instant_value(request.start_utc);
    object["end_utc"] = _instant_value(request.end_utc);
    object["limit"] = request.limit;
    return object;
}

// The checks run from the envelope inwards: keys, version, operation, token, then the search
// itself. A request with an outdated token thus gets STALE_ENDPOINT_ERROR whatever its search
// fields hold.
SearchRequest _request_from(const Json& object, std::string_view expected_token) {
    if (!_has_exactly(object, {"schema_version", "token", "operation", "chat_id", "keyword", "start_utc",
                               "end_utc", "limit"})) {
        _fail("请求字段无效");
    }
    if (_integer(object["schema_version"], "协议版本") != SCHEMA_VERSION) _fail("协议版本不受支持");
    if (_text(object["operation"], "检索操作", true) != SEARCH_OPERATION) _fail("检索操作不受支持");
    if (!search_tokens_equal(_text(object["token"], "令牌", false), expected_token))
        _fail(STALE_ENDPOINT_ERROR);
    SearchRequest request;
    request.chat_id = _integer(object["chat_id"], "chat_id");
    request.keyword = _text(object["keyword"], "关键词", true);
    request.start_utc = _instant(object["start_utc"], "开始日期", true);
    request.end_utc = _instant(object["end_utc"], "结束日期", true);
    // Equal instants pass; as the end is exclusive, they describe an empty range.
    if (request.start_utc && request.end_utc && *request.start_utc > *request.end_utc) {
        _fail("开始日期不能晚于结束日期");
    }
    const Json& limit = object["limit"];
    // The order matters: the type test guards both conversions, and the unsigned test keeps
    // numbers too large for a signed integer away from the second one. Wrong types, negative
    // numbers and values such as 30 all end in the same text, which names the permitted limits.
    const bool allowed = limit.is_number_integer() &&
                         (!limit.is_number_unsigned() || limit.get<std::uint64_t>() <= 100) &&
                         std::find(SEARCH_LIMITS.begin(), SEARCH_LIMITS.end(), limit.get<std::int64_t>()) !=
                             SEARCH_LIMITS.end();
    if (!allowed) _fail("结果数量必须是 20、50 或 100");
    request.limit = limit.get<std::int64_t>();
    return request;
}

// ---- results -----------------------------------------------------------------------------------

constexpr std::string_view RESPONSE_LABEL = "检索响应";

Json _message_object(const MessageInfo& message) {
    Json object = Json::object();
    object["chat_id"] = message.chat_id;
    object["message_id"] = message.message_id;
    object["date"] = to_utc_text(message.date);
    object["mime_type"] = _optional_value(message.mime_type);
    object["original_name"] = _optional_value(message.original_name);
    object["collection_title"] = _optional_value(message.collection_title);
    object["extension"] = message.extension;
    object["size"] = _optional_value(message.size);
    object["is_video"] = message.is_video;
    object["is_animated"] = message.is_animated;
    object["is_round"] = message.is_round;
    return object;
}

MessageInfo _message_from(const Json& value) {
    if (!value.is_object()) _fail("消息字段无效");
    // A copy, because the optional title is taken out of it before the exact key check; the
    // caller's document is const.
    Json rest = value;
    // Must be a copy too: a reference into rest would dangle after the erase below. A missing
    // title and a null one are treated alike, while the other ten keys are mandatory.
    const Json title = _field(rest, "collection_title");
    rest.erase("collection_title");
    MessageInfo message;
    message.collection_title = _optional_text(title, "片名");
    if (message.collection_title && code_point_length(*message.collection_title) > MAX_TEXT_CHARACTERS) {
        _fail("片名不能超过 120 字符");
    }
    if (!_has_exactly(rest, {"chat_id", "message_id", "date", "mime_type", "original_name", "extension",
                             "size", "is_video", "is_animated", "is_round"})) {
        _fail("消息字段无效");
    }
    message.date = *_instant(rest["date"], "消息日期", false);
    message.chat_id = _integer(rest["chat_id"], "消息 chat_id");
    // Message ids start at 1, whereas the chat id above has no lower bound, so negative chat ids
    // are accepted.
    message.message_id = _integer(rest["message_id"], "消息 message_id", 1);
    message.mime_type = _optional_text(rest["mime_type"], "MIME 类型");
    message.original_name = _optional_text(rest["original_name"], "文件名");
    message.extension = _text(rest["extension"], "扩展名", true);
    message.size = _optional_count(rest["size"], "文件大小");
    message.is_video = _boolean(rest["is_video"], "视频标记");
    message.is_animated = _boolean(rest["is_animated"], "动画标记");
    message.is_round = _boolean(rest["is_round"], "圆形视频标记");
    return message;
}

// The states that _result_from recognises. A new state must be added here as well, or both ends
// refuse it: encode_success reads back each item it writes.
constexpr std::array<SearchQueueState, 4> QUEUE_STATES{SearchQueueState::AVAILABLE, SearchQueueState::QUEUED,
                                                       SearchQueueState::COMPLETED,
                                                       SearchQueueState::RETRYABLE};

Json _result_object(const SelectableVideo& item) {
    Json object = Json::object();
    object["message"] = _message_object(item.result.message);
    object["duration_seconds"] = _optional_value(item.result.duration_seconds);
    object["caption"] = item.result.caption;
    object["queue_state"] = std::string(to_text(item.queue_state));
    return object;
}

SelectableVideo _result_from(const Json& value) {
    if (!value.is_object() ||
        !_has_exactly(value, {"message", "duration_seconds", "caption", "queue_state"})) {
        _fail("检索结果字段无效");
    }
    SelectableVideo item;
    item.result.caption = _text(value["caption"], "说明", true);
    // A caption that normalize_search_caption would change is refused, not repaired, so the sender
    // has to pass it already normalised.
    if (code_point_length(item.result.caption) > MAX_TEXT_CHARACTERS ||
        normalize_search_caption(item.result.caption) != item.result.caption) {
        _fail("说明必须是最多 120 字符的单行文本");
    }
    const auto state = _text(value["queue_state"], "队列状态", true);
    // The text is matched against to_text, the same function that writes it, so the wording of the
    // states is kept in one place.
    const auto known = std::find_if(QUEUE_STATES.begin(), QUEUE_STATES.end(),
                                    [&](SearchQueueState candidate) { return to_text(candidate) == state; });
    if (known == QUEUE_STATES.end()) _fail("队列状态无效");
    item.queue_state = *known;
    item.result.message = _message_from(value["message"]);
    item.result.duration_seconds = _optional_count(value["duration_seconds"], "视频时长");
    return item;
}

constexpr const char* TOO_MANY_RESULTS = "检索结果不能超过 100 条";

}  // namespace

std::string encode_request(const SearchRequest& request, std::string_view token) {
    // The same token is passed as sent and as expected, so the comparison cannot fail here; an
    // empty token is still refused.
    const auto validated = _request_from(_request_object(request, token), token);
    return _dump(_request_object(validated, token), REQUEST_LABEL, MAX_REQUEST_BYTES);
}

SearchRequest decode_request(std::string_view raw, std::string_view expected_token) {
    return _request_from(_parse_document(raw, REQUEST_LABEL, MAX_REQUEST_BYTES), expected_token);
}

std::string encode_success(const std::vector<SelectableVideo>& items) {
    if (items.size() > MAX_RESULTS) _fail(TOO_MANY_RESULTS);
    Json results = Json::array();
    // Each item is built, read back with the receiver's checks and built again. One item that
    // breaks a rule fails the whole answer; none is skipped.
    for (const auto& item : items) results.push_back(_result_object(_result_from(_result_object(item))));
    Json document = Json::object();
    document["schema_version"] = SCHEMA_VERSION;
    document["ok"] = true;
    document["results"] = std::move(results);
    // At most 100 items do not guarantee the size: captions and titles are bounded, but file names
    // and MIME types have no limit of their own.
    return _dump(document, RESPONSE_LABEL, MAX_RESPONSE_BYTES);
}

std::string encode_error(std::string_view message) {
    // Ill-formed bytes (possible in texts from the operating system) become U+FFFD here.
    auto collapsed = collapse_white_space(to_code_points(message));
    // Cut in code points before the conversion to UTF-8, so no character is split. 500 code points
    // stay far below the response limit even when escaped.
    collapsed.resize(std::min(collapsed.size(), MAX_ERROR_CHARACTERS));
    auto text = to_utf8(collapsed);
    // decode_response refuses an empty error text, so an empty one would hide the failure behind a
    // format error.
    if (text.empty()) text = INTERNAL_ERROR;
    Json document = Json::object();
    document["schema_version"] = SCHEMA_VERSION;
    document["ok"] = false;
    document["error"] = std::move(text);
    return _dump(document, RESPONSE_LABEL, MAX_RESPONSE_BYTES);
}

std::vector<SelectableVideo> decode_response(std::string_view raw) {
    const Json document = _parse_document(raw, RESPONSE_LABEL, MAX_RESPONSE_BYTES);
    // The expected keys depend on "ok", so the version and "ok" are read through _field, which
    // tolerates missing keys, before the exact check of either form.
    if (_integer(_field(document, "schema_version"), "协议版本") != SCHEMA_VERSION) _fail("协议版本不受支持");
    if (_boolean(_field(document, "ok"), "响应状态")) {
        if (!_has_exactly(document, {"ok", "results", "schema_version"})) _fail("响应字段无效");
        const Json& results = document["results"];
        if (!results.is_array()) _fail("检索结果必须是列表");
        if (results.size() > MAX_RESULTS) _fail(TOO_MANY_RESULTS);
        std::vector<SelectableVideo> items;
        items.reserve(results.size());
        // One invalid entry discards the whole answer, so callers do not get a partial list.
        for (const auto& entry : results) items.push_back(_result_from(entry));
        return items;
    }
    if (!_has_exactly(document, {"ok", "error", "schema_version"})) _fail("响应字段无效");
    const auto error = _text(document["error"], "错误", false);
    // The wire carries only the text, not the kind of failure. A busy service is recognised by
    // this exact wording, so both ends must use the same BUSY_ERROR.
    if (error == BUSY_ERROR) throw SearchChannelBusyError();
    throw SearchChannelError(error);
}

std::string encode_endpoint(const SearchEndpoint& endpoint) {
    // A SearchEndpoint left at its defaults fails here: port 0, pid 0 and an empty token are all
    // refused, so the server's real values must be filled in first.
    const auto validated = _endpoint_from(_endpoint_object(endpoint));
    return _dump(_endpoint_object(validated), ENDPOINT_LABEL, MAX_ENDPOINT_BYTES);
}

SearchEndpoint decode_endpoint(std::string_view raw) {
    return _endpoint_from(_parse_document(raw, ENDPOINT_LABEL, MAX_ENDPOINT_BYTES));
}

}  // namespace corvane
