// State store on a real SQLite file: claim order, retry times, upsert rules, manual queueing, reconcile,
// migration of an older file and two processes claiming at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "corvane/errors.hpp"
#include "corvane/paths.hpp"
#include "corvane/record.hpp"
#include "corvane/sqlite.hpp"
#include "corvane/state.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Times in the tables pass through the store's own parser, so an offset is converted: 18:00+08:00
// becomes the instant 10:00 UTC.
Instant at(const char* text) {
    return parse_utc_text(text);
}

// Owns one directory per instance. Its name joins a random number and the process id, which keeps
// test processes running side by side apart.
class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() /
                ("corvane-state-" + std::to_string(rd()) + std::to_string(::getpid()));
        fs::create_directories(path_);
    }
    // The error_code overload reports a failed removal through ec instead of throwing. A
    // destructor is noexcept by default, so an exception escaping here would end the whole test
    // program.
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Builds a message the store accepts for download. Calls without a date get the same date, so jobs
// made that way tie on it and differ by id, source or an explicit date. Fields not set here, such
// as collection_title and is_animated, keep their defaults.
MessageInfo video(std::int64_t chat_id, std::int64_t message_id,
                  const char* date = "2024-05-01T10:00:00+00:00") {
    MessageInfo m;
    m.chat_id = chat_id;
    m.message_id = message_id;
    m.date = at(date);
    m.mime_type = "video/mp4";
    m.original_name = "clip.mp4";
    m.extension = ".mp4";
    m.size = 1000;
    m.is_video = true;
    return m;
}

class StateTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // Also serves as a service restart within a test. The reset comes first because assigning a
    // new store directly would construct it while the old one still held the file. The clock
    // lambda reads the fixture member at the time of the call and does not copy it.
    void open() {
        store.reset();
        store = std::make_unique<StateStore>(file(), StateStoreOptions{[this] { return clock; }});
    }

    // The folder "sub" is not made by TempFolder, so opening the store has to create it. It also
    // lets a test drop the database and any side files SQLite put next to it by removing one
    // folder.
    [[nodiscard]] fs::path file() const { return dir.path() / "sub" / "state.sqlite3"; }

    void targets(std::vector<GroupTarget> t) { store->reconcile_targets(t); }

    // A column of one job row, read straight from the file.
    std::optional<std::string> column(std::int64_t chat, std::int64_t message, const std::string& name) {
        // A second, read-only connection sees just what the store has committed, so these checks
        // cover the file and not values cached in the store object.
        Database db(file(), OpenMode::READ_ONLY);
        // SQL parameters can stand for values but not for column names, so the name is joined into
        // the text. Callers pass literals from this file.
        Statement s = db.prepare("SELECT " + name + " FROM jobs WHERE chat_id = ?1 AND message_id = ?2");
        s.bind_all(chat, message);
        // A missing row and a NULL column both come back as nullopt. Tests use both meanings:
        // "status" of a job that was never inserted, and "error" after it was cleared.
        if (!s.step()) return std::nullopt;
        return s.column_optional_text(0);
    }

    // Returns the claim order. A claimed job becomes downloading and is not handed out again, so
    // the loop ends once nothing is claimable at the given time.
    std::vector<JobKey> drain(std::optional<Instant> now = std::nullopt) {
        std::vector<JobKey> order;
        while (auto job = store->claim_next(now)) order.emplace_back(job->chat_id, job->message_id);
        return order;
    }

    // Members are destroyed in reverse order, so with dir declared first the store closes its file
    // before the folder is removed.
    TempFolder dir;
    // This clock stands still unless a test changes it, which makes retry times exact: a delay of
    // 2.5 seconds is stored as 00:00:02.500000.
    Instant clock = at("2024-06-01T00:00:00+00:00");
    std::unique_ptr<StateStore> store;
};

// The store compares instants as texts, so the text form must sort exactly like the instants.
TEST(UtcText, RoundTripsAndSortsLikeInstants) {
    // Pairs of input and canonical text. A missing offset counts as UTC, a zero fraction is left
    // out, and any other fraction is written with six digits. The last two rows are the ends of
    // the four-digit year range.
    const struct {
        const char* input;
        const char* text;
    } cases[] = {
        {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00"},
        {"2024-05-01T18:00:00+08:00", "2024-05-01T10:00:00+00:00"},
        {"2024-05-01T10:00:00", "2024-05-01T10:00:00+00:00"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500000+00:00"},
        {"2024-05-01T10:00:00.000001+00:00", "2024-05-01T10:00:00.000001+00:00"},
        {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00"},
        {"9999-12-31T23:59:59.999999+00:00", "9999-12-31T23:59:59.999999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_utc_text(at(c.input)), c.text) << c.input;

    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    const Instant base = at("2024-05-01T10:00:00+00:00");
    std::vector<Instant> instants;
    for (int i = 0; i < 2000; ++i) {
        // Offsets run from -2 s to +1.999999 s, which keeps the instants close together and makes
        // many pairs share their leading text, down to the second.
        const auto offset =
            std::chrono::microseconds(static_cast<std::int64_t>(random() % 4'000'000) - 2'000'000);
        // Every third offset is cut to whole seconds, towards zero, so -1.5 s becomes -1 s. This
        // mixes texts with and without a fraction, the case where text order could part from time
        // order.
        instants.push_back(base + (i % 3 == 0 ? std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::duration_cast<std::chrono::seconds>(offset))
                                              : offset));
    }
    for (std::size_t i = 1; i < instants.size(); ++i) {
        const auto& a = instants[i - 1];
        const auto& b = instants[i];
        // The mixed form sorts correctly because '+' comes before '.' in ASCII: "10:00:00+00:00"
        // is less than "10:00:00.500000+00:00", just as the whole second is earlier than the half
        // second after it.
        EXPECT_EQ(a < b, to_utc_text(a) < to_utc_text(b)) << to_utc_text(a) << " " << to_utc_text(b);
        EXPECT_EQ(parse_utc_text(to_utc_text(a)), a);
    }
}

TEST_F(StateTest, ClaimOrderAndEligibility) {
    // The expected list is the complete claim order, so a job that setup creates but the list
    // omits must not be claimable at that time.
    struct Case {
        const char* name;
        std::function<void(StateStore&)> setup;
        std::vector<JobKey> expected;
    };
    // Equal to the fixture clock, so a retry with delay 0 falls due exactly at this instant.
    const Instant now = at("2024-06-01T00:00:00+00:00");
    const std::vector<Case> cases = {
        {"live before history of equal date",
         [](StateStore& s) {
             // Both jobs have the same date, so the result rests on priority: live is stored as 0
             // and history as 10, and the lower number goes first.
             s.upsert_job(video(1, 10), "A", JobSource::HISTORY);
             s.upsert_job(video(1, 11), "A", JobSource::LIVE);
         },
         {{1, 11}, {1, 10}}},
        {"newest first within a priority",
         [](StateStore& s) {
             // Live and catch-up share priority 0, so their dates decide: 21 on 2 May, then 22,
             // half a second later than 20. History follows although its dates are newer, with 4
             // May before 3 May.
             s.upsert_job(video(1, 20, "2024-05-01T10:00:00+00:00"), "A", JobSource::LIVE);
             s.upsert_job(video(1, 21, "2024-05-02T10:00:00+00:00"), "A", JobSource::CATCHUP);
             s.upsert_job(video(1, 22, "2024-05-01T10:00:00.500000+00:00"), "A", JobSource::LIVE);
             s.upsert_job(video(1, 5, "2024-05-03T10:00:00+00:00"), "A", JobSource::HISTORY);
             s.upsert_job(video(1, 4, "2024-05-04T10:00:00+00:00"), "A", JobSource::HISTORY);
         },
         {{1, 21}, {1, 22}, {1, 20}, {1, 4}, {1, 5}}},
        {"retry due exactly now is claimable, one second later is not",
         [now](StateStore& s) {
             s.upsert_job(video(1, 30, "2024-05-01T10:00:00+00:00"), "A", JobSource::LIVE);
             s.upsert_job(video(1, 31, "2024-05-02T10:00:00+00:00"), "A", JobSource::LIVE);
             // Claims come newest first, so this one yields 31 and the next yields 30. Job 31 is
             // due at once, while 30 falls due one second after the drain time and stays out of
             // the result.
             auto newer = s.claim_next(now);
             auto older = s.claim_next(now);
             s.mark_retry(*newer, "x", 0);  // due at the store clock, which equals `now`
             s.mark_retry(*older, "x", 1);
         },
         {{1, 31}}},
        {"due retries and pending jobs of one priority interleave by date",
         [now](StateStore& s) {
             s.upsert_job(video(1, 60, "2024-05-01T00:00:00+00:00"), "A", JobSource::LIVE);
             s.upsert_job(video(1, 61, "2024-05-03T00:00:00+00:00"), "A", JobSource::LIVE);
             s.upsert_job(video(1, 62, "2024-05-05T00:00:00+00:00"), "A", JobSource::LIVE);
             // The two claims take 62 and 61 and turn them into due retries, while 60 stays
             // pending. With 63 and 64 added, the result runs from 5 May down to 1 May and
             // alternates between the two states, so neither state goes first as a block.
             auto newest = s.claim_next(now);
             auto middle = s.claim_next(now);
             s.mark_retry(*newest, "x", 0);
             s.mark_retry(*middle, "x", 0);
             s.upsert_job(video(1, 63, "2024-05-04T00:00:00+00:00"), "A", JobSource::CATCHUP);
             s.upsert_job(video(1, 64, "2024-05-02T00:00:00+00:00"), "A", JobSource::LIVE);
         },
         {{1, 62}, {1, 63}, {1, 61}, {1, 64}, {1, 60}}},
        {"a due urgent retry beats pending history",
         [now](StateStore& s) {
             // By date alone, 41 from 30 May would beat 40 from January. Priority 0 survives the
             // retry and puts 40 first.
             s.upsert_job(video(1, 40, "2024-01-01T00:00:00+00:00"), "A", JobSource::LIVE);
             auto a = s.claim_next(now);
             s.mark_retry(*a, "x", 0);
             s.upsert_job(video(1, 41, "2024-05-30T00:00:00+00:00"), "A", JobSource::HISTORY);
         },
         {{1, 40}, {1, 41}}},
        {"removed chat and paused history are left alone",
         [](StateStore& s) {
             // The jobs need their chats in place first. The second reconcile then drops chat 3,
             // which takes 53 out of the running. Chat 2 has history off, so 51 is held back while
             // its live job 52 still goes out, ahead of 50 because 2 May is newer than 1 May.
             s.reconcile_targets({{1, "A", true}, {2, "B", false}, {3, "C", true}});
             s.upsert_job(video(1, 50), "A", JobSource::LIVE);
             s.upsert_job(video(2, 51, "2024-05-09T00:00:00+00:00"), "B", JobSource::HISTORY);
             s.upsert_job(video(2, 52, "2024-05-02T00:00:00+00:00"), "B", JobSource::LIVE);
             s.upsert_job(video(3, 53, "2024-05-09T00:00:00+00:00"), "C", JobSource::LIVE);
             s.reconcile_targets({{1, "A", true}, {2, "B", false}});
         },
         {{2, 52}, {1, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty database. The store is closed before its folder is deleted, and
        // open() then creates a new file.
        store.reset();
        fs::remove_all(dir.path() / "sub");
        open();
        targets({{1, "A", true}});
        c.setup(*store);
        EXPECT_EQ(drain(now), c.expected);
    }
}

TEST_F(StateTest, RetryTimeBoundaryAndClaimFields) {
    targets({{1, "A", true}});
    store->upsert_job(video(1, 7), "A", JobSource::LIVE);
    auto job = store->claim_next();
    ASSERT_TRUE(job);
    // The claim itself sets the status and counts the attempt, before the outcome of the download
    // is known.
    EXPECT_EQ(job->status, JobStatus::DOWNLOADING);
    EXPECT_EQ(job->attempts, 1);
    EXPECT_EQ(job->message, video(1, 7));
    store->mark_retry(*job, "网络错误", 2.5);
    EXPECT_EQ(column(1, 7, "next_attempt_at"), "2024-06-01T00:00:02.500000+00:00");
    EXPECT_EQ(column(1, 7, "status"), "retry_wait");
    EXPECT_EQ(column(1, 7, "error"), "网络错误");

    // The retry is due at 2.5 s. One microsecond earlier it is refused and at the exact instant it
    // is granted, so the comparison is inclusive and keeps full precision.
    const struct {
        const char* now;
        bool claimable;
    } cases[] = {{"2024-06-01T00:00:01.500000+00:00", false},
                 {"2024-06-01T00:00:02.499999+00:00", false},
                 {"2024-06-01T00:00:02.500000+00:00", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        // Claiming a waiting job raises attempts from 1 to 2 and clears next_attempt_at, so no old
        // due time stays on a running job.
        auto claimed = store->claim_next(at(c.now));
        EXPECT_EQ(claimed.has_value(), c.claimable);
        if (claimed) {
            EXPECT_EQ(claimed->attempts, 2);
            EXPECT_EQ(column(1, 7, "next_attempt_at"), std::nullopt);
        }
    }
    // Whole seconds: due at 10 s is not claimable at 9 s, claimable at 10 s.
    store->mark_retry(*store->get_job(1, 7), "x", 10);
    // The fixture clock has not moved. The time passed to claim_next is what decides whether a
    // retry is due.
    EXPECT_FALSE(store->claim_next(clock + 9s));
    EXPECT_TRUE(store->claim_next(clock + 10s));
}

TEST_F(StateTest, UpsertColumnRules) {
    targets({{1, "A", true}});
    // A case upserts a job, optionally claims it and applies an outcome, then upserts it again
    // with other values. With a null outcome the job stays pending. Expected values are strings
    // because column() reads text.
    struct Case {
        const char* name;
        JobSource first;
        std::function<void(StateStore&, const DownloadJob&)> outcome;  // applied to the claimed job
        JobSource again;
        const char *status, *source, *priority, *collection, *name_after;
    };
    // Source and priority move towards the urgent side only: history found live goes from 10 to 0,
    // but live found by history stays at 0. Binding an output root freezes the collection title
    // while the file name may still change, and completion freezes everything checked here except
    // the group title.
    const std::vector<Case> cases = {
        {"pending history promoted by live", JobSource::HISTORY, nullptr, JobSource::LIVE, "pending", "live",
         "0", "新标题", "new.mp4"},
        {"live found again by history stays live", JobSource::LIVE, nullptr, JobSource::HISTORY, "pending",
         "live", "0", "新标题", "new.mp4"},
        {"retry_wait keeps its schedule", JobSource::CATCHUP,
         [](StateStore& s, const DownloadJob& j) { s.mark_retry(j, "e", 60); }, JobSource::LIVE, "retry_wait",
         "catchup", "0", "新标题", "new.mp4"},
        {"bound job keeps its folder title", JobSource::HISTORY,
         [](StateStore& s, const DownloadJob& j) { (void)s.bind_output_root(j, "/tmp"); }, JobSource::CATCHUP,
         "downloading", "catchup", "0", "旧标题", "new.mp4"},
        {"completed job only gets the chat title", JobSource::HISTORY,
         [](StateStore& s, const DownloadJob& j) { s.mark_completed(j, "/tmp/x.mp4"); }, JobSource::LIVE,
         "completed", "history", "10", "旧标题", "clip.mp4"},
    };
    std::int64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        MessageInfo m = video(1, id);
        m.collection_title = "旧标题";
        store->upsert_job(m, "A", c.first);
        if (c.outcome) {
            // This far-future time makes any waiting retry due. The clean-up loop at the end of
            // the case relies on the same time to collect the job waiting 60 seconds.
            auto job = store->claim_next(at("2100-01-01T00:00:00+00:00"));
            ASSERT_TRUE(job);
            // Holds only if earlier cases left nothing claimable, otherwise the outcome would be
            // applied to the wrong job.
            ASSERT_EQ(job->message_id, id);
            c.outcome(*store, *job);
        }
        // Taken after the outcome and before the second upsert. Finding a message again must
        // neither bring a retry forward nor reset its attempts.
        const auto next_before = column(1, id, "next_attempt_at");
        const auto attempts_before = column(1, id, "attempts");
        MessageInfo again = with(m, [](MessageInfo& x) {
            x.collection_title = "新标题";
            x.original_name = "new.mp4";
        });
        // The changed chat title "A2" is expected in every case, completed jobs included.
        store->upsert_job(again, "A2", c.again);
        EXPECT_EQ(column(1, id, "status"), c.status);
        EXPECT_EQ(column(1, id, "source"), c.source);
        EXPECT_EQ(column(1, id, "priority"), c.priority);
        EXPECT_EQ(column(1, id, "collection_title"), c.collection);
        EXPECT_EQ(column(1, id, "original_name"), c.name_after);
        EXPECT_EQ(column(1, id, "group_title"), "A2");
        EXPECT_EQ(column(1, id, "next_attempt_at"), next_before);
        EXPECT_EQ(column(1, id, "attempts"), attempts_before);
        // Leave no claimable job behind for the next case.
        while (auto j = store->claim_next(at("2100-01-01T00:00:00+00:00")))
            store->mark_completed(*j, "/tmp/y");
    }
}

TEST_F(StateTest, UpsertForUnknownChatIsRefusedByForeignKey) {
    try {
        store->upsert_job(video(9, 1), "X", JobSource::LIVE);
        FAIL() << "expected a database error";
    } catch (const DatabaseError& e) {
        // The extended code is the general constraint code 19 plus 3 shifted left by 8 bits: 19 +
        // 768 = 787. SQLite checks foreign keys per connection and only where they are switched
        // on, so this also proves that the store's connection has them on.
        EXPECT_EQ(e.code(), 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
    }
}

TEST_F(StateTest, ManualQueueing) {
    targets({{1, "A", true}});
    store->upsert_job(video(1, 1), "A", JobSource::LIVE);
    store->upsert_job(video(1, 2), "A", JobSource::LIVE);
    // History from the year 2000 sorts last, so the two claims below take messages 1 and 2 and
    // leave this job pending.
    store->upsert_job(video(1, 4, "2000-01-01T00:00:00+00:00"), "A", JobSource::HISTORY);
    auto first = store->claim_next();
    auto second = store->claim_next();
    // Messages 1 and 2 tie on priority and date, so the test sorts them by id and does not assume
    // which was claimed first.
    auto done = first->message_id == 1 ? *first : *second;
    auto failed = first->message_id == 1 ? *second : *first;
    store->mark_completed(done, "/tmp/1.mp4");
    failed = store->bind_output_root(failed, dir.path());
    store->mark_permanent_error(failed, "消息已删除");

    auto requeue = with(video(1, 2), [](MessageInfo& m) { m.collection_title = "新标题"; });
    // Message 1 is completed, 2 has failed for good and 3 is new, so each falls under a different
    // count. The third number, for jobs already queued, stays 0.
    const auto summary =
        store->enqueue_manual_results({1, "A 新", false}, {video(1, 1), requeue, video(1, 3)});
    EXPECT_EQ(summary, (ManualQueueSummary{1, 1, 0, 1}));
    EXPECT_EQ(column(1, 2, "status"), "pending");
    // Unlike a repeated upsert, queueing by hand gives a failed job a fresh start: attempts return
    // to 0 and the error is cleared, while the bound output root is kept.
    EXPECT_EQ(column(1, 2, "attempts"), "0");
    EXPECT_EQ(column(1, 2, "error"), std::nullopt);
    // The job had no collection title when it was bound. That absence is frozen too, so the new
    // title is not taken over.
    EXPECT_EQ(column(1, 2, "collection_title"), std::nullopt);  // bound before: title kept
    EXPECT_EQ(column(1, 2, "output_root"), resolve_path(dir.path()).string());
    EXPECT_EQ(column(1, 3, "source"), "live");
    EXPECT_EQ(column(1, 3, "group_title"), "A 新");
    // Queueing also stores the title and history choice of the target it is given on the group
    // row.
    EXPECT_EQ(store->get_group(1).download_history, false);

    // A queued history job stays history.
    EXPECT_EQ(store->enqueue_manual_results({1, "A", true}, {video(1, 4, "2000-01-01T00:00:00+00:00")}),
              (ManualQueueSummary{0, 0, 1, 0}));
    // A live upsert would have moved this job to priority 0. Queueing by hand leaves a job that is
    // already pending as it was.
    EXPECT_EQ(column(1, 4, "priority"), "10");

    MessageInfo gif = video(1, 8);
    // The animated flag alone makes it undownloadable; is_video is still true.
    gif.is_animated = true;
    const struct {
        std::vector<MessageInfo> messages;
        const char* error;
    } refusals[] = {
        {{}, "请至少选择一个视频"},
        {{video(1, 8), video(1, 8)}, "选择结果包含重复视频"},
        {{video(1, 8), video(2, 9)}, "选择结果与目标群组或频道不一致"},
        {{video(1, 9), gif}, "选择结果包含不可下载的视频"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.error);
        try {
            // The call carries a new title so that a partial write would show. After the refusal
            // the group is still called "A" and message 8, part of three of the four lists, has no
            // row, so a refused call leaves nothing behind.
            store->enqueue_manual_results({1, "改名", true}, r.messages);
            ADD_FAILURE() << "expected a refusal";
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), r.error);
        }
        EXPECT_EQ(column(1, 8, "status"), std::nullopt);
        EXPECT_EQ(store->get_group(1).title, "A");
    }
}

TEST_F(StateTest, ReconcileAndCounts) {
    // The result holds the chat ids that became enabled and those that stopped being so.
    auto [added, removed] = store->reconcile_targets({{1, "A", true}, {2, "B", false}, {3, "C", true}});
    EXPECT_EQ(added, (std::set<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(removed.empty());
    // Set on the chat that is removed later, to show that its row and these values outlive the
    // removal.
    store->set_latest_seen(3, 70);
    store->set_access_error(3, "无权访问");

    // Chat 1: live, history, retry, completed, permanent; chat 2 (history off): history, live;
    // chat 3: pending live, completed; then chat 3 is removed.
    store->upsert_job(video(1, 1), "A", JobSource::LIVE);
    store->upsert_job(video(1, 2), "A", JobSource::HISTORY);
    store->upsert_job(video(2, 3), "B", JobSource::HISTORY);
    store->upsert_job(video(2, 4), "B", JobSource::LIVE);
    store->upsert_job(video(3, 5), "C", JobSource::LIVE);
    for (std::int64_t id : {6, 7, 8, 9})
        store->upsert_job(video(1, id, "2030-01-01T00:00:00+00:00"), "A", JobSource::CATCHUP);
    store->upsert_job(video(3, 10, "2030-01-01T00:00:00+00:00"), "C", JobSource::LIVE);
    std::map<std::int64_t, DownloadJob> claimed;
    // Jobs 6 to 10 have priority 0 and dates in 2030, so five claims take exactly these. Their
    // order among themselves does not matter, since the map looks them up by message id.
    for (int i = 0; i < 5; ++i) {
        auto j = store->claim_next();
        claimed[j->message_id] = *j;
    }
    ASSERT_EQ(claimed.size(), 5u);  // 6..10, the newest
    store->mark_retry(claimed[6], "e", 30);
    store->mark_completed(claimed[7], "/tmp/7");
    store->mark_permanent_error(claimed[8], "e");
    store->mark_completed(claimed[10], "/tmp/10");
    // 9 stays downloading and is in no counter.

    std::tie(added, removed) = store->reconcile_targets({{1, "A 新", true}, {2, "B", false}});
    // Chat 1 was already enabled, so a new title does not count as an addition.
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(removed, (std::set<std::int64_t>{3}));
    EXPECT_EQ(store->enabled_chat_ids(), (std::set<std::int64_t>{1, 2}));

    // Pending live are 1/1 and 2/4, pending history is 1/2, and paused history is 2/3. Job 10
    // counts as completed although its chat is gone, but the pending 3/5 is in no counter. The
    // counters add up to 8 of the 10 rows.
    const JobCounts expected{{"pending_live", 2}, {"pending_history", 1}, {"paused_history", 1},
                             {"retry_wait", 1},   {"completed", 2},       {"permanent_error", 1}};
    EXPECT_EQ(store->counts(), expected);
    EXPECT_EQ(store->job_count(), 10);

    const auto groups = store->group_states();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].title, "A 新");
    // Removal disables the group and does not delete it: the latest seen id 70 and the access
    // error are still there.
    EXPECT_EQ(groups[2], (GroupState{3, "C", false, true, 70, std::nullopt, false, "无权访问"}));

    // The removed chat's pending job is not claimed; the paused history job neither.
    std::set<JobKey> rest;
    while (auto j = store->claim_next(clock + 1h)) rest.emplace(j->chat_id, j->message_id);
    // One hour ahead, the retry of job 6, due after 30 seconds, is included. Job 9 is missing
    // because it is still downloading.
    EXPECT_EQ(rest, (std::set<JobKey>{{1, 1}, {1, 2}, {1, 6}, {2, 4}}));

    // Turning history on makes the paused job claimable again.
    store->reconcile_targets({{1, "A", true}, {2, "B", true}});
    // The loop above took everything else that was claimable, so the job released by the history
    // switch is the only candidate.
    auto j = store->claim_next();
    ASSERT_TRUE(j);
    EXPECT_EQ(JobKey(j->chat_id, j->message_id), JobKey(2, 3));
}

TEST_F(StateTest, GroupUpdates) {
    targets({{1, "A", true}});
    store->set_latest_seen(1, 50);
    store->set_latest_seen(1, 40);
    store->set_latest_seen(1, 55);
    store->set_history_cursor(1, 30, false);
    store->set_access_error(1, "无法读取");
    EXPECT_EQ(store->get_group(1), (GroupState{1, "A", true, true, 55, 30, false, "无法读取"}));
    // Passing nullopt stores NULL, so finishing the history clears the cursor. The access error is
    // removed the same way on the next line.
    store->set_history_cursor(1, std::nullopt, true);
    store->set_access_error(1, std::nullopt);
    EXPECT_EQ(store->get_group(1), (GroupState{1, "A", true, true, 55, std::nullopt, true, std::nullopt}));
    // Unknown chats: updates do nothing, the read names the chat.
    store->set_latest_seen(99, 1);
    store->set_history_cursor(99, 1, true);
    // The read has to throw, which also shows that the two updates did not create a row for chat
    // 99.
    try {
        (void)store->get_group(99);
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "未知群组: 99");
    }
}

TEST_F(StateTest, OutcomesReleaseBindAndRecover) {
    targets({{1, "A", true}});
    for (std::int64_t id : {3, 1, 2}) store->upsert_job(video(1, id), "A", JobSource::LIVE);
    // The three jobs tie on date, so later checks use the keys of a and b and not fixed ids.
    auto a = *store->claim_next();
    auto b = *store->claim_next();
    (void)store->claim_next();

    // bind_output_root binds once; a later root does not replace it.
    const auto bound = store->bind_output_root(a, dir.path() / "x" / ".." / "root");
    // The path is normalised before it is stored: "x/../root" becomes "root", although no folder
    // "x" exists.
    EXPECT_EQ(bound.output_root, resolve_path(dir.path() / "root"));
    // The copy in a predates the binding and carries no root. The call still returns the stored
    // root and not the one requested here.
    EXPECT_EQ(store->bind_output_root(a, dir.path() / "other").output_root, bound.output_root);
    EXPECT_EQ(store->get_job(a.chat_id, a.message_id)->output_root, bound.output_root);
    // Message 77 has no row, so there is nothing to bind and the call must throw instead of
    // returning a job without a root.
    try {
        (void)store->bind_output_root(with(a, [](DownloadJob& j) { j.message_id = 77; }), dir.path());
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "下载任务输出目录绑定失败");
    }

    // Releasing puts the job back in the queue but keeps the attempt that the claim counted.
    store->release(a);
    EXPECT_EQ(store->get_job(a.chat_id, a.message_id)->status, JobStatus::PENDING);
    EXPECT_EQ(store->get_job(a.chat_id, a.message_id)->attempts, 1);
    // release only acts on a downloading job.
    store->mark_completed(b, "/tmp/b.mp4");
    // The copy in b still says downloading, so the decision must come from the status in the
    // database. Going by the copy would put a finished job back in the queue.
    store->release(b);
    EXPECT_EQ(column(b.chat_id, b.message_id, "status"), "completed");
    EXPECT_EQ(column(b.chat_id, b.message_id, "final_path"), "/tmp/b.mp4");

    // Reopen (a service restart): the two downloading jobs come back, in key order.
    (void)store->claim_next();
    open();
    // The job released earlier was claimed again just before the restart and the third was never
    // finished, which makes two. Recovery turns them pending, so a second call finds none.
    EXPECT_EQ(store->recover_inflight().size(), 2u);
    EXPECT_TRUE(store->recover_inflight().empty());
    // Keys 1/4 and 2/1 have no rows and are left out of the result, so five keys give three
    // entries.
    const auto statuses = store->job_statuses({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}});
    EXPECT_EQ(statuses.size(), 3u);
    for (const auto& [key, status] : statuses) {
        EXPECT_EQ(status, key == JobKey(b.chat_id, b.message_id) ? JobStatus::COMPLETED : JobStatus::PENDING);
    }
}

TEST_F(StateTest, RecoverListsInKeyOrder) {
    targets({{1, "A", true}, {2, "B", true}});
    for (auto [c, m] : std::vector<JobKey>{{2, 1}, {1, 9}, {1, 3}})
        store->upsert_job(video(c, m), "T", JobSource::LIVE);
    // The condition does the work: each pass turns one job to downloading, until all three are in
    // flight.
    while (store->claim_next()) {
    }
    // Ordered by chat id and then message id, independent of the insertion order above.
    EXPECT_EQ(store->recover_inflight(), (std::vector<JobKey>{{1, 3}, {1, 9}, {2, 1}}));
    EXPECT_EQ(store->counts().at("pending_live"), 3);
}

// The claim runs once per download on a table that can hold a million rows: it must walk the index.
TEST_F(StateTest, ClaimUsesTheIndex) {
    const auto plan = store->explain_claim();
    int searches = 0;
    for (const auto& line : plan) {
        SCOPED_TRACE(line);
        // In SQLite's query plan, SCAN means walking a whole table or index, while SEARCH reads
        // just the rows matching the listed terms.
        EXPECT_FALSE(line.starts_with("SCAN"));
        // Both searches must fix status and priority by equality. The text includes the index name
        // and the table alias j, so renaming either one breaks this check.
        if (line.starts_with("SEARCH j USING INDEX jobs_next_idx (status=? AND priority=?")) ++searches;
    }
    EXPECT_EQ(searches, 2);
}

TEST_F(StateTest, ReadOnlyOpenReadsAndRefusesWrites) {
    targets({{1, "A", true}});
    store->upsert_job(video(1, 1), "A", JobSource::LIVE);
    // Opened while the writing store still holds the same file, and given no clock. The true
    // selects read-only mode.
    StateStore reader(file(), StateStoreOptions{{}, true});
    EXPECT_EQ(reader.job_count(), 1);
    EXPECT_THROW(reader.set_latest_seen(1, 5), DatabaseError);
    // Opening read-only must fail on a missing file and not create an empty database, which the
    // next check confirms.
    EXPECT_THROW(StateStore(dir.path() / "missing.sqlite3", StateStoreOptions{{}, true}), DatabaseError);
    EXPECT_FALSE(fs::exists(dir.path() / "missing.sqlite3"));
}

TEST_F(StateTest, OlderFileMigratesAndKeepsRows) {
    const fs::path old = dir.path() / "old.sqlite3";
    const fs::path script = dir.path() / "old.sql";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the shell reads it. The old schema has no history choice on groups and no
    // collection_title or output_root on jobs.
    std::ofstream(script) << R"sql(
CREATE TABLE groups (chat_id INTEGER PRIMARY KEY, title TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
  latest_seen_id INTEGER, history_cursor_id INTEGER, history_complete INTEGER NOT NULL DEFAULT 0,
  access_error TEXT);
CREATE TABLE jobs (chat_id INTEGER NOT NULL, message_id INTEGER NOT NULL, group_title TEXT NOT NULL,
  source TEXT NOT NULL, priority INTEGER NOT NULL, status TEXT NOT NULL, message_date TEXT NOT NULL,
  mime_type TEXT, original_name TEXT, extension TEXT NOT NULL, expected_size INTEGER,
  is_video INTEGER NOT NULL, is_animated INTEGER NOT NULL, is_round INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at TEXT, final_path TEXT, error TEXT,
  PRIMARY KEY (chat_id, message_id), FOREIGN KEY (chat_id) REFERENCES groups (chat_id));
INSERT INTO groups (chat_id, title, enabled, latest_seen_id) VALUES (1, '旧群', 1, 42), (2, '停用', 0, NULL);
INSERT INTO jobs VALUES (1, 5, '旧群', 'history', 10, 'pending', '2023-01-02T03:04:05+00:00', 'video/mp4',
  'a.mp4', '.mp4', 10, 1, 0, 0, 0, NULL, NULL, NULL);
INSERT INTO jobs VALUES (1, 6, '旧群', 'live', 0, 'completed', '2023-01-03T03:04:05+00:00', NULL,
  NULL, '', NULL, 1, 0, 0, 1, NULL, '/d/6_video.mp4', NULL);
)sql";
    const std::string command = "sqlite3 '" + old.string() + "' < '" + script.string() + "'";
    // Needs the sqlite3 command-line tool on the path. Without it the shell returns a non-zero
    // status and the test stops here.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    StateStore migrated(old);
    // Old groups read as having history on, the value the migration must supply, while ids, titles
    // and NULL columns are carried over unchanged.
    EXPECT_EQ(
        migrated.group_states(),
        (std::vector<GroupState>{{1, "旧群", true, true, 42, std::nullopt, false, std::nullopt},
                                 {2, "停用", false, true, std::nullopt, std::nullopt, false, std::nullopt}}));
    EXPECT_EQ(migrated.counts().at("pending_history"), 1);
    EXPECT_EQ(migrated.counts().at("completed"), 1);
    const auto job = migrated.get_job(1, 5);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->message.date, at("2023-01-02T03:04:05+00:00"));
    EXPECT_EQ(job->output_root, std::nullopt);
    EXPECT_EQ(job->message.collection_title, std::nullopt);

    // The new columns work and the claim uses the index that was added.
    migrated.upsert_job(with(video(1, 7), [](MessageInfo& m) { m.collection_title = "剧"; }), "旧群",
                        JobSource::LIVE);
    // The new live job 7 goes ahead of the migrated history job 5, which is still pending.
    auto claimed = migrated.claim_next();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->message.collection_title, "剧");
    EXPECT_EQ(migrated.bind_output_root(*claimed, dir.path()).output_root, resolve_path(dir.path()));
    migrated.close();
    StateStore again(old);  // a second open finds nothing left to migrate
    EXPECT_EQ(again.job_count(), 3);
}

// Two processes claim from one file until it is empty; every job is handed out exactly once.
TEST_F(StateTest, TwoProcessesNeverClaimTheSameJob) {
    constexpr int JOBS = 2000;
    targets({{1, "A", true}});
    // Even ids are history and odd ids live, so the two processes compete over both priorities,
    // 1000 jobs in each.
    for (int i = 0; i < JOBS; ++i) {
        store->upsert_job(video(1, i), "A", i % 2 ? JobSource::LIVE : JobSource::HISTORY);
    }
    // A SQLite connection must not be carried across a fork, so the fixture's store is closed
    // first and each process opens its own.
    store.reset();

    // Both open their store, then start together, so neither drains the queue before the other runs.
    int ready[2];
    // The first pipe carries "my store is open" from child to parent, the second carries the start
    // signal back.
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    // Runs in both processes. The start callback sits between opening the store and the first
    // claim, so the time spent opening does not give one side a lead.
    const auto claim_all = [this](const fs::path& out, const std::function<void()>& start) {
        StateStore own(file());
        start();
        std::ofstream log(out);
        while (auto job = own.claim_next()) {
            log << job->message_id << '\n';
            // Flushed per id, so the log holds what was claimed even if the process is killed
            // later.
            log.flush();
            own.mark_completed(*job, "/tmp/done");
        }
    };
    const fs::path child_out = dir.path() / "child.txt";
    const fs::path parent_out = dir.path() / "parent.txt";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(60);  // never outlive a hung parent
        // No exception may escape into the copy of the test runner in the child. Leaving through
        // _exit skips destructors, so the child does not delete the temporary folder the parent
        // still uses.
        int code = 0;
        try {
            claim_all(child_out, [&] {
                char byte = 1;
                // Reports that the store is open, then blocks until the parent sends its byte.
                if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1)
                    throw std::runtime_error("pipe");
            });
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    ::close(go[0]);
    // The parent closed its copy of the child's write end first. Otherwise the read below could
    // never see the end of the pipe after the child died, and would wait forever.
    claim_all(parent_out, [&] {
        char byte = 0;
        // Returns early (0 bytes) if the child died; the exit status below reports that.
        if (::read(ready[0], &byte, 1) == 1) (void)!::write(go[1], &byte, 1);
    });
    ::close(ready[0]);
    ::close(go[1]);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the loop can keep an
    // eye on the deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the second claimer did not finish in time";
        }
        std::this_thread::sleep_for(10ms);
    }
    // A child ended by its alarm dies from a signal and fails here. A child that threw exits
    // normally with code 3 and fails on the next line.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The multiset keeps duplicates, so the two size checks work together: one job claimed twice
    // and another lost would still give 2000 entries, but only 1999 distinct ids.
    std::multiset<int> all;
    std::size_t from_child = 0;
    for (const auto& out : {child_out, parent_out}) {
        std::ifstream in(out);
        for (int id; in >> id;) {
            all.insert(id);
            if (out == child_out) ++from_child;
        }
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(JOBS));
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), static_cast<std::size_t>(JOBS));
    // The child must have claimed some jobs but not all, otherwise the processes did not really
    // compete and the result would prove little.
    EXPECT_GT(from_child, 0u);
    EXPECT_LT(from_child, static_cast<std::size_t>(JOBS));
}

}  // namespace
}  // namespace corvane
