// State store at scale: 1,000,000 jobs over 50 chats. Prints one figure a line.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "corvane/instant.hpp"
#include "corvane/paths.hpp"
#include "corvane/sqlite.hpp"
#include "corvane/state.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a database of a million jobs, then times the store's operations on it one after another.
// The fill opens the store first and then inserts rows directly, so that status, source and retry
// time can be chosen per row. The timed phases share one open store and change its data: claims
// complete jobs, the stress phase moves retry times, and the history scan adds rows. Their order
// is therefore part of what is measured, and moving a phase changes the figures of those after it.
constexpr int CHATS = 50;
constexpr int JOBS = 1'000'000;
constexpr int PAUSED_CHATS = 5;   // history switched off
constexpr int REMOVED_CHATS = 2;  // no longer a target

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is rounded down: for
// 3000 values and p = 0.99, 0.99 * 2999 = 2969.01 gives index 2969. The list must not be empty,
// because size() - 1 would wrap around; the callers here add a sample before they can leave their
// loops.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// Status mix of a store that has run for a while: most history done, a long pending history tail,
// a few live jobs waiting, some retries and permanent failures.
const char* status_for(std::mt19937_64& random, bool history) {
    // One draw from 0 to 999 is compared with cumulative limits, so the order of the tests
    // matters. For history that gives 55% completed, 41% pending, 2.5% waiting for retry and 1.5%
    // failed for good; for the rest 90%, 6%, 3% and 1%.
    const auto roll = random() % 1000;
    if (history) {
        if (roll < 550) return "completed";
        if (roll < 960) return "pending";
        if (roll < 985) return "retry_wait";
        return "permanent_error";
    }
    if (roll < 900) return "completed";
    if (roll < 960) return "pending";
    if (roll < 990) return "retry_wait";
    return "permanent_error";
}

void fill(const fs::path& file) {
    {
        // The store lives only in this block, so it is gone before the second connection opens the
        // same file for the bulk insert.
        StateStore store(file);
        std::vector<GroupTarget> targets;
        for (int c = 1; c <= CHATS; ++c)
            targets.push_back({-1000 - c, "频道 " + std::to_string(c), c > PAUSED_CHATS});
        store.reconcile_targets(targets);
        // Leaves out chats -1049 and -1050. The loop below still runs over all 50 chats, so 40,000
        // jobs belong to chats that are no longer targets, and claiming has to cope with them.
        targets.resize(CHATS - REMOVED_CHATS);  // the last chats were removed
        store.reconcile_targets(targets);
    }
    Database db(file, OpenMode::READ_WRITE);
    // One transaction around all inserts; without it SQLite would commit each of the million rows
    // separately.
    Transaction tx(db);
    Statement insert = db.prepare(
        "INSERT INTO jobs (chat_id, message_id, group_title, source, priority, status, message_date, "
        "mime_type, "
        "original_name, extension, expected_size, is_video, is_animated, is_round, attempts, "
        "next_attempt_at, "
        "collection_title, output_root, final_path, error) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'video/mp4', ?8, '.mp4', ?9, 1, 0, 0, ?10, ?11, ?12, ?13, ?14, "
        "?15)");
    std::mt19937_64 random(42);
    const Instant newest = parse_utc_text("2026-12-01T00:00:00+00:00");
    const int per_chat = JOBS / CHATS;
    for (int c = 1; c <= CHATS; ++c) {
        for (int i = 0; i < per_chat; ++i) {
            // Message ids grow with time; ~8% of each chat arrived live, the rest came from history.
            const std::int64_t message_id = per_chat - i;
            // With 20,000 jobs per chat the limit is 1600: i from 0 to 1599, the newest ids 20000
            // down to 18401, did not come from history.
            const bool history = i >= per_chat * 8 / 100;
            const char* status = status_for(random, history);
            // Messages lie 37 minutes apart and the random shift stays below 30, so dates keep the
            // same order as ids. The oldest message of a chat is about 514 days before the newest.
            const Instant date = newest - std::chrono::minutes(i * 37 + static_cast<int>(random() % 30));
            const bool retry = std::string_view(status) == "retry_wait";
            const bool done = std::string_view(status) == "completed";
            // A due retry of a watched chat is claimed by the next free worker, so most retries wait on
            // their schedule (up to 900 s ahead); a few are due.
            const bool overdue = random() % 50 == 0;
            // Relative to the instant that main later passes as the current time: overdue rows
            // fall 0 to 899 seconds before it, the others 1 to 900 seconds after it.
            const Instant due = newest + std::chrono::seconds(overdue ? -static_cast<int>(random() % 900)
                                                                      : 1 + static_cast<int>(random() % 900));
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
            insert.bind_all(
                std::int64_t{-1000 - c}, message_id, "频道 " + std::to_string(c),
                history ? "history" : (random() % 2 ? "live" : "catchup"), history ? 10 : 0, status,
                to_utc_text(date), "视频_" + std::to_string(message_id) + ".mp4",
                static_cast<std::int64_t>(random() % 2'000'000'000), done || retry ? 1 : 0,
                retry ? std::optional<std::string>(to_utc_text(due)) : std::nullopt,
                random() % 4 == 0 ? std::optional<std::string>("剧集 " + std::to_string(c)) : std::nullopt,
                done ? std::optional<std::string>("/data/downloads") : std::nullopt,
                done ? std::optional<std::string>("/data/downloads/x/" + std::to_string(message_id) + ".mp4")
                     : std::nullopt,
                retry ? std::optional<std::string>("网络错误") : std::nullopt);
            insert.run();
        }
    }
    tx.commit();
    // Gathers statistics on the filled tables for SQLite's query planner. Run before the fill, it
    // would describe empty tables.
    db.execute("ANALYZE");
}

}  // namespace

// An optional argument names a folder to keep the filled database in (for looking at it afterwards).
int main(int argc, char** argv) {
    const bool keep = argc > 1;
    const fs::path dir =
        keep ? fs::path(argv[1])
             : fs::temp_directory_path() / ("corvane-state-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "state.sqlite3";
    const auto fill_start = Clock::now();
    fill(file);
    std::printf("fill_1m_jobs_seconds %.1f\n",
                std::chrono::duration<double>(Clock::now() - fill_start).count());

    const Instant now = parse_utc_text("2026-12-01T00:00:00+00:00");
    // The store's clock stands still at the instant the fill used as its newest date, so the same
    // retries are due on whatever day the bench runs.
    StateStore store(file, StateStoreOptions{[now] { return now; }});
    std::printf("job_count %lld\n", static_cast<long long>(store.job_count()));
    for (const auto& line : store.explain_claim()) std::printf("claim_plan %s\n", line.c_str());

    // claim_next, each claimed job then completed (not timed), as the worker does.
    std::vector<double> claims;
    for (int i = 0; i < 3000; ++i) {
        const auto start = Clock::now();
        auto job = store.claim_next(now);
        // The sample is stored before the check for an empty result, so a final claim that finds
        // nothing counts as well.
        claims.push_back(micros(Clock::now() - start));
        if (!job) break;
        store.mark_completed(*job, "/data/downloads/done.mp4");
    }
    std::printf("claim_next_median_us %.1f\n", percentile(claims, 0.5));
    std::printf("claim_next_p99_us %.1f\n", percentile(claims, 0.99));

    // Stress: every retry due at once (a long outage just ended).
    {
        // A second connection beside the store's own, closed at the end of the block before timing
        // resumes. The new time is one hour before the fixed clock, which makes every waiting
        // retry due.
        Database db(file, OpenMode::READ_WRITE);
        db.set_busy_timeout(5000);
        db.execute(
            "UPDATE jobs SET next_attempt_at = '2026-11-30T23:00:00+00:00' WHERE status = 'retry_wait'");
    }
    std::vector<double> stressed;
    for (int i = 0; i < 1000; ++i) {
        const auto start = Clock::now();
        auto job = store.claim_next(now);
        stressed.push_back(micros(Clock::now() - start));
        if (!job) break;
        store.mark_completed(*job, "/data/downloads/done.mp4");
    }
    std::printf("claim_next_all_retries_due_median_us %.1f\n", percentile(stressed, 0.5));
    std::printf("claim_next_all_retries_due_p99_us %.1f\n", percentile(stressed, 0.99));

    std::vector<double> counts;
    for (int i = 0; i < 15; ++i) {
        const auto start = Clock::now();
        const auto c = store.counts();
        counts.push_back(micros(Clock::now() - start) / 1000.0);
        // The counts are printed from the first pass only, after its time has been taken.
        if (i == 0) {
            for (const auto& [key, value] : c)
                std::printf("count_%s %lld\n", key.c_str(), static_cast<long long>(value));
        }
    }
    std::printf("counts_median_ms %.1f\n", percentile(counts, 0.5));

    // History scan: one upsert and one cursor update per message, each its own transaction.
    {
        constexpr int MESSAGES = 20'000;
        // Chat -1006, the first one with history switched on and still a target. The new ids start
        // at 10,000,000, far above the filled 1 to 20,000, so each upsert adds a row instead of
        // meeting an existing one.
        const std::int64_t chat = -1000 - (PAUSED_CHATS + 1);
        const auto start = Clock::now();
        for (int i = 0; i < MESSAGES; ++i) {
            MessageInfo m;
            m.chat_id = chat;
            m.message_id = 10'000'000 + i;
            m.date = now - std::chrono::seconds(i);
            m.mime_type = "video/mp4";
            m.original_name = "scan.mp4";
            m.extension = ".mp4";
            m.size = 123456;
            m.is_video = true;
            store.upsert_job(m, "频道", JobSource::HISTORY);
            store.set_history_cursor(chat, m.message_id, false);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("history_scan_upserts_per_second %.0f\n", MESSAGES / seconds);
    }

    std::vector<JobKey> keys;
    std::mt19937_64 random(3);
    for (int i = 0; i < 100; ++i) {
        // Chats run from -1001 to -1050 and ids from 0 to 19999. The filled ids start at 1, so a
        // key with id 0 finds no job.
        keys.emplace_back(-1000 - static_cast<int>(random() % CHATS) - 1,
                          static_cast<std::int64_t>(random() % 20000));
    }
    std::vector<double> statuses;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        const auto found = store.job_statuses(keys);
        statuses.push_back(micros(Clock::now() - start));
        if (found.empty()) std::printf("job_statuses_found_none\n");
    }
    std::printf("job_statuses_100_keys_median_us %.1f\n", percentile(statuses, 0.5));

    // Closes the database before its folder may be deleted.
    store.close();
    if (!keep) fs::remove_all(dir);
    return 0;
}
