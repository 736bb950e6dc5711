// Scanner coordinator: starting points, live messages, catch-up, history back-fill in turns, the history
// switch and the per-chat access back-off, against the in-process fake gateway and a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/coordinator.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/state.hpp"
#include "corvane/stop_signal.hpp"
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

// These negative ids compare by value, so -1002000000001 comes before -1001000000001.
// TwoChatsTakeTurns relies on this for its expected order of steps.
constexpr std::int64_t CHAT_A = -1002000000001;
constexpr std::int64_t CHAT_B = -1001000000001;  // above CHAT_A: served second
constexpr const char* ACCESS_DENIED = "无法访问该群组或频道";

class Sandbox {
public:
    Sandbox() {
        std::random_device random;
        // Two random numbers in the name keep test processes that run at the same time from
        // opening the same state.sqlite3.
        path_ = fs::temp_directory_path() /
                ("corvane-scan-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~Sandbox() {
        std::error_code ignored;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the whole test program.
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets `stop` once `done` holds, polling every real millisecond.
awaitable<void> _stop_when(StopSignal& stop, std::function<bool()> done) {
    while (!done()) co_await sleep_for(1ms);
    // The condition is tested before the first sleep, so one that already holds sets the signal
    // without waiting.
    stop.set();
}

// Runs a loop that ends on `stop` until `done` holds.
awaitable<void> _run_until(awaitable<void> loop, StopSignal& stop, std::function<bool()> done) {
    using namespace asio::experimental::awaitable_operators;
    // `&&` waits for both coroutines and rethrows if one fails, cancelling the other. Both run on
    // the one thread inside io.run(), so `done` can read the state store between steps of the loop
    // without a lock.
    co_await (std::move(loop) && _stop_when(stop, std::move(done)));
}

class CoordinatorTest : public ::testing::Test {
protected:
    // The initialisers use sandbox and clock, also through options(), so both must stay declared
    // above state, gateway and coordinator.
    CoordinatorTest()
        : state(sandbox.path() / "state.sqlite3"),
          gateway(FakeGateway::Options{.clock = clock.function()}),
          coordinator(state, gateway, options()) {
        // The gateway's titles differ on purpose from those in target(), so a test can tell which
        // of the two a job was given.
        gateway.add_chat(CHAT_A, "Telegram 里的名字");
        gateway.add_chat(CHAT_B, "另一个频道");
    }

    CoordinatorOptions options() {
        CoordinatorOptions o;
        o.clock = clock.function();
        // Waits of a few milliseconds keep the loop tests short, since none of them moves the
        // manual clock while a loop is running.
        o.catchup_interval = 5ms;
        o.history_idle_wait = 1ms;
        return o;
    }

    template <class T>
    T run(awaitable<T> work) {
        auto result = asio::co_spawn(io, std::move(work), asio::use_future);
        // After run() has run out of work the context counts as stopped. Without restart() the
        // next run() would return at once, the coroutine would never start and result.get() would
        // block forever.
        io.restart();
        io.run();
        // get() rethrows what the coroutine threw, which is what the EXPECT_THROW checks below
        // depend on.
        return result.get();
    }

    void add_videos(std::int64_t chat, std::int64_t first, std::int64_t last) {
        // This puts videos into the fake chat without delivering them, so the coordinator can find
        // them by reading but hears of none as a live message. Both bounds are included.
        for (std::int64_t id = first; id <= last; ++id) gateway.add_video(chat, id, 1000);
    }

    static GroupTarget target(std::int64_t chat, bool history = true) {
        return {chat, chat == CHAT_A ? "纪录片频道" : "电影频道", history};
    }

    bool has_job(std::int64_t chat, std::int64_t id) { return state.get_job(chat, id).has_value(); }
    JobSource source_of(std::int64_t chat, std::int64_t id) { return state.get_job(chat, id).value().source; }
    // Counts by looking up each id, so jobs outside the range do not disturb the result the way
    // they would with job_count().
    std::int64_t jobs_between(std::int64_t chat, std::int64_t first, std::int64_t last) {
        std::int64_t n = 0;
        for (std::int64_t id = first; id <= last; ++id) n += has_job(chat, id) ? 1 : 0;
        return n;
    }

    // Destruction runs from the bottom up: io drops any suspended coroutine while the coordinator
    // still exists, and the state store goes before the sandbox deletes the folder its database
    // lies in.
    Sandbox sandbox;
    fakes::ManualClock clock;
    StateStore state;
    FakeGateway gateway;
    ScannerCoordinator coordinator;
    asio::io_context io;
};

TEST_F(CoordinatorTest, NewChatStartsAtItsNewestMessage) {
    add_videos(CHAT_A, 1, 500);
    run(coordinator.start({target(CHAT_A)}));

    EXPECT_TRUE(gateway.has_handler());
    // The first read of a new chat just records the newest id, here 500. The 500 older videos get
    // no job from it.
    EXPECT_EQ(state.get_group(CHAT_A).latest_seen_id, 500);
    EXPECT_EQ(state.job_count(), 0);

    run(gateway.push_live_video(CHAT_A, 501, 1000));
    EXPECT_EQ(source_of(CHAT_A, 501), JobSource::LIVE);
    EXPECT_EQ(state.get_job(CHAT_A, 501)->group_title, "纪录片频道");  // the target's title, not Telegram's
    // The live message has already moved the mark to 501, so this catch-up finds nothing newer and
    // the count stays at one.
    run(coordinator.catch_up_once(CHAT_A));
    EXPECT_EQ(state.job_count(), 1);

    // Older messages come only from the history back-fill; the live job stays live.
    EXPECT_TRUE(run(coordinator.scan_once(CHAT_A)));
    // One pass covers 100 messages, here 501 down to 402. Since 501 already has its live job, 99
    // new ones appear.
    EXPECT_EQ(jobs_between(CHAT_A, 402, 500), 99);
    EXPECT_EQ(source_of(CHAT_A, 500), JobSource::HISTORY);
    EXPECT_EQ(source_of(CHAT_A, 501), JobSource::LIVE);
}

TEST_F(CoordinatorTest, LiveMessageRaisesLatestSeenAtOnce) {
    add_videos(CHAT_A, 1, 500);
    run(coordinator.start({target(CHAT_A, false)}));
    add_videos(CHAT_A, 502, 505);  // posted but never pushed

    run(gateway.push_live_video(CHAT_A, 510, 1000));
    EXPECT_EQ(state.get_group(CHAT_A).latest_seen_id, 510);

    run(coordinator.catch_up_once(CHAT_A));
    // The recorded argument is the id to read after. With the mark at 510, the unpushed videos 502
    // to 505 lie below it, and catch-up does not go back for them.
    EXPECT_EQ(gateway.calls_of(FakeOperation::newer_messages).back().argument, 510);
    EXPECT_EQ(jobs_between(CHAT_A, 502, 505), 0);

    // A message that is not a video moves the mark but queues nothing; unwatched chats are ignored.
    FakeMessage text;
    text.info = FakeGateway::video_info(CHAT_A, 511, std::nullopt);
    text.info.is_video = false;
    text.info.mime_type = "image/jpeg";
    run(gateway.push_live(text));
    EXPECT_EQ(state.get_group(CHAT_A).latest_seen_id, 511);
    EXPECT_FALSE(has_job(CHAT_A, 511));
    run(gateway.push_live_video(CHAT_B, 9, 1000));
    EXPECT_FALSE(has_job(CHAT_B, 9));
}

TEST_F(CoordinatorTest, RemovedChatCatchesUpWhenAddedAgain) {
    add_videos(CHAT_A, 1, 500);
    run(coordinator.start({target(CHAT_A, false)}));

    // apply_targets takes the complete new list and reports the difference: naming CHAT_B alone
    // adds it and drops CHAT_A.
    const auto [added, removed] = run(coordinator.apply_targets({target(CHAT_B, false)}));
    EXPECT_EQ(added, ScannerCoordinator::ChatIds{CHAT_B});
    EXPECT_EQ(removed, ScannerCoordinator::ChatIds{CHAT_A});
    add_videos(CHAT_A, 501, 503);
    run(gateway.push_live_video(CHAT_A, 504, 1000));  // while not watched
    EXPECT_FALSE(has_job(CHAT_A, 504));
    // The mark has to stay at 500 while the chat is unwatched. If 504 had raised it, the catch-up
    // below would start after 504 and miss 501 to 503.
    EXPECT_EQ(state.get_group(CHAT_A).latest_seen_id, 500);

    const auto again = run(coordinator.apply_targets({target(CHAT_A, false), target(CHAT_B, false)}));
    EXPECT_EQ(again.first, ScannerCoordinator::ChatIds{CHAT_A});
    // No catch_up_once call is needed here, because apply_targets itself reads what the returning
    // chat missed. Even 504, which was once pushed live, is recorded as catch-up.
    for (std::int64_t id = 501; id <= 504; ++id) EXPECT_EQ(source_of(CHAT_A, id), JobSource::CATCHUP) << id;
    EXPECT_EQ(state.get_group(CHAT_A).latest_seen_id, 504);
    // Reading starts above the stored mark, so message 500 itself is not queued.
    EXPECT_FALSE(has_job(CHAT_A, 500));
}

TEST_F(CoordinatorTest, AccessFailuresBackOffAndOneSuccessResets) {
    add_videos(CHAT_A, 1, 40);
    // Four faults cover the read in apply_targets and the retries after 60, 300 and 1800 seconds.
    // The retry after the second 1800 is the fifth read and succeeds.
    gateway.add_fault(
        FakeFault::on(FakeOperation::latest_message_id, GroupAccessError(ACCESS_DENIED)).repeat(4));
    run(coordinator.apply_targets({target(CHAT_A)}));
    EXPECT_EQ(state.get_group(CHAT_A).access_error, ACCESS_DENIED);

    // The wait in seconds after the first, second, third and fourth failure in a row; it stops
    // growing at 1800.
    const double delays[] = {60, 300, 1800, 1800};
    std::size_t reads = 1;
    for (std::size_t failure = 0; failure < std::size(delays); ++failure) {
        SCOPED_TRACE(failure + 1);
        EXPECT_EQ(coordinator.access_failures(CHAT_A), static_cast<int>(failure + 1));
        // Stops one second short, for example at 59 of 60, where catch-up and history scan must
        // both still leave the gateway alone. The second added below ends the wait exactly.
        clock.advance(Seconds(delays[failure] - 1));
        run(coordinator.catch_up_once(CHAT_A));
        EXPECT_FALSE(run(coordinator.scan_once(CHAT_A)));
        EXPECT_EQ(gateway.count(FakeOperation::latest_message_id), reads);  // not read during the back-off
        EXPECT_EQ(gateway.count(FakeOperation::older_messages), 0u);
        clock.advance(1s);
        run(coordinator.catch_up_once(CHAT_A));
        EXPECT_EQ(gateway.count(FakeOperation::latest_message_id), ++reads);
    }
    // The fifth read succeeded: starting point set, error cleared, count forgotten.
    EXPECT_EQ(state.get_group(CHAT_A).latest_seen_id, 40);
    EXPECT_FALSE(state.get_group(CHAT_A).access_error.has_value());
    EXPECT_EQ(coordinator.access_failures(CHAT_A), 0);

    // Counting starts again at the first delay; a live message resets it too.
    gateway.add_fault(
        FakeFault::on(FakeOperation::newer_messages, GroupAccessError(ACCESS_DENIED)).repeat(2));
    run(coordinator.catch_up_once(CHAT_A));
    EXPECT_EQ(coordinator.access_failures(CHAT_A), 1);
    clock.advance(60s);
    run(coordinator.catch_up_once(CHAT_A));
    EXPECT_EQ(coordinator.access_failures(CHAT_A), 2);
    // The video goes straight to handle_live, as this test calls apply_targets but not start,
    // after which the first test finds a handler registered.
    run(coordinator.handle_live(FakeGateway::video_info(CHAT_A, 41, 1000)));
    EXPECT_EQ(coordinator.access_failures(CHAT_A), 0);
    EXPECT_FALSE(state.get_group(CHAT_A).access_error.has_value());
    // The clock has not moved since the second failure, whose wait would be 300 seconds. One more
    // read right away proves that the live message lifted the wait as well as the count.
    const std::size_t before = gateway.count(FakeOperation::newer_messages);
    run(coordinator.catch_up_once(CHAT_A));
    EXPECT_EQ(gateway.count(FakeOperation::newer_messages), before + 1);
}

TEST_F(CoordinatorTest, CatchUpFailureKeepsWhatWasProcessed) {
    add_videos(CHAT_A, 1, 500);
    run(coordinator.start({target(CHAT_A, false)}));
    add_videos(CHAT_A, 501, 510);
    // The fault strikes after four messages have been handed over, so 501 to 504 arrive and the
    // rest of the read is lost.
    gateway.add_fault(FakeFault::on(FakeOperation::newer_messages, GroupAccessError(ACCESS_DENIED))
                          .in_chat(CHAT_A)
                          .after_items(4));

    run(coordinator.catch_up_once(CHAT_A));
    EXPECT_EQ(jobs_between(CHAT_A, 501, 510), 4);
    // The mark moves along with the processed messages and not at the end of the read, so the
    // retry continues after 504 and repeats nothing.
    EXPECT_EQ(state.get_group(CHAT_A).latest_seen_id, 504);
    EXPECT_EQ(state.get_group(CHAT_A).access_error, ACCESS_DENIED);

    clock.advance(60s);
    run(coordinator.catch_up_once(CHAT_A));
    EXPECT_EQ(gateway.calls_of(FakeOperation::newer_messages).back().argument, 504);
    EXPECT_EQ(jobs_between(CHAT_A, 501, 510), 10);
    EXPECT_FALSE(state.get_group(CHAT_A).access_error.has_value());
}

TEST_F(CoordinatorTest, HistoryBackFillsInBatchesNewestFirst) {
    add_videos(CHAT_A, 1, 250);
    run(coordinator.start({target(CHAT_A)}));

    struct Pass {
        std::int64_t jobs;
        std::int64_t cursor;
        bool complete;
    };
    // Each row holds the totals after one pass. 250 down to 151 gives 100 jobs, 150 down to 51
    // brings 200, and the last 50 messages end the history at id 1.
    const Pass passes[] = {{100, 151, false}, {200, 51, false}, {250, 1, true}};
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.jobs);
        EXPECT_TRUE(run(coordinator.scan_once(CHAT_A)));
        const GroupState group = state.get_group(CHAT_A);
        EXPECT_EQ(state.job_count(), pass.jobs);
        EXPECT_EQ(group.history_cursor_id, pass.cursor);
        EXPECT_EQ(group.history_complete, pass.complete);
    }
    // A finished history returns false without asking the gateway, so the number of reads stays at
    // three.
    EXPECT_FALSE(run(coordinator.scan_once(CHAT_A)));
    EXPECT_EQ(gateway.count(FakeOperation::older_messages), 3u);

    std::vector<std::optional<std::int64_t>> offsets;
    for (const auto& call : gateway.calls_of(FakeOperation::older_messages)) offsets.push_back(call.argument);
    // No offset means starting from the newest message. An offset is itself excluded: 151
    // continues with 150.
    EXPECT_EQ(offsets, (std::vector<std::optional<std::int64_t>>{std::nullopt, 151, 51}));
    // The first pass walked 250 down to 150 and left 150 for the next one.
    const auto& yielded = gateway.yielded();
    ASSERT_GE(yielded.size(), 101u);
    for (std::size_t i = 0; i < 101; ++i) EXPECT_EQ(yielded[i].second, 250 - static_cast<std::int64_t>(i));
    // The extra message beyond a full batch tells the pass that history is not finished. It is
    // read but not queued, so 150 and 50 come up twice and the other ids checked below once.
    EXPECT_EQ(gateway.times_yielded(CHAT_A, 150), 2);
    EXPECT_EQ(gateway.times_yielded(CHAT_A, 50), 2);
    for (const std::int64_t id : {250, 151, 149, 51, 49, 1})
        EXPECT_EQ(gateway.times_yielded(CHAT_A, id), 1) << id;
    EXPECT_EQ(source_of(CHAT_A, 1), JobSource::HISTORY);
}

TEST_F(CoordinatorTest, ChatWithoutMessagesIsCompleteAtOnce) {
    run(coordinator.start({target(CHAT_A)}));
    // The result is false although this very call marks the history complete, because there was no
    // message to handle. For the same reason the cursor stays unset.
    EXPECT_FALSE(run(coordinator.scan_once(CHAT_A)));
    const GroupState group = state.get_group(CHAT_A);
    EXPECT_TRUE(group.history_complete);
    EXPECT_FALSE(group.history_cursor_id.has_value());
    EXPECT_EQ(group.latest_seen_id, 0);
}

TEST_F(CoordinatorTest, TwoChatsTakeTurns) {
    add_videos(CHAT_A, 1, 150);
    add_videos(CHAT_B, 1, 150);
    run(coordinator.start({target(CHAT_A), target(CHAT_B)}));

    StopSignal stop(io.get_executor());
    run(_run_until(coordinator.run_scans(stop), stop, [this] {
        return state.get_group(CHAT_A).history_complete && state.get_group(CHAT_B).history_complete;
    }));

    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> steps;
    for (const auto& call : gateway.calls_of(FakeOperation::older_messages))
        steps.emplace_back(*call.chat_id, call.argument);
    // With 150 messages each chat needs two passes, 150 to 51 and 50 to 1. Draining one chat first
    // would put both CHAT_A entries together.
    const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> expected{
        {CHAT_A, std::nullopt}, {CHAT_B, std::nullopt}, {CHAT_A, 51}, {CHAT_B, 51}};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(state.job_count(), 300);
}

TEST_F(CoordinatorTest, HistorySwitchPausesAndResumes) {
    add_videos(CHAT_A, 1, 250);
    run(coordinator.start({target(CHAT_A)}));
    ASSERT_TRUE(run(coordinator.scan_once(CHAT_A)));
    EXPECT_EQ(state.counts().at("pending_history"), 100);

    run(coordinator.apply_targets({target(CHAT_A, false)}));
    EXPECT_FALSE(run(coordinator.scan_once(CHAT_A)));
    EXPECT_EQ(gateway.count(FakeOperation::older_messages), 1u);
    // Switching history off also moves the 100 jobs already queued to paused, so claim_next has
    // nothing to hand out.
    EXPECT_EQ(state.counts().at("paused_history"), 100);
    EXPECT_FALSE(state.claim_next().has_value());

    run(coordinator.apply_targets({target(CHAT_A, true)}));
    EXPECT_TRUE(run(coordinator.scan_once(CHAT_A)));
    // The cursor outlives the pause: the scan goes on below 151 instead of starting again at 250.
    EXPECT_EQ(gateway.calls_of(FakeOperation::older_messages).back().argument, 151);
    EXPECT_EQ(state.counts().at("pending_history"), 200);
    // Resumed history jobs are claimed newest first.
    EXPECT_EQ(state.claim_next().value().message_id, 250);
}

TEST_F(CoordinatorTest, LiveVideoTakesItsAlbumTitle) {
    FakeMessage titled;
    titled.info = FakeGateway::video_info(CHAT_A, 10, 1000);
    titled.info.grouped_id = 7001;
    titled.info.collection_title = "山河";
    // The titled message is in the chat before start and becomes the starting point. It gets no
    // job itself but can be found as the album's other member.
    gateway.add_message(titled);
    run(coordinator.start({target(CHAT_A, false)}));

    FakeMessage untitled;
    untitled.info = FakeGateway::video_info(CHAT_A, 11, 1000);
    untitled.info.grouped_id = 7001;
    run(gateway.push_live(untitled));

    EXPECT_EQ(state.get_job(CHAT_A, 11).value().message.collection_title, "山河");
    // Message 11 carries the group id 7001 but no title, so the coordinator asks the gateway for
    // the album once.
    EXPECT_EQ(gateway.count(FakeOperation::resolve_collection), 1u);
}

TEST_F(CoordinatorTest, OtherGatewayFailuresArePassedOn) {
    add_videos(CHAT_A, 1, 10);
    gateway.add_fault(
        FakeFault::on(FakeOperation::latest_message_id, TransientTelegramError("Telegram 临时网络错误")));
    EXPECT_THROW(run(coordinator.start({target(CHAT_A)})), TransientTelegramError);

    // The failed start left no starting point behind. The fault was good for one call, so this
    // read goes through.
    run(coordinator.catch_up_once(CHAT_A));  // the next read sets the starting point
    gateway.add_fault(FakeFault::on(FakeOperation::older_messages,
                                    AuthenticationRequiredError("Telegram 登录已失效，需要重新登录")));
    StopSignal stop(io.get_executor());
    // No _run_until here: the loop must end by itself through the exception, with the stop signal
    // never set.
    EXPECT_THROW(run(coordinator.run_scans(stop)), AuthenticationRequiredError);
    EXPECT_FALSE(state.get_group(CHAT_A).access_error.has_value());
}

TEST_F(CoordinatorTest, PeriodicCatchUpRunsUntilStopped) {
    add_videos(CHAT_A, 1, 5);
    run(coordinator.start({target(CHAT_A, false)}));
    add_videos(CHAT_A, 6, 7);

    StopSignal stop(io.get_executor());
    // Catch-up works upwards, so once 7 has a job 6 has one too.
    run(_run_until(coordinator.run_catchups(stop), stop, [this] { return has_job(CHAT_A, 7); }));
    EXPECT_EQ(source_of(CHAT_A, 6), JobSource::CATCHUP);

    // Once stopped, the loop returns without another pass.
    const std::size_t passes = gateway.count(FakeOperation::newer_messages);
    // The signal stays set after the first loop, so this call must return before its first read.
    run(coordinator.run_catchups(stop));
    EXPECT_EQ(gateway.count(FakeOperation::newer_messages), passes);
}

}  // namespace
}  // namespace corvane
