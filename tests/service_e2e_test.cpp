// The real `Corvane service` run from an installed-edition layout in a throwaway folder, with the fake
// TDLib beside it: start-up refusals, downloads, stop and resume, a crash and its recovery, a lost login,
// a second instance, configuration changes while running, and the supervisor script.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/search_ipc_client.hpp"
#include "corvane/search_ipc_protocol.hpp"
#include "corvane/windows_process.hpp"
#include "support/child_process.hpp"
#include "support/installed_edition.hpp"
#include "support/text_file.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FAKE_CHAT;
using testing::FAKE_CHAT_TITLE;
using testing::fake_video;
using testing::has_generated_content;
using testing::InstalledEdition;
using testing::read_file;
using testing::size_or_minus_one;
using testing::wait_until;
using Clock = std::chrono::steady_clock;

// Starts the program as a separate process and judges it from outside, through its exit code,
// heartbeat, log, job database and the files it downloads. A test normally saves a setup, fills
// and publishes the fake world, starts the service and polls until a wanted state shows up. It
// then asks for a stop through the project folder and checks how the process ended. Each test gets
// its own edition from the fixture, so nothing carries over between tests. File sizes and transfer
// rates are given in multiples of this chunk of 512 KiB, which makes the length of a download
// predictable.
constexpr std::int64_t CHUNK = 524288;
// Two tests expect this text: as the start-up error and as the config_error of a service that is
// already running.
constexpr const char* NO_TARGETS = "至少选择一个群组或频道后才能启动下载器";

// Uses the steady clock, so a change of the system time cannot distort the limits checked with it.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServiceEndToEndTest : public ::testing::Test {
protected:
    // Returns false when the limit passes instead of failing by itself, so callers wrap it in an
    // assertion.
    bool wait_status(const std::string& wanted, std::chrono::milliseconds limit = 5000ms) {
        return wait_until([&] { return edition_.status() == wanted; }, limit);
    }
    // The job rows, for failure messages.
    std::string jobs() {
        std::string text;
        // In SQLite, joining NULL to a text with || gives NULL, so without IFNULL a job that has
        // no error would lose its whole line.
        for (const auto& row :
             edition_.query("SELECT message_id || ' ' || status || ' ' || attempts || ' ' || "
                            "IFNULL(error, '') FROM jobs")) {
            text += row + "\n";
        }
        return text;
    }

    // Must stay declared before paths_, which is a reference taken from it: members are
    // initialised in the order of their declaration.
    InstalledEdition edition_;
    const ProjectPaths& paths_ = edition_.paths();
};

TEST_F(ServiceEndToEndTest, InvalidConfigurationEndsWithNeedsConfig) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string expected_part;
    };
    // Both cases share one edition, so their order matters: the first needs config.toml to be
    // absent, and the second creates it.
    const std::vector<Case> cases = {
        {"no config.toml", [] {}, "No such file or directory"},
        {"empty groups", [this] { edition_.save_setup({}); }, NO_TARGETS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto& service = edition_.start_service();
        EXPECT_EQ(InstalledEdition::wait_exit(service, 10s), 2);
        const json snapshot = edition_.heartbeat();
        EXPECT_EQ(snapshot.value("status", ""), "needs_config");
        // value() falls back to an empty text, so a heartbeat without an error shows up as a
        // failed search with the snapshot printed, not as a JSON exception.
        EXPECT_NE(snapshot.value("error", "").find(c.expected_part), std::string::npos) << snapshot.dump();
        // The counts belong to the fuller heartbeat of a run that got past its configuration;
        // their absence shows that this one ended earlier.
        EXPECT_FALSE(snapshot.contains("counts"));
    }
}

TEST_F(ServiceEndToEndTest, DownloadsLiveVideosBeforeTheHistoryBackFill) {
    edition_.save_setup();
    // The ids 10 to 12 get the dates May 1 to May 3, so 12 is the newest and 10 the oldest history
    // video.
    for (std::int64_t id = 10; id < 13; ++id) {
        edition_.messages().push_back(fake_video(id, "2024-05-0" + std::to_string(id - 9) + "T12:00:00Z",
                                                 "旧视频", "old-" + std::to_string(id) + ".mp4", 3 * CHUNK));
    }
    edition_.throttle(3.0 * CHUNK);  // a second per history video
    edition_.publish_world();

    const auto started = Clock::now();
    auto& service = edition_.start_service();
    // Waits for the counts and not only for a heartbeat, as they mark the full snapshot whose
    // fields are read below.
    ASSERT_TRUE(wait_until([&] { return edition_.heartbeat().contains("counts"); }, 5000ms));
    EXPECT_LT(seconds_since(started), 2.0);
    const json running = edition_.heartbeat();
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["pid"], service.pid());
    EXPECT_EQ(running["groups"][0]["chat_id"], FAKE_CHAT);
    EXPECT_EQ(running["groups"][0]["title"], FAKE_CHAT_TITLE);

    // Posted while the newest history video downloads: it overtakes the two still waiting.
    ASSERT_TRUE(wait_until([&] { return fs::exists(edition_.part_path(12)); }, 5000ms));
    // The size is one chunk and 1234 bytes, so the file does not end on a chunk boundary.
    edition_.post(fake_video(41, "2024-06-02T08:00:00Z", "《山河》第 4 集", "shanhe-04.mp4", CHUNK + 1234));
    const fs::path live = edition_.video_path("山河", "41_shanhe-04.mp4");
    ASSERT_TRUE(wait_until([&] { return fs::exists(live); }, 8000ms)) << jobs();
    EXPECT_TRUE(has_generated_content(live, CHUNK + 1234, 41));

    // History goes from newest to oldest, which makes message 10 the last to finish and the right
    // one to compare the live video with.
    const fs::path oldest = edition_.video_path("2024-05", "10_old-10.mp4");
    ASSERT_TRUE(wait_until([&] { return fs::exists(oldest); }, 8000ms)) << jobs();
    EXPECT_TRUE(has_generated_content(oldest, 3 * CHUNK, 10));
    EXPECT_LT(fs::last_write_time(live), fs::last_write_time(oldest));
    // The row of a live video has priority 0 and those of the back fill 10; the lower number is
    // served first, which is how message 41 overtook the others.
    EXPECT_EQ(edition_.query("SELECT source || ':' || priority FROM jobs ORDER BY message_id"),
              (std::vector<std::string>{"history:10", "history:10", "history:10", "live:0"}));

    request_stop(paths_);
    EXPECT_EQ(InstalledEdition::wait_exit(service, 5000ms), 0);
}

TEST_F(ServiceEndToEndTest, StopDuringADownloadKeepsThePartialAndTheNextStartResumesIt) {
    edition_.save_setup();
    // At two chunks a second the whole file takes about six seconds, so a stop after a little more
    // than two chunks lands well inside the download.
    constexpr std::int64_t SIZE = 12 * CHUNK + 777;
    edition_.messages().push_back(fake_video(20, "2024-05-01T12:00:00Z", "", "big.mp4", SIZE));
    edition_.throttle(2.0 * CHUNK);
    edition_.publish_world();

    auto& first = edition_.start_service();
    ASSERT_TRUE(wait_until([&] { return size_or_minus_one(edition_.part_path(20)) > 2 * CHUNK; }, 8000ms));
    const auto asked = Clock::now();
    request_stop(paths_);
    ASSERT_EQ(InstalledEdition::wait_exit(first, 5000ms), 0);
    // Some five seconds of transfer were still to come, so an end within 2.5 seconds shows that
    // the service broke off the download and did not wait for it.
    EXPECT_LT(seconds_since(asked), 2.5);
    const json stopped = edition_.heartbeat();
    EXPECT_EQ(stopped["status"], "stopped");
    ASSERT_TRUE(stopped.contains("counts"));
    EXPECT_EQ(stopped["counts"]["completed"], 0);
    EXPECT_EQ(stopped["counts"]["pending_history"], 1);  // given back to the queue
    // Both bounds matter: the partial file must have survived the stop, and it must be incomplete,
    // or the second run would have nothing to resume.
    const std::int64_t kept = size_or_minus_one(edition_.part_path(20));
    ASSERT_GT(kept, 2 * CHUNK);
    ASSERT_LT(kept, SIZE);

    edition_.throttle(std::nullopt);
    edition_.publish_world();
    // The stop request outlasts the process that obeyed it. Left in place, it would end the second
    // service right at its start.
    clear_stop(paths_);
    // The recorded offsets keep growing over both runs, so the present count is the index of the
    // second run's first request.
    const std::size_t requests_before = edition_.download_offsets().size();
    auto& second = edition_.start_service();
    const fs::path done = edition_.video_path("2024-05", "20_big.mp4");
    ASSERT_TRUE(wait_until([&] { return fs::exists(done); }, 8000ms)) << jobs();
    EXPECT_TRUE(has_generated_content(done, SIZE, 20));
    EXPECT_FALSE(fs::exists(edition_.part_path(20)));
    const auto offsets = edition_.download_offsets();
    ASSERT_GT(offsets.size(), requests_before);
    // Integer division drops the incomplete last chunk: with 1,100,000 bytes kept, 1,100,000 /
    // 524,288 is 2, and the request starts at 1,048,576.
    EXPECT_EQ(offsets[requests_before], kept / CHUNK * CHUNK);  // resumed from the trimmed partial file
    request_stop(paths_);
    EXPECT_EQ(InstalledEdition::wait_exit(second, 5000ms), 0);
}

TEST_F(ServiceEndToEndTest, KilledServiceRecoversItsJobAndCompletesItOnce) {
    edition_.save_setup();
    constexpr std::int64_t SIZE = 8 * CHUNK;
    edition_.messages().push_back(fake_video(30, "2024-05-01T12:00:00Z", "《河流》", "river.mp4", SIZE));
    edition_.throttle(2.0 * CHUNK);
    edition_.publish_world();

    auto& first = edition_.start_service();
    ASSERT_TRUE(wait_until([&] { return size_or_minus_one(edition_.part_path(30)) > CHUNK; }, 8000ms));
    ::kill(static_cast<pid_t>(first.pid()), SIGKILL);
    // Collects the killed process, so it is certain to be gone before its database is read and a
    // second service starts.
    first.wait();
    // SIGKILL cannot be handled, so no shutdown code ran and the row still claims a download in
    // progress. That is the state the next start has to recover from.
    EXPECT_EQ(edition_.query("SELECT status FROM jobs WHERE message_id = 30"),
              std::vector<std::string>{"downloading"});

    edition_.throttle(std::nullopt);
    edition_.publish_world();
    auto& second = edition_.start_service();
    const fs::path done = edition_.video_path("河流", "30_river.mp4");
    ASSERT_TRUE(wait_until([&] { return fs::exists(done); }, 8000ms)) << jobs();
    EXPECT_TRUE(has_generated_content(done, SIZE, 30));
    request_stop(paths_);
    EXPECT_EQ(InstalledEdition::wait_exit(second, 5000ms), 0);

    EXPECT_NE(read_file(paths_.logs / "downloader.log").find("恢复了 1 个中断下载任务"), std::string::npos);
    // The comparison with a one-element list also proves that recovery added no second row for the
    // video.
    EXPECT_EQ(edition_.query("SELECT status || ':' || final_path FROM jobs"),
              std::vector<std::string>{"completed:" + done.string()});
    // The process may have died in the middle of a write, so SQLite is asked to check the whole
    // database file.
    EXPECT_EQ(edition_.query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Counts the regular files in the entire download folder. Exactly one means that neither the
    // partial file nor a second copy was left behind.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(paths_.downloads))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(ServiceEndToEndTest, InterruptedServiceStillEndsInOrder) {
    edition_.save_setup();
    edition_.publish_world();
    auto& service = edition_.start_service();
    ASSERT_TRUE(wait_status("running"));
    ::kill(static_cast<pid_t>(service.pid()), SIGTERM);
    // Follows the shell convention for signals: SIGTERM is 15, so the code is 143. The full
    // "stopped" heartbeat below shows that the shutdown steps ran before the exit.
    EXPECT_EQ(InstalledEdition::wait_exit(service, 5000ms), 128 + SIGTERM);
    const json snapshot = edition_.heartbeat();
    EXPECT_EQ(snapshot["status"], "stopped");
    EXPECT_TRUE(snapshot.contains("counts"));
    EXPECT_FALSE(downloader_is_running(paths_));
}

TEST_F(ServiceEndToEndTest, SearchesGoThroughTheRunningServicesChannel) {
    edition_.save_setup({GroupTarget{FAKE_CHAT, FAKE_CHAT_TITLE, false}});
    edition_.messages().push_back(
        fake_video(7, "2024-05-01T12:00:00Z", "《山河》第 1 集", "shanhe-01.mp4", 1000));
    edition_.publish_world();
    auto& service = edition_.start_service();
    ASSERT_TRUE(wait_status("running"));
    // The endpoint file names the process that serves it, and the client below is given the same
    // pid to look for.
    EXPECT_EQ(read_search_endpoint(paths_).pid, service.pid());

    // Each search gets its own loop. run() returns when the coroutine has finished, so get() does
    // not block and either yields the results or rethrows the search's exception.
    const auto search = [&](std::int64_t chat_id) {
        boost::asio::io_context io;
        SearchRequest request;
        request.chat_id = chat_id;
        request.keyword = "山河";
        SearchIpcClient client(paths_);  // must outlive its coroutine
        auto result =
            boost::asio::co_spawn(io, client.search_videos(request, service.pid()), boost::asio::use_future);
        io.run();
        return result.get();
    };
    const auto found = search(FAKE_CHAT);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].result.message.message_id, 7);
    // AVAILABLE is the state of a video that has no job, so the search found it without putting it
    // in the queue.
    EXPECT_EQ(found[0].queue_state, SearchQueueState::AVAILABLE);
    try {
        (void)search(-1009999);
        // Records the failure but does not leave the test, so the service is still asked to stop
        // below.
        ADD_FAILURE() << "an unwatched chat was searched";
    } catch (const SearchChannelError& error) {
        EXPECT_STREQ(error.what(), "只能检索当前已监听的群组或频道");
    }

    request_stop(paths_);
    EXPECT_EQ(InstalledEdition::wait_exit(service, 5000ms), 0);
    // The endpoint file has to go with the service, or clients would be led to a process that has
    // ended.
    EXPECT_FALSE(fs::exists(paths_.search_endpoint()));
}

TEST_F(ServiceEndToEndTest, SessionNotAuthorisedEndsWithNeedsLogin) {
    edition_.save_setup();
    edition_.world()["account"]["authorized"] = false;
    edition_.publish_world();
    auto& service = edition_.start_service();
    // A missing login ends the run in an orderly way with code 0, unlike an invalid configuration,
    // which gives 2.
    EXPECT_EQ(InstalledEdition::wait_exit(service, 10s), 0);
    const json snapshot = edition_.heartbeat();
    EXPECT_EQ(snapshot["status"], "needs_login");
    EXPECT_EQ(snapshot["error"], "Telegram 账号需要登录");
    EXPECT_TRUE(snapshot.contains("groups"));
}

TEST_F(ServiceEndToEndTest, SecondServiceIsRefusedAndTheFirstRunsOn) {
    edition_.save_setup();
    edition_.publish_world();
    auto& first = edition_.start_service();
    ASSERT_TRUE(wait_status("running"));
    // Kept for a comparison later on: the refused service must not overwrite what the holder wrote
    // into the lock file.
    const std::string holder = read_file(paths_.downloader_lock());

    // Runs to its end before returning, so the exit code and the error output are complete when
    // they are checked.
    const auto second = testing::run_program(paths_.root / "Corvane", {"service"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("下载器已经在运行"), std::string::npos) << second.err;

    // An empty poll result means that the first process has not exited. Its lock file and its pid
    // in the heartbeat must be unchanged too.
    EXPECT_FALSE(first.poll().has_value());
    EXPECT_EQ(read_file(paths_.downloader_lock()), holder);
    EXPECT_EQ(edition_.heartbeat()["pid"], first.pid());
    request_stop(paths_);
    EXPECT_EQ(InstalledEdition::wait_exit(first, 5000ms), 0);
}

TEST_F(ServiceEndToEndTest, ConfigurationSavedWhileRunningAppliesWithoutRestart) {
    constexpr std::int64_t NEW_CHAT = -1005550001;
    edition_.save_setup();
    // The second chat is known to the fake world from the start, so the saved configuration is the
    // only thing that changes during the run.
    edition_.world()["chats"].push_back(
        {{"id", NEW_CHAT}, {"title", "新频道"}, {"type", "supergroup"}, {"messages", json::array()}});
    edition_.publish_world();
    auto& service = edition_.start_service();
    ASSERT_TRUE(wait_status("running"));

    // Having no targets is an error at start-up. In a running service it is only reported in the
    // heartbeat, while the previous targets go on.
    edition_.save_config({});
    ASSERT_TRUE(wait_until([&] { return edition_.heartbeat().contains("config_error"); }, 8000ms));
    EXPECT_EQ(edition_.heartbeat()["config_error"], NO_TARGETS);
    EXPECT_EQ(edition_.heartbeat()["groups"][0]["enabled"], true);  // the targets in force stay

    edition_.save_config(
        {GroupTarget{FAKE_CHAT, FAKE_CHAT_TITLE, true}, GroupTarget{NEW_CHAT, "新频道", false}});
    ASSERT_TRUE(wait_until(
        [&] {
            // Takes one snapshot for both conditions, so they cannot come from two different
            // heartbeats.
            const json snapshot = edition_.heartbeat();
            return !snapshot.contains("config_error") && snapshot.value("groups", json::array()).size() == 2;
        },
        8000ms));
    EXPECT_FALSE(service.poll().has_value());
    request_stop(paths_);
    EXPECT_EQ(InstalledEdition::wait_exit(service, 5000ms), 0);
}

TEST_F(ServiceEndToEndTest, SupervisorRunsTheServiceUntilStopIsRequested) {
    edition_.save_setup();
    edition_.publish_world();
    auto supervisor = start_hidden_supervisor(paths_.root);
    ASSERT_TRUE(wait_status("running"));
    EXPECT_TRUE(supervisor_is_running(paths_));
    EXPECT_TRUE(downloader_is_running(paths_));

    // One request has to end both processes: the service stops, and the supervisor must then exit
    // with 0 and not start it again.
    request_stop(paths_);
    const auto asked = Clock::now();
    EXPECT_NO_THROW(wait_for_downloader_stop(paths_));
    EXPECT_LT(seconds_since(asked), 30.0);
    EXPECT_EQ(supervisor->wait(), 0);
    EXPECT_EQ(edition_.status(), "stopped");
}

}  // namespace
}  // namespace corvane
