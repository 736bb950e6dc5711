// The state database: schema, migrations, the job queue and its claim, outcome updates and counters.
#include "corvane/state.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <map>
#include <string_view>

#include "corvane/errors.hpp"
#include "corvane/paths.hpp"
#include "corvane/record.hpp"
#include "corvane/sqlite.hpp"

namespace corvane {
namespace {

// How long a statement waits for another connection's lock before it fails with SQLITE_BUSY: five
// seconds.
constexpr int BUSY_TIMEOUT_MS = 5000;
// A lower number is more urgent. The values are stored in rows and also written as literals in
// SQL_REQUEUE_JOB and SQL_COUNTS, so all these places must change together.
constexpr int PRIORITY_URGENT = 0;
constexpr int PRIORITY_HISTORY = 10;
// Every priority a row can hold, most urgent first; rows only ever get values of priority_of().
constexpr std::array<int, 2> PRIORITIES{PRIORITY_URGENT, PRIORITY_HISTORY};

// Runs at each writable open, so it must stay repeatable. It does not alter a table that already
// exists: a new column needs an entry in MIGRATIONS as well. The foreign key means a group row
// must be there before its first job. Dates are compared as text, so the stored format has to sort
// in time order.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS groups (
    chat_id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    download_history INTEGER NOT NULL DEFAULT 1,
    latest_seen_id INTEGER,
    history_cursor_id INTEGER,
    history_complete INTEGER NOT NULL DEFAULT 0,
    access_error TEXT
);
CREATE TABLE IF NOT EXISTS jobs (
    chat_id INTEGER NOT NULL,
    message_id INTEGER NOT NULL,
    group_title TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('live', 'catchup', 'history')),
    priority INTEGER NOT NULL,
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'downloading', 'retry_wait', 'completed', 'permanent_error')),
    message_date TEXT NOT NULL,
    mime_type TEXT,
    original_name TEXT,
    collection_title TEXT,
    extension TEXT NOT NULL,
    expected_size INTEGER,
    is_video INTEGER NOT NULL,
    is_animated INTEGER NOT NULL,
    is_round INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at TEXT,
    output_root TEXT,
    final_path TEXT,
    error TEXT,
    PRIMARY KEY (chat_id, message_id),
    FOREIGN KEY (chat_id) REFERENCES groups (chat_id)
);
CREATE INDEX IF NOT EXISTS jobs_next_idx ON jobs (status, priority, next_attempt_at, message_date DESC);
)sql";

// One added column: the statement in definition runs only when the table lacks that column.
struct _Migration {
    const char* table;
    const char* column;
    const char* definition;
};

// Older databases get these columns at the end of the table, which is harmless because the queries
// name their columns. SQLite accepts a NOT NULL column here only with a default that is not null.
constexpr std::array<_Migration, 3> MIGRATIONS{{
    {"groups", "download_history",
     "ALTER TABLE groups ADD COLUMN download_history INTEGER NOT NULL DEFAULT 1"},
    {"jobs", "output_root", "ALTER TABLE jobs ADD COLUMN output_root TEXT"},
    {"jobs", "collection_title", "ALTER TABLE jobs ADD COLUMN collection_title TEXT"},
}};

// Columns read back into a DownloadJob, in the order _job_from_row expects.
#define CORVANE_JOB_COLUMNS                                                                          \
    "j.chat_id, j.message_id, j.group_title, j.source, j.status, j.message_date, j.mime_type, "      \
    "j.original_name, j.collection_title, j.extension, j.expected_size, j.is_video, j.is_animated, " \
    "j.is_round, j.attempts, j.output_root"

// The placeholder numbers follow the argument order in _bind_message. The status is a literal, so
// after it the numbers lag one behind the column positions, and collection_title ends as ?14.
#define CORVANE_JOB_INSERT                                                                         \
    "INSERT INTO jobs (chat_id, message_id, group_title, source, priority, status, message_date, " \
    "mime_type, original_name, extension, expected_size, is_video, is_animated, is_round, "        \
    "collection_title) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"

// Without a conflict clause a second insert for the same message fails, so enqueue_manual_results
// looks for the row first, in the same transaction.
constexpr const char* SQL_INSERT_JOB = CORVANE_JOB_INSERT;

// One statement: a found-again message refreshes what is safe to refresh and never touches the outcome.
constexpr const char* SQL_UPSERT_JOB = CORVANE_JOB_INSERT R"sql(
ON CONFLICT (chat_id, message_id) DO UPDATE SET
    collection_title = CASE WHEN jobs.output_root IS NULL AND jobs.status <> 'completed'
                            THEN excluded.collection_title ELSE jobs.collection_title END,
    group_title = excluded.group_title,
    source = CASE WHEN jobs.status <> 'completed' AND excluded.priority < jobs.priority
                  THEN excluded.source ELSE jobs.source END,
    priority = CASE WHEN jobs.status <> 'completed' AND excluded.priority < jobs.priority
                    THEN excluded.priority ELSE jobs.priority END,
    message_date = CASE WHEN jobs.status <> 'completed' THEN excluded.message_date ELSE jobs.message_date END,
    mime_type = CASE WHEN jobs.status <> 'completed' THEN excluded.mime_type ELSE jobs.mime_type END,
    original_name = CASE WHEN jobs.status <> 'completed' THEN excluded.original_name ELSE jobs.original_name END,
    extension = CASE WHEN jobs.status <> 'completed' THEN excluded.extension ELSE jobs.extension END,
    expected_size = CASE WHEN jobs.status <> 'completed' THEN excluded.expected_size ELSE jobs.expected_size END,
    is_video = CASE WHEN jobs.status <> 'completed' THEN excluded.is_video ELSE jobs.is_video END,
    is_animated = CASE WHEN jobs.status <> 'completed' THEN excluded.is_animated ELSE jobs.is_animated END,
    is_round = CASE WHEN jobs.status <> 'completed' THEN excluded.is_round ELSE jobs.is_round END
)sql";

// Starts a job over as if it had just been found live: attempts, waiting time and error are
// cleared. Once an output root is bound, the collection title stays as it was, the same rule the
// upsert follows.
constexpr const char* SQL_REQUEUE_JOB = R"sql(
UPDATE jobs SET group_title = ?3, source = 'live', priority = 0, status = 'pending',
    message_date = ?4, mime_type = ?5, original_name = ?6, extension = ?7, expected_size = ?8,
    is_video = ?9, is_animated = ?10, is_round = ?11,
    collection_title = CASE WHEN output_root IS NULL THEN ?12 ELSE collection_title END,
    attempts = 0, next_attempt_at = NULL, error = NULL
WHERE chat_id = ?1 AND message_id = ?2
)sql";

// A group that was dropped and comes back keeps its latest_seen_id and history cursor, because the
// conflict branch does not set them.
constexpr const char* SQL_UPSERT_GROUP = R"sql(
INSERT INTO groups (chat_id, title, enabled, download_history) VALUES (?1, ?2, 1, ?3)
ON CONFLICT (chat_id) DO UPDATE SET title = excluded.title, enabled = 1,
    download_history = excluded.download_history
)sql";

// A pending row never carries next_attempt_at (every way into 'pending' clears it), so ordering by it
// first changes nothing and lets the claim walk jobs_next_idx in order without sorting.
constexpr const char* SQL_CLAIM_PENDING = "SELECT j.rowid, " CORVANE_JOB_COLUMNS R"sql(
FROM jobs AS j CROSS JOIN groups AS g ON g.chat_id = j.chat_id
WHERE j.status = 'pending' AND j.priority = ?1
  AND g.enabled = 1 AND (j.source <> 'history' OR g.download_history = 1)
ORDER BY j.next_attempt_at, j.message_date DESC
LIMIT 1
)sql";

// Only a due retry newer than the best pending job (?3, its date, or '' when there is none) can win; the
// date test runs on the index entry, so older due retries cost no row lookup and no sorting.
constexpr const char* SQL_CLAIM_RETRY = "SELECT j.rowid, " CORVANE_JOB_COLUMNS R"sql(
FROM jobs AS j CROSS JOIN groups AS g ON g.chat_id = j.chat_id
WHERE j.status = 'retry_wait' AND j.priority = ?1 AND j.next_attempt_at <= ?2 AND j.message_date > ?3
  AND g.enabled = 1 AND (j.source <> 'history' OR g.download_history = 1)
ORDER BY j.message_date DESC
LIMIT 1
)sql";

// Counts the attempt when the job is claimed, not when it fails, so an attempt cut short by a
// crash is counted too.
constexpr const char* SQL_CLAIM_MARK =
    "UPDATE jobs SET status = 'downloading', attempts = attempts + 1, next_attempt_at = NULL WHERE rowid = "
    "?1";

// One pass over every job: cheap for a normal queue, about a second at a million jobs.
constexpr const char* SQL_COUNTS = R"sql(
SELECT
    COALESCE(SUM(j.status = 'pending' AND j.priority = 0 AND g.enabled = 1), 0),
    COALESCE(SUM(j.status = 'pending' AND j.priority = 10 AND g.enabled = 1 AND g.download_history = 1), 0),
    COALESCE(SUM(j.source = 'history' AND j.status IN ('pending', 'retry_wait')
                 AND g.enabled = 1 AND g.download_history = 0), 0),
    COALESCE(SUM(j.status = 'retry_wait' AND g.enabled = 1
                 AND (j.source <> 'history' OR g.download_history = 1)), 0),
    COALESCE(SUM(j.status = 'completed'), 0),
    COALESCE(SUM(j.status = 'permanent_error'), 0)
FROM jobs AS j LEFT JOIN groups AS g ON g.chat_id = j.chat_id
)sql";

// Must stay in the column order of SQL_COUNTS, because counts() pairs the two by index. Unfinished
// jobs of disabled groups appear under none of these keys.
constexpr std::array<const char*, 6> COUNT_KEYS{"pending_live", "pending_history", "paused_history",
                                                "retry_wait",   "completed",       "permanent_error"};

// first is the column where the job's fields begin: 0 in find_job, 1 in the claim queries, which
// select the rowid in front. With first = 1 the chat id is read from column 1 and the output root
// from column 16.
DownloadJob _job_from_row(const Statement& row, int first) {
    const auto col = [first](int i) { return first + i; };
    DownloadJob job;
    job.chat_id = row.column_int64(col(0));
    job.message_id = row.column_int64(col(1));
    job.group_title = row.column_text(col(2));
    job.source = job_source_from_text(row.column_text(col(3)));
    job.status = job_status_from_text(row.column_text(col(4)));
    MessageInfo& m = job.message;
    m.chat_id = job.chat_id;
    m.message_id = job.message_id;
    m.date = parse_utc_text(row.column_text(col(5)));
    m.mime_type = row.column_optional_text(col(6));
    m.original_name = row.column_optional_text(col(7));
    m.collection_title = row.column_optional_text(col(8));
    m.extension = row.column_text(col(9));
    m.size = row.column_optional_int64(col(10));
    m.is_video = row.column_bool(col(11));
    m.is_animated = row.column_bool(col(12));
    m.is_round = row.column_bool(col(13));
    job.attempts = row.column_int64(col(14));
    // NULL means that no output root has been bound yet; the field then stays empty and
    // bind_output_root can still set it.
    if (const auto root = row.column_optional_text(col(15)))
        job.output_root = resolve_path(path_from_utf8(*root));
    return job;
}

// Reads by position, so the SELECT lists in group_states and get_group must keep this column
// order.
GroupState _group_from_row(const Statement& row) {
    GroupState g;
    g.chat_id = row.column_int64(0);
    g.title = row.column_text(1);
    g.enabled = row.column_bool(2);
    g.download_history = row.column_bool(3);
    g.latest_seen_id = row.column_optional_int64(4);
    g.history_cursor_id = row.column_optional_int64(5);
    g.history_complete = row.column_bool(6);
    g.access_error = row.column_optional_text(7);
    return g;
}

// Binds ?4.. of the insert (source, priority and the message's own fields) after chat, message and title.
void _bind_message(Statement& s, const MessageInfo& m, const std::string& group_title, JobSource source) {
    // Absent optional fields are bound as NULL. The priority is derived from the source here, so
    // the two cannot disagree in a new row.
    s.bind_all(m.chat_id, m.message_id, group_title, to_text(source), priority_of(source),
               to_utc_text(m.date), m.mime_type, m.original_name, m.extension, m.size, m.is_video,
               m.is_animated, m.is_round, m.collection_title);
}

}  // namespace

// Live and catch-up messages share the urgent level; only the history scan ranks behind them.
int priority_of(JobSource source) {
    return source == JobSource::HISTORY ? PRIORITY_HISTORY : PRIORITY_URGENT;
}

struct StateStore::Impl {
    // Declared before cache, so on destruction the cached statements are finalized before the
    // connection closes.
    Database db;
    std::function<Instant()> clock;
    // Hot statements stay prepared; each use resets them so no read snapshot is left open.
    std::map<const char*, Statement> cache;

    Impl(const fs::path& file, OpenMode mode, std::function<Instant()> c)
        : db(file, mode), clock(std::move(c)) {}

    // Borrows a cached statement and resets it when the scope ends, also when an exception passes
    // through. Two leases on the same SQL must not overlap, since they share one statement and the
    // first to end would reset it under the other.
    class Lease {
    public:
        explicit Lease(Statement& s) : s_(s) {}
        ~Lease() { s_.reset(); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Statement* operator->() { return &s_; }
        Statement& operator*() { return s_; }

    private:
        Statement& s_;
    };

    // The cache key is the address of the text, not its content, so pass only strings that live as
    // long as the program, such as literals. A temporary buffer could later reuse an address and
    // fetch the wrong statement. References to map entries stay valid when others are added.
    Lease use(const char* sql) {
        auto it = cache.find(sql);
        if (it == cache.end()) it = cache.emplace(sql, db.prepare(sql)).first;
        return Lease(it->second);
    }

    // A clock passed in through the options replaces the real time, for example to control when
    // retries are due.
    [[nodiscard]] Instant now() const { return clock ? clock() : utc_now(); }

    void apply_settings(bool read_only) {
        db.set_busy_timeout(BUSY_TIMEOUT_MS);
        // SQLite keeps this setting per connection and normally leaves it off, so it is needed at
        // each open.
        db.execute("PRAGMA foreign_keys = ON");
        // The journal settings below can write to the file, which a read-only connection may not
        // do.
        if (read_only) return;
        db.execute("PRAGMA journal_mode = WAL");
        // WAL with NORMAL: a commit is not synced until the next checkpoint, so a power cut can lose the
        // last few committed changes, never the file's consistency or the order of changes. The worst
        // case is a finished job found 'downloading' again (recover_inflight requeues it) or a scan cursor
        // that steps back (the scan finds the same messages again; upsert_job is idempotent).
        db.execute("PRAGMA synchronous = NORMAL");
    }

    bool has_column(const char* table, const char* column) {
        Statement s = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
        s.bind_all(std::string_view(table), std::string_view(column));
        return s.step();
    }

    // The write lock is taken before the columns are checked, so two processes opening the same
    // old file cannot both find a column missing and add it twice. A new file gets all columns
    // from SCHEMA and needs no migration. A failure rolls the whole step back.
    void create_schema() {
        Transaction tx(db, TransactionMode::IMMEDIATE);
        db.execute(SCHEMA);
        for (const auto& m : MIGRATIONS) {
            if (!has_column(m.table, m.column)) db.execute(m.definition);
        }
        tx.commit();
    }

    // Opens no transaction of its own, so reconcile_targets can call it inside the one it already
    // holds.
    std::set<std::int64_t> enabled_ids() {
        std::set<std::int64_t> ids;
        Statement s = db.prepare("SELECT chat_id FROM groups WHERE enabled = 1");
        while (s.step()) ids.insert(s.column_int64(0));
        return ids;
    }

    std::optional<DownloadJob> find_job(std::int64_t chat_id, std::int64_t message_id) {
        auto s =
            use("SELECT " CORVANE_JOB_COLUMNS " FROM jobs AS j WHERE j.chat_id = ?1 AND j.message_id = ?2");
        s->bind_all(chat_id, message_id);
        if (!s->step()) return std::nullopt;
        return _job_from_row(*s, 0);
    }

    // The job's key fills ?1 and ?2, and the extra arguments follow from ?3. An update that
    // matches no row passes silently; bind_output_root therefore reads its result back.
    template <class... Args>
    void update_outcome(const char* sql, const DownloadJob& job, const Args&... more) {
        auto s = use(sql);
        s->bind_all(job.chat_id, job.message_id, more...).run();
    }
};

StateStore::StateStore(const std::filesystem::path& database, StateStoreOptions options) {
    const fs::path file = resolve_path(database);
    // A bare file name has no parent to create, and a read-only store leaves the disk unchanged.
    if (!options.read_only && file.has_parent_path()) fs::create_directories(file.parent_path());
    impl_ =
        std::make_unique<Impl>(file, options.read_only ? OpenMode::READ_ONLY : OpenMode::READ_WRITE_CREATE,
                               std::move(options.clock));
    impl_->apply_settings(options.read_only);
    if (!options.read_only) impl_->create_schema();
}

StateStore::~StateStore() = default;

// The statements must be finalized before the connection goes. A later call has to prepare its
// statement again and then fails with the "connection closed" error.
void StateStore::close() {
    impl_->cache.clear();
    impl_->db.close();
}

std::pair<std::set<std::int64_t>, std::set<std::int64_t>> StateStore::reconcile_targets(
    const std::vector<GroupTarget>& targets) {
    // Immediate: the transaction reads before it writes, and a deferred one would fail at once (instead of
    // waiting) if the other process committed in between.
    Transaction tx(impl_->db, TransactionMode::IMMEDIATE);
    // Read before anything is disabled, because it is the old side of the comparison below.
    const std::set<std::int64_t> current = impl_->enabled_ids();
    std::set<std::int64_t> incoming;
    for (const auto& t : targets) incoming.insert(t.chat_id);
    // Disables all groups, and the upserts then enable the targets again. Other connections see
    // only the committed result. Dropped groups keep their row, cursors and jobs, so they can
    // resume later.
    impl_->db.execute("UPDATE groups SET enabled = 0");
    for (const auto& t : targets) {
        auto s = impl_->use(SQL_UPSERT_GROUP);
        s->bind_all(t.chat_id, t.title, t.download_history).run();
    }
    tx.commit();
    std::set<std::int64_t> added;
    std::set<std::int64_t> removed;
    // set_difference needs sorted input, which std::set provides. Example: with {1, 2} enabled and
    // targets {2, 3}, added is {3} and removed is {1}.
    std::set_difference(incoming.begin(), incoming.end(), current.begin(), current.end(),
                        std::inserter(added, added.end()));
    std::set_difference(current.begin(), current.end(), incoming.begin(), incoming.end(),
                        std::inserter(removed, removed.end()));
    return {added, removed};
}

std::set<std::int64_t> StateStore::enabled_chat_ids() {
    return impl_->enabled_ids();
}

std::vector<GroupState> StateStore::group_states() {
    std::vector<GroupState> groups;
    Statement s = impl_->db.prepare(
        "SELECT chat_id, title, enabled, download_history, latest_seen_id, history_cursor_id, "
        "history_complete, access_error FROM groups ORDER BY chat_id");
    while (s.step()) groups.push_back(_group_from_row(s));
    return groups;
}

// Unlike get_job, an unknown id is an error here and not an empty result.
GroupState StateStore::get_group(std::int64_t chat_id) {
    Statement s = impl_->db.prepare(
        "SELECT chat_id, title, enabled, download_history, latest_seen_id, history_cursor_id, "
        "history_complete, access_error FROM groups WHERE chat_id = ?1");
    s.bind(1, chat_id);
    if (!s.step()) throw KeyError("未知群组: " + std::to_string(chat_id));
    return _group_from_row(s);
}

void StateStore::set_latest_seen(std::int64_t chat_id, std::int64_t message_id) {
    // The mark moves only forward: with 100 stored, 90 changes nothing and 120 is taken. A group
    // without a mark accepts the first id it gets.
    auto s = impl_->use(
        "UPDATE groups SET latest_seen_id = ?2 "
        "WHERE chat_id = ?1 AND (latest_seen_id IS NULL OR latest_seen_id < ?2)");
    s->bind_all(chat_id, message_id).run();
}

void StateStore::set_history_cursor(std::int64_t chat_id, std::optional<std::int64_t> message_id,
                                    bool complete) {
    // Stored as given, with no forward-only guard: the cursor may move in either direction, and an
    // empty id clears it.
    auto s = impl_->use("UPDATE groups SET history_cursor_id = ?2, history_complete = ?3 WHERE chat_id = ?1");
    s->bind_all(chat_id, message_id, complete).run();
}

// Passing no error writes NULL, which is how a group that is reachable again loses its old
// message.
void StateStore::set_access_error(std::int64_t chat_id, const std::optional<std::string>& error) {
    auto s = impl_->use("UPDATE groups SET access_error = ?2 WHERE chat_id = ?1");
    s->bind_all(chat_id, error).run();
}

// Can be repeated for the same message. A history job (10) found again live (0) becomes live,
// since 0 < 10; a live job found by the history scan keeps its rank. The status is never changed,
// and a completed row takes over only the new group title.
void StateStore::upsert_job(const MessageInfo& message, const std::string& group_title, JobSource source) {
    auto s = impl_->use(SQL_UPSERT_JOB);
    _bind_message(*s, message, group_title, source);
    s->run();
}

std::map<JobKey, JobStatus> StateStore::job_statuses(const std::vector<JobKey>& keys) {
    std::map<JobKey, JobStatus> statuses;
    // One read transaction, so every answer comes from the same snapshot.
    Transaction tx(impl_->db);
    // A key without a job is left out of the result, so callers must treat a missing entry as "not
    // queued".
    for (const auto& key : keys) {
        auto s = impl_->use("SELECT status FROM jobs WHERE chat_id = ?1 AND message_id = ?2");
        s->bind_all(key.first, key.second);
        if (s->step()) statuses[key] = job_status_from_text(s->column_text(0));
    }
    tx.commit();
    return statuses;
}

ManualQueueSummary StateStore::enqueue_manual_results(const GroupTarget& group,
                                                      const std::vector<MessageInfo>& messages) {
    // All checks come before the transaction, so a refused selection writes nothing. They run as
    // separate passes, which fixes the order of the messages: duplicates first, then a wrong chat,
    // then files that cannot be downloaded.
    if (messages.empty()) throw ValidationError("请至少选择一个视频");
    std::set<JobKey> seen;
    for (const auto& m : messages) {
        if (!seen.insert({m.chat_id, m.message_id}).second) throw ValidationError("选择结果包含重复视频");
    }
    for (const auto& m : messages) {
        if (m.chat_id != group.chat_id) throw ValidationError("选择结果与目标群组或频道不一致");
    }
    for (const auto& m : messages) {
        if (!is_downloadable_video(m)) throw ValidationError("选择结果包含不可下载的视频");
    }

    ManualQueueSummary summary;
    // The first statement writes, so a deferred transaction takes the write lock (waiting) before any read.
    Transaction tx(impl_->db);
    // The group row must exist before its jobs because of the foreign key. This also enables the
    // group, since the claim skips jobs of disabled ones.
    impl_->use(SQL_UPSERT_GROUP)->bind_all(group.chat_id, group.title, group.download_history).run();
    for (const auto& m : messages) {
        // The lookup has its own block, so its statement is reset before the same row is written.
        std::optional<JobStatus> status;
        {
            auto s = impl_->use("SELECT status FROM jobs WHERE chat_id = ?1 AND message_id = ?2");
            s->bind_all(m.chat_id, m.message_id);
            if (s->step()) status = job_status_from_text(s->column_text(0));
        }
        if (!status) {
            auto s = impl_->use(SQL_INSERT_JOB);
            // A hand-picked message is queued as live, which puts it ahead of the history jobs.
            _bind_message(*s, m, group.title, JobSource::LIVE);
            s->run();
            ++summary.added;
        } else if (*status == JobStatus::COMPLETED) {
            // A finished download is only counted; choosing it again does not fetch it a second
            // time.
            ++summary.completed;
        } else if (*status == JobStatus::PERMANENT_ERROR) {
            auto s = impl_->use(SQL_REQUEUE_JOB);
            s->bind_all(m.chat_id, m.message_id, group.title, to_utc_text(m.date), m.mime_type,
                        m.original_name, m.extension, m.size, m.is_video, m.is_animated, m.is_round,
                        m.collection_title)
                .run();
            ++summary.requeued;
        } else {
            // Pending, downloading and waiting jobs are left as they are, including their
            // priority. Each message raises exactly one of the four counters, so together they
            // equal the number of messages.
            ++summary.already_queued;
        }
    }
    tx.commit();
    return summary;
}

// Picks the newest message of the most urgent level that has work, then marks it in the same
// transaction. Example: with a pending job of 3 May, a due retry of 5 May wins, while one of 1 May
// or of the same instant loses. Returns nothing when no job is ready.
std::optional<DownloadJob> StateStore::claim_next(std::optional<Instant> now) {
    const std::string at = to_utc_text(now ? *now : impl_->now());
    // The write lock is held from the selection to the mark, so two claimers cannot take the same
    // job.
    Transaction tx(impl_->db, TransactionMode::IMMEDIATE);
    std::optional<DownloadJob> best;
    std::int64_t best_rowid = 0;
    // History jobs are looked at only when no urgent job is pending or due, so a steady flow of
    // live messages holds the history back.
    for (const int priority : PRIORITIES) {
        // Without a pending job this stays empty and sorts before any date, so each due retry
        // passes the date test.
        std::string pending_date;
        {
            auto s = impl_->use(SQL_CLAIM_PENDING);
            s->bind(1, priority);
            if (s->step()) {
                best = _job_from_row(*s, 1);
                best_rowid = s->column_int64(0);
                pending_date = to_utc_text(best->message.date);
            }
        }
        {
            auto s = impl_->use(SQL_CLAIM_RETRY);
            s->bind_all(priority, at, pending_date);
            if (s->step()) {
                // Can overwrite the pending choice without comparing, because the query returns
                // only a job newer than that one.
                best = _job_from_row(*s, 1);
                best_rowid = s->column_int64(0);
            }
        }
        if (best) break;
    }
    if (!best) {
        tx.commit();
        return std::nullopt;
    }
    impl_->use(SQL_CLAIM_MARK)->bind(1, best_rowid).run();
    tx.commit();
    // The job was read before the mark was written, so the returned copy repeats the same two
    // changes to match its row.
    return with(*best, [](DownloadJob& j) {
        j.status = JobStatus::DOWNLOADING;
        j.attempts += 1;
    });
}

void StateStore::release(const DownloadJob& job) {
    // The status condition keeps a late release from reopening a job that has been completed or
    // set aside in the meantime.
    impl_->update_outcome(
        "UPDATE jobs SET status = 'pending', next_attempt_at = NULL, error = NULL "
        "WHERE chat_id = ?1 AND message_id = ?2 AND status = 'downloading'",
        job);
}

// The first root bound wins. If A is stored and a call brings B, the update matches nothing and
// the returned job carries A, so a job keeps its folder when the configured root changes.
DownloadJob StateStore::bind_output_root(const DownloadJob& job, const std::filesystem::path& root) {
    Transaction tx(impl_->db);
    impl_->update_outcome(
        "UPDATE jobs SET output_root = ?3 WHERE chat_id = ?1 AND message_id = ?2 AND output_root IS NULL",
        job, path_to_utf8(resolve_path(root)));
    std::optional<std::string> stored;
    {
        auto s = impl_->use("SELECT output_root FROM jobs WHERE chat_id = ?1 AND message_id = ?2");
        s->bind_all(job.chat_id, job.message_id);
        if (s->step()) stored = s->column_optional_text(0);
    }
    // No stored value means the job does not exist; the exception leaves before the commit and the
    // transaction is rolled back.
    if (!stored) throw RuntimeError("下载任务输出目录绑定失败");
    tx.commit();
    return with(job, [&](DownloadJob& j) { j.output_root = resolve_path(path_from_utf8(*stored)); });
}

std::optional<DownloadJob> StateStore::get_job(std::int64_t chat_id, std::int64_t message_id) {
    return impl_->find_job(chat_id, message_id);
}

void StateStore::mark_completed(const DownloadJob& job, const std::filesystem::path& final_path) {
    // Clears the error and the retry time as well, so a finished row shows no trace of earlier
    // failed attempts.
    impl_->update_outcome(
        "UPDATE jobs SET status = 'completed', final_path = ?3, error = NULL, next_attempt_at = NULL "
        "WHERE chat_id = ?1 AND message_id = ?2",
        job, path_to_utf8(final_path));
}

void StateStore::mark_retry(const DownloadJob& job, const std::string& error, double delay_seconds) {
    // Rounded to whole microseconds: a delay of 1.5 seconds becomes 1,500,000. The job is due once
    // the claim's time text has reached the stored one.
    const auto delay = std::chrono::microseconds(std::llround(delay_seconds * 1'000'000.0));
    impl_->update_outcome(
        "UPDATE jobs SET status = 'retry_wait', error = ?3, next_attempt_at = ?4 "
        "WHERE chat_id = ?1 AND message_id = ?2",
        job, error, to_utc_text(impl_->now() + delay));
}

void StateStore::mark_permanent_error(const DownloadJob& job, const std::string& error) {
    // Neither claim query selects this status, so the job rests until enqueue_manual_results
    // queues it again.
    impl_->update_outcome(
        "UPDATE jobs SET status = 'permanent_error', error = ?3, next_attempt_at = NULL "
        "WHERE chat_id = ?1 AND message_id = ?2",
        job, error);
}

// Must run while nothing is downloading, because it treats each 'downloading' row as left over
// from an interrupted run. The rows keep their attempts count.
std::vector<JobKey> StateStore::recover_inflight() {
    Transaction tx(impl_->db, TransactionMode::IMMEDIATE);
    std::vector<JobKey> keys;
    {
        Statement s = impl_->db.prepare(
            "SELECT chat_id, message_id FROM jobs WHERE status = 'downloading' ORDER BY chat_id, message_id");
        while (s.step()) keys.emplace_back(s.column_int64(0), s.column_int64(1));
    }
    // The write lock has been held since before the SELECT, so the rows changed here are exactly
    // the keys returned.
    impl_->db.execute(
        "UPDATE jobs SET status = 'pending', next_attempt_at = NULL WHERE status = 'downloading'");
    tx.commit();
    return keys;
}

std::int64_t StateStore::job_count() {
    auto s = impl_->use("SELECT COUNT(*) FROM jobs");
    s->step();
    return s->column_int64(0);
}

JobCounts StateStore::counts() {
    auto s = impl_->use(SQL_COUNTS);
    JobCounts counts;
    // An aggregate without GROUP BY gives one row even for an empty table, so the result of step()
    // needs no test; COALESCE turns the empty sums into 0.
    s->step();
    for (std::size_t i = 0; i < COUNT_KEYS.size(); ++i) {
        counts[COUNT_KEYS[i]] = s->column_int64(static_cast<int>(i));
    }
    return counts;
}

std::vector<std::string> StateStore::explain_claim() {
    std::vector<std::string> lines;
    for (const char* sql : {SQL_CLAIM_PENDING, SQL_CLAIM_RETRY}) {
        // Prepared directly and not through the cache, because this text is a temporary and the
        // cache goes by address.
        Statement s = impl_->db.prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
        s.bind(1, PRIORITY_URGENT);
        // Both sides are the same constants, so comparing pointers is enough. Only the retry query
        // has the second and third parameter; binding them for the pending query would be an
        // error.
        if (sql == SQL_CLAIM_RETRY) s.bind(2, to_utc_text(impl_->now())).bind(3, "");
        while (s.step()) lines.push_back(s.column_text(3));
    }
    return lines;
}

}  // namespace corvane
