// Records shared across subsystems: targets, configuration, credentials, messages, jobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/instant.hpp"

namespace corvane {

enum class JobSource { LIVE, CATCHUP, HISTORY };
enum class JobStatus { PENDING, DOWNLOADING, RETRY_WAIT, COMPLETED, PERMANENT_ERROR };

// Text values as stored in the database ("live", "pending", ...).
[[nodiscard]] std::string_view to_text(JobSource source);
[[nodiscard]] std::string_view to_text(JobStatus status);
// Throw ValidationError for an unknown text.
[[nodiscard]] JobSource job_source_from_text(std::string_view text);
[[nodiscard]] JobStatus job_status_from_text(std::string_view text);

struct GroupTarget {
    std::int64_t chat_id = 0;
    std::string title;
    bool download_history = true;

    bool operator==(const GroupTarget&) const = default;
};

struct AppConfig {
    std::vector<GroupTarget> groups;
    std::int64_t config_poll_seconds = 5;
    bool prevent_sleep = true;
    std::optional<std::filesystem::path> download_root;

    bool operator==(const AppConfig&) const = default;

    // The same configuration, or ValidationError when it has no groups or repeats a chat id.
    const AppConfig& require_targets() const;
};

struct Credentials {
    std::int64_t api_id = 0;
    std::string api_hash;
    std::string phone;

    bool operator==(const Credentials&) const = default;

    const Credentials& validate_api() const;
    const Credentials& validate_phone_login() const;
    const Credentials& validate() const { return validate_api(); }
};

struct MessageInfo {
    std::int64_t chat_id = 0;
    std::int64_t message_id = 0;
    Instant date{};
    std::optional<std::string> mime_type;
    std::optional<std::string> original_name;
    std::string extension;
    std::optional<std::int64_t> size;
    bool is_video = false;
    bool is_animated = false;
    bool is_round = false;
    std::optional<std::string> collection_title;
    std::optional<std::int64_t> grouped_id;

    bool operator==(const MessageInfo&) const = default;
};

struct VideoSearchResult {
    MessageInfo message;
    std::optional<std::int64_t> duration_seconds;
    std::string caption;

    bool operator==(const VideoSearchResult&) const = default;
};

struct DownloadJob {
    std::int64_t chat_id = 0;
    std::int64_t message_id = 0;
    std::string group_title;
    JobSource source = JobSource::LIVE;
    JobStatus status = JobStatus::PENDING;
    MessageInfo message;
    std::int64_t attempts = 0;
    std::optional<std::filesystem::path> output_root;

    bool operator==(const DownloadJob&) const = default;
};

struct ManualQueueSummary {
    std::int64_t added = 0;
    std::int64_t requeued = 0;
    std::int64_t already_queued = 0;
    std::int64_t completed = 0;

    bool operator==(const ManualQueueSummary&) const = default;
};

// Not animated, not round, and either marked as video or of a "video/" MIME type (any letter case).
[[nodiscard]] bool is_downloadable_video(const MessageInfo& message);

// True when the text is empty or only white space (Unicode sense).
[[nodiscard]] bool is_blank(std::string_view text);

// The text without leading and trailing white space (Unicode sense).
[[nodiscard]] std::string_view trim_blank(std::string_view text);

}  // namespace corvane
