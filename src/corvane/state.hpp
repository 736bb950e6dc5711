// The state database: watched chats and the download job queue, in one SQLite file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/instant.hpp"
#include "corvane/models.hpp"

namespace corvane {

// Claim priorities: live and catch-up before history.
[[nodiscard]] int priority_of(JobSource source);

struct GroupState {
    std::int64_t chat_id = 0;
    std::string title;
    bool enabled = true;
    bool download_history = true;
    std::optional<std::int64_t> latest_seen_id;
    std::optional<std::int64_t> history_cursor_id;
    bool history_complete = false;
    std::optional<std::string> access_error;

    bool operator==(const GroupState&) const = default;
};

using JobKey = std::pair<std::int64_t, std::int64_t>;  // (chat_id, message_id)

// Counter names: pending_live, pending_history, paused_history, retry_wait, completed, permanent_error.
using JobCounts = std::map<std::string, std::int64_t>;

struct StateStoreOptions {
    // Wall clock for claim times and retry schedules; absent means utc_now.
    std::function<Instant()> clock;
    // Opens an existing file without creating, migrating or writing anything (the self-check).
    bool read_only = false;
};

class StateStore {
public:
    // Opens (creating) the database, applies the connection settings, creates and migrates the schema.
    explicit StateStore(const std::filesystem::path& database, StateStoreOptions options = {});
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    void close();

    // Groups
    std::pair<std::set<std::int64_t>, std::set<std::int64_t>> reconcile_targets(
        const std::vector<GroupTarget>& targets);
    [[nodiscard]] std::set<std::int64_t> enabled_chat_ids();
    [[nodiscard]] std::vector<GroupState> group_states();
    // KeyError "未知群组: {chat_id}" when missing.
    [[nodiscard]] GroupState get_group(std::int64_t chat_id);
    void set_latest_seen(std::int64_t chat_id, std::int64_t message_id);
    void set_history_cursor(std::int64_t chat_id, std::optional<std::int64_t> message_id, bool complete);
    void set_access_error(std::int64_t chat_id, const std::optional<std::string>& error);

    // Jobs
    void upsert_job(const MessageInfo& message, const std::string& group_title, JobSource source);
    [[nodiscard]] std::map<JobKey, JobStatus> job_statuses(const std::vector<JobKey>& keys);
    ManualQueueSummary enqueue_manual_results(const GroupTarget& group,
                                              const std::vector<MessageInfo>& messages);
    std::optional<DownloadJob> claim_next(std::optional<Instant> now = std::nullopt);
    void release(const DownloadJob& job);
    DownloadJob bind_output_root(const DownloadJob& job, const std::filesystem::path& root);
    [[nodiscard]] std::optional<DownloadJob> get_job(std::int64_t chat_id, std::int64_t message_id);
    void mark_completed(const DownloadJob& job, const std::filesystem::path& final_path);
    void mark_retry(const DownloadJob& job, const std::string& error, double delay_seconds);
    void mark_permanent_error(const DownloadJob& job, const std::string& error);
    std::vector<JobKey> recover_inflight();
    [[nodiscard]] std::int64_t job_count();
    [[nodiscard]] JobCounts counts();

    // SQLite's EXPLAIN QUERY PLAN of the claim's queries, one detail per line (for checks and benchmarks).
    [[nodiscard]] std::vector<std::string> explain_claim();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
