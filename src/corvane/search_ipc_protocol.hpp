// The search channel's documents: endpoint record, request and response, with their limits and checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/instant.hpp"
#include "corvane/paths.hpp"
#include "corvane/selective.hpp"

namespace corvane {

inline constexpr std::int64_t SCHEMA_VERSION = 1;
inline constexpr const char* LOOPBACK_HOST = "127.0.0.1";
inline constexpr std::size_t MAX_REQUEST_BYTES = 16384;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 1048576;
inline constexpr std::size_t MAX_ENDPOINT_BYTES = 4096;
inline constexpr std::size_t MAX_RESULTS = 100;

inline constexpr const char* ENDPOINT_ERROR = "后台检索通道尚未就绪，请稍后重试";
inline constexpr const char* STALE_ENDPOINT_ERROR = "后台检索通道已失效，请稍后重试";
inline constexpr const char* BUSY_ERROR = "已有检索正在进行，请稍后重试";
inline constexpr const char* STOPPED_ERROR = "后台已停止，本次检索未完成";
inline constexpr const char* INVALID_REQUEST_ERROR = "检索请求无效";
inline constexpr const char* INTERNAL_ERROR = "后台检索失败，请稍后重试";

// A failure of the search channel; what() is the text to show the user.
class SearchChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another search is running in the service.
class SearchChannelBusyError : public SearchChannelError {
public:
    SearchChannelBusyError() : SearchChannelError(BUSY_ERROR) {}
};

// Where the service's search server listens; published in `.runtime/search-endpoint.json`.
struct SearchEndpoint {
    std::int64_t schema_version = SCHEMA_VERSION;
    std::string host = LOOPBACK_HOST;
    std::int64_t port = 0;
    std::string token;
    std::int64_t pid = 0;
    Instant started_at{};

    bool operator==(const SearchEndpoint&) const = default;
};

struct SearchRequest {
    std::int64_t chat_id = 0;
    std::string keyword;
    std::optional<Instant> start_utc;
    std::optional<Instant> end_utc;  // exclusive
    std::int64_t limit = 20;

    bool operator==(const SearchRequest&) const = default;
};

// Documents are compact UTF-8 JSON without the line feed that frames them on the channel.
// Every failure below is a SearchChannelError carrying the text to show.

// Validates the request exactly as the server will, then encodes it (at most MAX_REQUEST_BYTES).
[[nodiscard]] std::string encode_request(const SearchRequest& request, std::string_view token);
// A token other than `expected_token` fails with STALE_ENDPOINT_ERROR.
[[nodiscard]] SearchRequest decode_request(std::string_view raw, std::string_view expected_token);

// Validates and normalises every item with the receiver's rules before encoding.
[[nodiscard]] std::string encode_success(const std::vector<SelectableVideo>& items);
// White space collapsed, at most 500 characters; an empty text becomes INTERNAL_ERROR.
[[nodiscard]] std::string encode_error(std::string_view message);
// The results of a success response; an error response fails with its text (SearchChannelBusyError for
// BUSY_ERROR).
[[nodiscard]] std::vector<SelectableVideo> decode_response(std::string_view raw);

// The endpoint document alone, with the detailed error texts (the file readers hide them).
[[nodiscard]] std::string encode_endpoint(const SearchEndpoint& endpoint);
[[nodiscard]] SearchEndpoint decode_endpoint(std::string_view raw);

// Writes the endpoint file atomically, readable by its owner only.
void write_search_endpoint(const ProjectPaths& paths, const SearchEndpoint& endpoint);
// ENDPOINT_ERROR when there is no file; STALE_ENDPOINT_ERROR when it cannot be read or fails a check.
[[nodiscard]] SearchEndpoint read_search_endpoint(const ProjectPaths& paths);
// Deletes the endpoint file only while it carries `token`; never fails.
void remove_search_endpoint(const ProjectPaths& paths, std::string_view token) noexcept;

// Constant-time comparison of two tokens (lengths may differ).
[[nodiscard]] bool search_tokens_equal(std::string_view a, std::string_view b) noexcept;

// 32 bytes from the system's secure random source, URL-safe Base64 without padding (43 characters).
[[nodiscard]] std::string new_search_token();

}  // namespace corvane
