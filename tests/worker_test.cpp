// Download worker: resume offsets, disk guard, stall watch, stop and cancellation, retry schedule,
// root binding, legacy partial files and the sorting of failures, against the in-process fake gateway.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/gateway/errors.hpp"
#include "corvane/naming.hpp"
#include "corvane/state.hpp"
#include "corvane/stop_signal.hpp"
#include "corvane/storage.hpp"
#include "corvane/worker.hpp"
#include "support/fake_gateway.hpp"
#include "support/manual_clock.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeFault;
using fakes::FakeGateway;
using fakes::FakeMessage;
using fakes::FakeOperation;

// Drives the download worker one turn at a time, and once through a whole queue, against a fake
// gateway, a database-backed job store and real files in a temporary root. The fixture gives the
// worker functions that read its fields, so changing the free space or the root takes effect at
// the next query. A typical test queues a message, prepares a partial file or a fault, runs a
// turn, and compares the outcome, the job row, the gateway's call log and the files. Two clocks
// stay apart: wall dates the store's retry times, while clock measures transfers. Coroutines run
// on one io_context in the test's thread.
constexpr std::int64_t CHAT = -1001234567890;
constexpr const char* TITLE = "纪录片频道";
constexpr std::int64_t MiB = 1 << 20;

// A throwaway project root.
class Sandbox {
public:
    Sandbox() {
        std::random_device random;
        path_ = fs::temp_directory_path() /
                ("corvane-worker-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
        // Needs an existing path, hence after the creation. With links resolved, later comparisons
        // of stored and expected paths do not depend on how the temporary folder is spelled.
        path_ = fs::canonical(path_);
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One text column of one job row, read with a separate connection.
std::optional<std::string> _job_column(const fs::path& database, std::int64_t message_id,
                                       const std::string& column) {
    sqlite3* db = nullptr;
    std::optional<std::string> value;
    if (sqlite3_open_v2(database.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The column name is pasted into the statement as it stands, so it must be a plain column
        // name written in a test.
        const std::string sql = "SELECT " + column + " FROM jobs WHERE chat_id = " + std::to_string(CHAT) +
                                " AND message_id = " + std::to_string(message_id);
        sqlite3_stmt* statement = nullptr;
        // A failed query, a missing row and a NULL all give an empty result, so a misspelt column
        // looks like an absent value. Numeric columns are converted to text.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
            // The text belongs to the statement and is gone after the finalize below, so it is
            // copied here.
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths.ensure_directories();
        // The store reads wall through the fixture each time, so moving that field forward makes
        // waiting jobs due.
        state =
            std::make_unique<StateStore>(paths.database, StateStoreOptions{.clock = [this] { return wall; }});
        state->reconcile_targets({{CHAT, TITLE, true}});
        gateway.add_chat(CHAT, TITLE);
        configured_root = paths.downloads;
    }

    DownloadWorker& worker() {
        // Built on first use and then kept, so several turns in one test share the same worker and
        // whatever it remembers.
        if (!worker_) {
            WorkerOptions options;
            options.download_root = [this] { return configured_root; };
            options.free_space = [this](const fs::path& folder) {
                // Keeps the folder of each query, which lets tests see which root the disk guard
                // asked about.
                free_space_queries.push_back(folder);
                return free_bytes;
            };
            options.clock = clock.function();
            // These pauses are short and separate from the fake clock, which moves only when a
            // test or the pump advances it.
            options.monitor_interval = 1ms;
            options.idle_pause = 1ms;
            options.disk_pause = 1ms;
            worker_ = std::make_unique<DownloadWorker>(paths, *state, gateway, options);
        }
        return *worker_;
    }

    template <class T>
    T run(awaitable<T> work) {
        // The future carries an exception out of the coroutine, and get throws it again in the
        // test. The restart is needed because an io_context that has run out of work stays
        // stopped, so a second turn in the same test would not run.
        auto result = asio::co_spawn(io, std::move(work), asio::use_future);
        io.restart();
        io.run();
        return result.get();
    }

    // One turn while the fake clock moves one second per real millisecond, for at most `limit` seconds.
    std::string run_one_pumped(int limit = 1000) {
        using namespace asio::experimental::awaitable_operators;
        // The coroutine gets its objects as parameters, which live in its own frame; captures
        // would live in the lambda object instead.
        auto outcome = run([](DownloadWorker& w, fakes::ManualClock& c, int n) -> awaitable<std::string> {
            // Whichever side ends first cancels the other. Index 0 is the turn itself; if the pump
            // uses up its steps first, the returned text matches no outcome and the test fails
            // instead of hanging.
            auto result = co_await (w.run_one() || fakes::pump_clock(c, 1s, 1ms, n));
            co_return result.index() == 0 ? std::get<0>(result) : std::string("clock ran out");
        }(worker(), clock, limit));
        return outcome;
    }

    const MessageInfo& add_job(std::int64_t id, std::optional<std::int64_t> size,
                               JobSource source = JobSource::LIVE) {
        // Both sides must know the message: the gateway to serve it and the store to queue it.
        const MessageInfo& message = gateway.add_video(CHAT, id, size);
        state->upsert_job(message, TITLE, source);
        return message;
    }

    fs::path part_path(std::int64_t id, const fs::path& root) const {
        // Expected paths come from the same naming functions that the program offers, so these
        // tests check which root a file lands in and not the naming rules.
        return build_part_path(root, CHAT, id);
    }
    fs::path part_path(std::int64_t id) const { return part_path(id, paths.downloads); }
    fs::path final_path(const MessageInfo& message, const fs::path& root) const {
        return build_final_path(paths, TITLE, message, root);
    }
    fs::path final_path(const MessageInfo& message) const { return final_path(message, paths.downloads); }

    void write_partial(std::int64_t id, std::int64_t size, const fs::path& root) {
        fs::create_directories(part_path(id, root).parent_path());
        // The message id is also the content seed, so a partial file is a true beginning of the
        // full one and a badly joined resume shows up in the content check.
        FakeGateway::write_content(part_path(id, root), size, id);
    }

    // Throws when the job does not exist, which ends the test at that point.
    DownloadJob job(std::int64_t id) { return state->get_job(CHAT, id).value(); }
    std::optional<std::string> error_of(std::int64_t id) { return _job_column(paths.database, id, "error"); }
    // Seconds between the store's clock and the job's next claim time.
    double retry_delay_of(std::int64_t id) {
        const auto next = _job_column(paths.database, id, "next_attempt_at");
        // A negative value stands for no planned attempt, since a waiting job's time is not before
        // the store's clock when tests read it.
        if (!next) return -1.0;
        return std::chrono::duration<double>(parse_utc_text(*next) - wall).count();
    }
    std::optional<std::int64_t> last_download_offset() {
        const auto calls = gateway.calls_of(FakeOperation::download);
        if (calls.empty()) return std::nullopt;
        // For a download call the logged argument is the offset at which the transfer was asked to
        // begin.
        return calls.back().argument;
    }

    // Declaration order matters: paths is built from sandbox, and the gateway takes its time from
    // the clock declared before it.
    Sandbox sandbox;
    ProjectPaths paths = ProjectPaths::from_root(sandbox.path());
    // Cut to whole seconds, so the difference between this time and one read back from the store's
    // text can be compared exactly, as with 5.0.
    Instant wall = std::chrono::floor<std::chrono::seconds>(utc_now());
    std::unique_ptr<StateStore> state;
    fakes::ManualClock clock;
    FakeGateway gateway{FakeGateway::Options{.clock = clock.function()}};
    fs::path configured_root;
    // Comes to 1 TiB, so the disk guard stays out of the way unless a test lowers it.
    std::uint64_t free_bytes = 1024ull * 1024 * MiB;
    std::vector<fs::path> free_space_queries;
    asio::io_context io;
    // Declared last and so destroyed first, while the store and the gateway it was given still
    // exist.
    std::unique_ptr<DownloadWorker> worker_;
};

TEST_F(WorkerTest, ResumeOffsetsFromPartialFiles) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> partial;
        std::optional<std::int64_t> size;    // Telegram's size; the content is 5,000,000 bytes in every case
        std::optional<std::int64_t> offset;  // absent: Telegram is not contacted
        bool resumed;
        const char* outcome;
    };
    // In the first case 1,300,000 bytes are cut back to 1,048,576 and the last 251,424 are fetched
    // again. One byte too many makes the partial useless and starts at 0, while an exact size
    // needs no transfer at all.
    const Case cases[] = {
        {"cut back to a chunk", 1'300'000, 5'000'000, 1'048'576, true, OUTCOME_COMPLETED},
        {"already on a chunk", 1'048'576, 5'000'000, 1'048'576, true, OUTCOME_COMPLETED},
        {"complete partial", 5'000'000, 5'000'000, std::nullopt, false, OUTCOME_COMPLETED},
        {"larger than expected", 5'000'001, 5'000'000, 0, false, OUTCOME_COMPLETED},
        {"no partial", std::nullopt, 5'000'000, 0, false, OUTCOME_COMPLETED},
        // An unknown size never passes the size check: downloaded in full, then retried.
        {"unknown size", 1'300'000, std::nullopt, 0, false, OUTCOME_RETRY_WAIT},
    };
    std::int64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        // Filled in by hand because the delivered length must be set apart from the announced
        // size, which is absent in the last case.
        FakeMessage message;
        message.info = FakeGateway::video_info(CHAT, id, c.size);
        message.content_size = 5'000'000;
        message.seed = id;
        gateway.add_message(message);
        state->upsert_job(message.info, TITLE, JobSource::LIVE);
        if (c.partial) write_partial(id, *c.partial, paths.downloads);

        std::optional<DownloadProgress> first;
        std::optional<std::string> file;
        // The observer runs in the middle of the transfer, when progress and file name are set;
        // after the turn both must be empty. It refers to this pass's variables and is replaced
        // before the next turn runs.
        gateway.set_download_observer([&](std::int64_t, std::int64_t, std::int64_t) {
            if (!first) {
                first = worker().progress();
                file = worker().current_file();
            }
        });
        // The call log keeps growing over the cases, so only the difference counts.
        const std::size_t calls_before = gateway.count(FakeOperation::download);

        EXPECT_EQ(run(worker().run_one()), c.outcome);

        EXPECT_FALSE(worker().progress().has_value());
        EXPECT_FALSE(worker().current_file().has_value());
        if (!c.offset) {
            EXPECT_EQ(gateway.count(FakeOperation::download), calls_before);
        } else {
            ASSERT_EQ(gateway.count(FakeOperation::download), calls_before + 1);
            EXPECT_EQ(last_download_offset(), *c.offset);
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(first->resumed, c.resumed);
            EXPECT_EQ(file, final_path(message.info).filename().string());
        }
        if (c.size) {
            EXPECT_TRUE(FakeGateway::file_has_content(final_path(message.info), 5'000'000, id));
            EXPECT_FALSE(fs::exists(part_path(id)));
            EXPECT_EQ(job(id).status, JobStatus::COMPLETED);
        } else {
            EXPECT_EQ(job(id).status, JobStatus::RETRY_WAIT);
            EXPECT_EQ(error_of(id), SIZE_MISMATCH_MESSAGE);
            // The fresh download stays for the next attempt.
            EXPECT_TRUE(FakeGateway::file_has_content(part_path(id), 5'000'000, id));
        }
    }
}

TEST_F(WorkerTest, ProgressCountsOnlyThisAttemptsBytes) {
    // With one chunk on disk, two chunks and 1000 bytes remain, which arrive as three pieces and
    // so give three reports.
    const MessageInfo& message = add_job(7, 3 * DOWNLOAD_CHUNK_SIZE + 1000);
    write_partial(7, DOWNLOAD_CHUNK_SIZE, paths.downloads);
    std::vector<DownloadProgress> seen;
    gateway.set_download_observer([&](std::int64_t, std::int64_t, std::int64_t) {
        seen.push_back(worker().progress().value());
        // The clock moves after the snapshot, so report k is taken k seconds after the first one.
        clock.advance(1s);
    });

    ASSERT_EQ(run(worker().run_one()), OUTCOME_COMPLETED);

    ASSERT_EQ(seen.size(), 3u);
    const double total = static_cast<double>(*message.size);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& p = seen[k];
        EXPECT_EQ(p.file_name, final_path(message).filename().string());
        EXPECT_EQ(p.total_bytes, message.size);
        EXPECT_TRUE(p.resumed);
        // Percent includes the resumed chunk, speed leaves it out. At k = 1 two new chunks have
        // come in one second; at k = 2 it is two chunks and 1000 bytes over two seconds.
        const std::int64_t fresh = p.downloaded_bytes - DOWNLOAD_CHUNK_SIZE;
        ASSERT_TRUE(p.percent.has_value());
        EXPECT_DOUBLE_EQ(*p.percent, static_cast<double>(p.downloaded_bytes) * 100.0 / total);
        // The clock moved one second after each piece: the first piece came at once.
        EXPECT_DOUBLE_EQ(p.bytes_per_second,
                         k == 0 ? 0.0 : static_cast<double>(fresh) / static_cast<double>(k));
    }
    EXPECT_DOUBLE_EQ(*seen.back().percent, 100.0);
}

TEST_F(WorkerTest, DiskGuardKeepsSafetyMarginAfterTheDownload) {
    struct Case {
        std::uint64_t free;
        std::optional<std::int64_t> size;
        std::int64_t partial;
        bool proceeds;
    };
    // 512 MiB must be left once the file is complete. 612 minus 100 is just enough, and one byte
    // less pauses. With 12 MiB on disk only 88 are missing, so 600 suffices. An unknown size adds
    // nothing to the margin.
    const Case cases[] = {
        {600 * MiB, 100 * MiB, 0, false},       {700 * MiB, 100 * MiB, 0, true},
        {612 * MiB, 100 * MiB, 0, true},        {612 * MiB - 1, 100 * MiB, 0, false},
        {600 * MiB, 100 * MiB, 12 * MiB, true},  // only what is still missing counts
        {512 * MiB, std::nullopt, 0, true},     {512 * MiB - 1, std::nullopt, 0, false},
    };
    // A proceeding download fails at once, so nothing large is written.
    gateway.add_fault(
        FakeFault::on(FakeOperation::download, TransientTelegramError("Telegram 临时网络错误")).repeat(-1));
    // The store's clock stands still in this loop, so jobs of earlier cases are not due again and
    // each turn takes the job just added.
    std::int64_t id = 200;
    for (const auto& c : cases) {
        ++id;
        SCOPED_TRACE(id);
        free_bytes = c.free;
        add_job(id, c.size);
        if (c.partial > 0) write_partial(id, c.partial, paths.downloads);
        const std::size_t calls_before = gateway.count(FakeOperation::download);

        const std::string outcome = run(worker().run_one());

        // Both branches leave the job waiting for a retry; the outcome, the call count, the error
        // and the delay tell them apart.
        EXPECT_EQ(job(id).status, JobStatus::RETRY_WAIT);
        if (c.proceeds) {
            EXPECT_EQ(outcome, OUTCOME_RETRY_WAIT);
            EXPECT_EQ(gateway.count(FakeOperation::download), calls_before + 1);
        } else {
            EXPECT_EQ(outcome, OUTCOME_DISK_PAUSED);
            EXPECT_EQ(gateway.count(FakeOperation::download), calls_before);
            EXPECT_EQ(error_of(id), LOW_DISK_MESSAGE);
            // A pause for lack of space waits 60 s, even at the first attempt, where a failed
            // transfer waits 5.
            EXPECT_DOUBLE_EQ(retry_delay_of(id), 60.0);
        }
        ASSERT_FALSE(free_space_queries.empty());
        EXPECT_EQ(free_space_queries.back(), paths.downloads);
    }
}

TEST_F(WorkerTest, StalledDownloadIsCancelledAndRetried) {
    add_job(11, 3'000'000);
    gateway.transfer().stall_after_bytes = 1000;
    gateway.transfer().report_while_waiting = true;  // reports without new bytes do not count as progress

    EXPECT_EQ(run_one_pumped(), OUTCOME_RETRY_WAIT);

    // The watch gives up after 120 s without a new byte. The upper bound allows some slack, since
    // the pump moves the clock in steps of one second while the monitor runs on real time.
    EXPECT_GE(clock.elapsed_seconds(), 120.0);
    EXPECT_LT(clock.elapsed_seconds(), 130.0);
    EXPECT_EQ(error_of(11), STALLED_MESSAGE);
    EXPECT_DOUBLE_EQ(retry_delay_of(11), 5.0);
    EXPECT_EQ(gateway.cancelled_downloads(), 1);
    // The cancelled transfer must have ended before the turn returns, so that nothing still writes
    // to the partial file.
    EXPECT_EQ(gateway.active_downloads(), 0);
    EXPECT_EQ(fs::file_size(part_path(11)), 1000u);
}

TEST_F(WorkerTest, SlowButMovingDownloadIsNotAStall) {
    const MessageInfo& message = add_job(12, 3);
    // Three bytes take 300 s in all, far beyond the stall limit, but each gap is only 100 s. The
    // watch must therefore count from the last new byte and not from the start.
    gateway.transfer().bytes_per_second = 0.01;  // one byte every 100 s

    EXPECT_EQ(run_one_pumped(), OUTCOME_COMPLETED);

    EXPECT_GE(clock.elapsed_seconds(), 300.0);
    EXPECT_EQ(gateway.cancelled_downloads(), 0);
    EXPECT_TRUE(FakeGateway::file_has_content(final_path(message), 3, 12));
}

TEST_F(WorkerTest, StopDuringDownloadKeepsPartialAndRequeues) {
    const MessageInfo& message = add_job(21, 3'000'000);
    // Halting the transfer here keeps it from finishing before the stop request is acted on.
    gateway.transfer().stall_after_bytes = 600'000;
    StopSignal stop(io.get_executor());
    gateway.set_download_observer([&](std::int64_t, std::int64_t, std::int64_t position) {
        if (position >= 600'000) stop.set();
    });

    EXPECT_EQ(run(worker().run_one(&stop)), OUTCOME_STOPPED);

    // A stopped job goes straight back to the queue without a retry delay, so the next turn can
    // take it at once. The claim still counts as an attempt.
    EXPECT_EQ(job(21).status, JobStatus::PENDING);
    EXPECT_EQ(job(21).attempts, 1);
    EXPECT_EQ(gateway.cancelled_downloads(), 1);
    EXPECT_EQ(gateway.active_downloads(), 0);
    EXPECT_TRUE(FakeGateway::file_has_content(part_path(21), 600'000, 21));
    EXPECT_FALSE(worker().current_file().has_value());

    gateway.transfer().stall_after_bytes.reset();
    gateway.set_download_observer({});
    EXPECT_EQ(run(worker().run_one()), OUTCOME_COMPLETED);
    // The 600,000 bytes kept from the stopped turn hold one whole chunk, and the transfer resumes
    // from there.
    EXPECT_EQ(last_download_offset(), DOWNLOAD_CHUNK_SIZE);
    EXPECT_EQ(job(21).attempts, 2);
    EXPECT_TRUE(FakeGateway::file_has_content(final_path(message), 3'000'000, 21));
}

TEST_F(WorkerTest, CancelledWorkerReleasesJobAfterTheDownloadEnds) {
    using namespace asio::experimental::awaitable_operators;
    add_job(22, 3'000'000);
    gateway.transfer().stall_after_bytes = 600'000;
    StopSignal reached(io.get_executor());
    gateway.set_download_observer([&](std::int64_t, std::int64_t, std::int64_t position) {
        if (position >= 600'000) reached.set();
    });

    const auto winner = run([](DownloadWorker& w, StopSignal& r) -> awaitable<std::size_t> {
        // Here the turn receives no stop signal: it is cancelled from outside when the wait ends
        // first. The operator still waits for the cancelled side to finish, so the job has been
        // released and the transfer closed when the index is returned.
        auto result = co_await (w.run_one() || r.wait());
        co_return result.index();
    }(worker(), reached));

    EXPECT_EQ(winner, 1u);
    EXPECT_EQ(job(22).status, JobStatus::PENDING);
    EXPECT_EQ(job(22).attempts, 1);
    EXPECT_EQ(gateway.active_downloads(), 0);
    EXPECT_EQ(gateway.cancelled_downloads(), 1);
    EXPECT_EQ(fs::file_size(part_path(22)), 600'000u);
    EXPECT_FALSE(worker().progress().has_value());
}

TEST_F(WorkerTest, TransientFailuresFollowTheRetrySchedule) {
    add_job(31, 1000);
    // Telegram's own wait time is not used.
    gateway.add_fault(
        FakeFault::on(FakeOperation::download, TransientTelegramError("Telegram 要求等待 30 秒", 30))
            .repeat(-1));
    // The delay grows with each attempt and stays at 900 s from the sixth on.
    const double expected[] = {5, 15, 30, 60, 120, 900, 900};
    for (std::size_t attempt = 0; attempt < std::size(expected); ++attempt) {
        SCOPED_TRACE(attempt + 1);
        ASSERT_EQ(run(worker().run_one()), OUTCOME_RETRY_WAIT);
        EXPECT_EQ(job(31).attempts, static_cast<std::int64_t>(attempt + 1));
        EXPECT_EQ(error_of(31), "Telegram 要求等待 30 秒");
        EXPECT_DOUBLE_EQ(retry_delay_of(31), expected[attempt]);
        if (attempt == 0) {
            // The store's time has not moved since the failure, so there is nothing to claim.
            EXPECT_EQ(run(worker().run_one()), OUTCOME_IDLE);  // not due yet
        }
        // Moves by exactly the delay, which shows that a job is due at its planned time and not
        // only after it.
        wall += std::chrono::seconds(static_cast<std::int64_t>(expected[attempt]));
    }
}

TEST_F(WorkerTest, JobKeepsTheRootBoundAtItsFirstClaim) {
    const fs::path root_a = sandbox.path() / "A";
    const fs::path root_b = sandbox.path() / "B";
    configured_root = root_a;
    const MessageInfo& first = add_job(41, 3'000'000);
    gateway.transfer().stall_after_bytes = 600'000;
    StopSignal stop(io.get_executor());
    gateway.set_download_observer([&](std::int64_t, std::int64_t, std::int64_t position) {
        if (position >= 600'000) stop.set();
    });
    // Stopping halfway leaves a job that is already bound to the first root and has a partial file
    // there.
    ASSERT_EQ(run(worker().run_one(&stop)), OUTCOME_STOPPED);
    EXPECT_EQ(job(41).output_root, root_a);
    EXPECT_TRUE(fs::exists(part_path(41, root_a)));

    // The setting changes between the two turns; the job must go on where its partial file lies.
    configured_root = root_b;
    gateway.transfer().stall_after_bytes.reset();
    gateway.set_download_observer({});
    ASSERT_EQ(run(worker().run_one()), OUTCOME_COMPLETED);
    EXPECT_EQ(job(41).output_root, root_a);
    EXPECT_TRUE(FakeGateway::file_has_content(final_path(first, root_a), 3'000'000, 41));
    // The guard must ask about the disk the job writes to, not the one now configured.
    EXPECT_EQ(free_space_queries.back(), root_a);

    // First claimed after the change, so this job takes the new root.
    const MessageInfo& second = add_job(42, 1000);
    ASSERT_EQ(run(worker().run_one()), OUTCOME_COMPLETED);
    EXPECT_EQ(job(42).output_root, root_b);
    EXPECT_TRUE(FakeGateway::file_has_content(final_path(second, root_b), 1000, 42));
    EXPECT_EQ(free_space_queries.back(), root_b);
}

TEST_F(WorkerTest, LegacyPartialMovesIntoTheProjectDownloads) {
    configured_root = sandbox.path() / "elsewhere";
    const MessageInfo& message = add_job(51, 5'000'000);
    // The legacy name is the chat id, an underscore and the message id, directly in the project's
    // temp folder.
    const fs::path legacy = paths.temp / (std::to_string(CHAT) + "_51.part");
    FakeGateway::write_content(legacy, 1'300'000, 51);

    ASSERT_EQ(run(worker().run_one()), OUTCOME_COMPLETED);

    // The configured root is elsewhere, yet the job is bound to the project's own downloads
    // folder, since the old partial is continued there.
    EXPECT_EQ(job(51).output_root, paths.downloads);
    EXPECT_FALSE(fs::exists(legacy));
    // An offset above 0 proves that the old bytes were used: 1,300,000 cut back to a chunk
    // boundary.
    EXPECT_EQ(last_download_offset(), 1'048'576);
    EXPECT_TRUE(FakeGateway::file_has_content(final_path(message), 5'000'000, 51));
}

TEST_F(WorkerTest, LegacyPartialBesideANewOneTouchesNeither) {
    add_job(52, 5'000'000);
    const fs::path legacy = paths.temp / (std::to_string(CHAT) + "_52.part");
    FakeGateway::write_content(legacy, 1'300'000, 52);
    // Now two partial files claim the same job. The worker changes neither, does not contact the
    // gateway and puts the job off with an error.
    write_partial(52, 700'000, paths.downloads);

    EXPECT_EQ(run(worker().run_one()), OUTCOME_RETRY_WAIT);

    EXPECT_EQ(error_of(52), PARTIAL_CONFLICT_MESSAGE);
    EXPECT_EQ(fs::file_size(legacy), 1'300'000u);
    EXPECT_EQ(fs::file_size(part_path(52)), 700'000u);
    EXPECT_EQ(gateway.count(FakeOperation::download), 0u);
}

TEST_F(WorkerTest, FailuresAreSortedByKind) {
    enum class Expect { outcome, thrown };
    struct Case {
        const char* name;
        std::exception_ptr error;  // injected into the download; null: the world decides
        bool remove_message;
        std::optional<std::int64_t> content;  // bytes delivered when not the metadata size
        Expect expect;
        const char* outcome;
        JobStatus status;
        // Empty means that the text is not compared, not that it must be absent.
        std::optional<std::string> error_text;
        // A negative value skips the delay check.
        double delay;
        bool partial_kept;
    };
    // Permanent failures drop the partial file, retryable ones keep it. A lost login and an
    // unknown exception leave the turn as exceptions, with the job still marked as downloading. An
    // unreadable chat waits 900 s, where the other retryable failures begin at 5.
    const Case cases[] = {
        {"permanent", std::make_exception_ptr(PermanentMessageError("消息没有可下载的媒体")), false,
         std::nullopt, Expect::outcome, OUTCOME_PERMANENT_ERROR, JobStatus::PERMANENT_ERROR,
         "消息没有可下载的媒体", -1.0, false},
        {"message gone", nullptr, true, std::nullopt, Expect::outcome, OUTCOME_PERMANENT_ERROR,
         JobStatus::PERMANENT_ERROR, "消息不存在或已被删除", -1.0, false},
        {"chat unreadable", std::make_exception_ptr(GroupAccessError("无法访问该群组或频道")), false,
         std::nullopt, Expect::outcome, OUTCOME_RETRY_WAIT, JobStatus::RETRY_WAIT, "无法访问该群组或频道",
         900.0, true},
        {"transient", std::make_exception_ptr(TransientTelegramError("Telegram 临时网络错误")), false,
         std::nullopt, Expect::outcome, OUTCOME_RETRY_WAIT, JobStatus::RETRY_WAIT, "Telegram 临时网络错误",
         5.0, true},
        {"disk full",
         std::make_exception_ptr(
             fs::filesystem_error("write", std::make_error_code(std::errc::no_space_on_device))),
         false, std::nullopt, Expect::outcome, OUTCOME_RETRY_WAIT, JobStatus::RETRY_WAIT, std::nullopt, 5.0,
         true},
        {"size differs", nullptr, false, 2'000'000, Expect::outcome, OUTCOME_RETRY_WAIT,
         JobStatus::RETRY_WAIT, SIZE_MISMATCH_MESSAGE, 5.0, true},
        {"login gone",
         std::make_exception_ptr(AuthenticationRequiredError("Telegram 登录已失效，需要重新登录")), false,
         std::nullopt, Expect::thrown, "", JobStatus::DOWNLOADING, std::nullopt, -1.0, true},
        {"unexpected", std::make_exception_ptr(std::logic_error("broken")), false, std::nullopt,
         Expect::thrown, "", JobStatus::DOWNLOADING, std::nullopt, -1.0, true},
    };
    std::int64_t id = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        FakeMessage message;
        message.info = FakeGateway::video_info(CHAT, id, 3'000'000);
        // Only the "size differs" case delivers another length, 2,000,000 bytes instead of the
        // announced 3,000,000.
        message.content_size = c.content.value_or(3'000'000);
        message.seed = id;
        gateway.add_message(message);
        state->upsert_job(message.info, TITLE, JobSource::LIVE);
        // Each case begins with a partial file, so the last check can tell one that was kept from
        // one that was removed.
        write_partial(id, DOWNLOAD_CHUNK_SIZE, paths.downloads);
        // Removed after the job was queued, so the worker finds out only when it asks for the
        // message.
        if (c.remove_message) gateway.remove_message(CHAT, id);
        // Tied to this message, so a fault cannot reach the turn of another case.
        if (c.error) gateway.add_fault(FakeFault::on(FakeOperation::download, c.error).for_message(id));

        if (c.expect == Expect::thrown) {
            EXPECT_ANY_THROW(run(worker().run_one()));
        } else {
            EXPECT_EQ(run(worker().run_one()), c.outcome);
        }

        EXPECT_EQ(job(id).status, c.status);
        if (c.error_text) {
            EXPECT_EQ(error_of(id), *c.error_text);
        }
        if (c.delay >= 0) {
            EXPECT_DOUBLE_EQ(retry_delay_of(id), c.delay);
        }
        EXPECT_EQ(fs::exists(part_path(id)), c.partial_kept);
    }
    // Set by the unreadable-chat case and still there, because none of the later cases finished a
    // download.
    const auto group = state->get_group(CHAT);
    EXPECT_EQ(group.access_error, "无法访问该群组或频道");

    // A finished download clears the chat's access error.
    add_job(399, 1000);
    // The earlier jobs are waiting, failed for good or marked as downloading, so this turn can
    // only take the new one.
    EXPECT_EQ(run(worker().run_one()), OUTCOME_COMPLETED);
    EXPECT_FALSE(state->get_group(CHAT).access_error.has_value());
}

TEST_F(WorkerTest, FileAlreadyAtFinalPath) {
    const MessageInfo& same = add_job(61, 4000);
    fs::create_directories(final_path(same).parent_path());
    // A file of the expected length is accepted as the finished download. The leftover partial of
    // 100 bytes is removed and the path is recorded in the job.
    FakeGateway::write_content(final_path(same), 4000, 61);
    write_partial(61, 100, paths.downloads);
    EXPECT_EQ(run(worker().run_one()), OUTCOME_COMPLETED);
    EXPECT_EQ(gateway.count(FakeOperation::download), 0u);
    EXPECT_FALSE(fs::exists(part_path(61)));
    EXPECT_EQ(_job_column(paths.database, 61, "final_path"), final_path(same).string());

    // Any other size there is replaced by the download.
    const MessageInfo& other = add_job(62, 4000);
    fs::create_directories(final_path(other).parent_path());
    // One byte short and made from another seed, so bytes surviving from the old file would fail
    // the content check.
    FakeGateway::write_content(final_path(other), 3999, 7);
    EXPECT_EQ(run(worker().run_one()), OUTCOME_COMPLETED);
    // Still the total for both jobs: the first one needed no transfer.
    EXPECT_EQ(gateway.count(FakeOperation::download), 1u);
    EXPECT_TRUE(FakeGateway::file_has_content(final_path(other), 4000, 62));
}

TEST_F(WorkerTest, RunWorksThroughTheQueueUntilStopped) {
    add_job(71, 1000, JobSource::HISTORY);
    add_job(72, 1000);
    add_job(73, 1000);
    // A job left 'downloading' by an earlier run goes back to the queue.
    add_job(74, 1000);
    // Claims without a worker, which leaves the newest live job, 74, marked as downloading.
    // Recovery must then return exactly this one to the queue.
    ASSERT_TRUE(state->claim_next().has_value());
    EXPECT_EQ(worker().recover(), 1);

    StopSignal stop(io.get_executor());
    run([](DownloadWorker& w, StopSignal& s, StateStore& st) -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto until_done = [](StopSignal& s, StateStore& st) -> awaitable<void> {
            while (st.counts().at("completed") < 4) co_await sleep_for(1ms);
            // The worker's loop ends only on this signal, which is given once all four jobs are
            // complete.
            s.set();
        };
        // Both sides must finish before the test goes on. If the worker throws, the other side is
        // cancelled and the exception reaches the test.
        co_await (w.run(s) && until_done(s, st));
    }(worker(), stop, *state));

    std::vector<std::int64_t> order;
    for (const auto& call : gateway.calls_of(FakeOperation::download)) order.push_back(*call.message_id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{74, 73, 72, 71}));  // newest live first, history last
}

}  // namespace
}  // namespace corvane
