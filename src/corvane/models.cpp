// Enumeration texts, record checks and the downloadable-video rule.
#include "corvane/models.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

// Converts job enumerations to and from their texts, checks configuration and credentials, trims
// text and decides which messages count as videos. Both directions of a conversion scan the same
// table, so a row added there serves reading and writing alike. The checks throw ValidationError
// at the first broken rule and otherwise return the object they were called on, so calls can be
// chained. Credential checks go through is_blank, so a value of spaces alone counts as missing.
constexpr std::array<std::pair<JobSource, std::string_view>, 3> SOURCE_TEXTS{{
    {JobSource::LIVE, "live"},
    {JobSource::CATCHUP, "catchup"},
    {JobSource::HISTORY, "history"},
}};

// A status without a row here still compiles; it shows up at run time as the RuntimeError of
// _text_of.
constexpr std::array<std::pair<JobStatus, std::string_view>, 5> STATUS_TEXTS{{
    {JobStatus::PENDING, "pending"},
    {JobStatus::DOWNLOADING, "downloading"},
    {JobStatus::RETRY_WAIT, "retry_wait"},
    {JobStatus::COMPLETED, "completed"},
    {JobStatus::PERMANENT_ERROR, "permanent_error"},
}};

template <class Table, class Key>
std::string_view _text_of(const Table& table, Key key) {
    for (const auto& [k, text] : table) {
        if (k == key) return text;
    }
    throw RuntimeError("未知枚举值");
}

template <class Key, class Table>
Key _key_of(const Table& table, std::string_view text, const char* kind) {
    for (const auto& [key, t] : table) {
        if (t == text) return key;
    }
    throw ValidationError(std::string("未知") + kind + ": " + std::string(text));
}

}  // namespace

std::string_view to_text(JobSource source) {
    return _text_of(SOURCE_TEXTS, source);
}
std::string_view to_text(JobStatus status) {
    return _text_of(STATUS_TEXTS, status);
}
JobSource job_source_from_text(std::string_view text) {
    return _key_of<JobSource>(SOURCE_TEXTS, text, "任务来源");
}
JobStatus job_status_from_text(std::string_view text) {
    return _key_of<JobStatus>(STATUS_TEXTS, text, "任务状态");
}

bool is_blank(std::string_view text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        // U8_NEXT gives a negative value for malformed UTF-8. That counts as content, so broken
        // bytes are never blank.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

std::string_view trim_blank(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        // Steps back over a whole character and not past begin, so white space of several bytes,
        // such as U+3000 with its three, is removed as one unit.
        U8_PREV(text.data(), begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

const AppConfig& AppConfig::require_targets() const {
    if (groups.empty()) throw ValidationError("至少选择一个群组或频道后才能启动下载器");
    std::set<std::int64_t> seen;
    for (const auto& group : groups) {
        if (!seen.insert(group.chat_id).second) throw ValidationError("目标白名单包含重复会话 ID");
    }
    return *this;
}

const Credentials& Credentials::validate_api() const {
    if (api_id <= 0 || is_blank(api_hash)) throw ValidationError("API ID 和 API Hash 均不能为空");
    return *this;
}

const Credentials& Credentials::validate_phone_login() const {
    validate_api();
    if (is_blank(phone)) throw ValidationError("手机号不能为空");
    return *this;
}

bool is_downloadable_video(const MessageInfo& message) {
    // Tested first so that these flags win: an animated message that is also marked as video is
    // refused.
    if (message.is_animated || message.is_round) return false;
    if (message.is_video) return true;
    if (!message.mime_type) return false;
    std::string lower = *message.mime_type;
    // The unsigned char parameter matters, since std::tolower is undefined for the negative values
    // a plain char can hold. "Video/MP4" becomes "video/mp4" and passes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.starts_with("video/");
}

}  // namespace corvane
