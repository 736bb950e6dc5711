// The configurator's search through a running `Corvane service` of an installed layout with the fake
// TDLib: hits of a watched chat carry the queue state the service's own downloads left, an unwatched
// chat is refused without asking Telegram, and the orderly end takes the endpoint file away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/search_ipc_client.hpp"
#include "corvane/search_ipc_protocol.hpp"
#include "corvane/selective.hpp"
#include "corvane/windows_process.hpp"
#include "support/installed_edition.hpp"
#include "support/text_file.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FAKE_CHAT;
using testing::FAKE_CHAT_TITLE;
using testing::fake_video;
using testing::InstalledEdition;
using testing::read_file;
using testing::wait_until;

constexpr std::int64_t OTHER_CHAT = -1009876543210;
constexpr std::int64_t CHUNK = 524288;

class SearchEndToEndTest : public ::testing::Test {
protected:
    std::vector<SelectableVideo> search(SearchRequest request, std::int64_t expected_pid) {
        boost::asio::io_context io;
        // The coroutine runs inside io.run(): the client must live until then.
        SearchIpcClient client(paths_);
        auto result =
            boost::asio::co_spawn(io, client.search_videos(request, expected_pid), boost::asio::use_future);
        io.run();
        return result.get();
    }
    std::string job_status(std::int64_t message_id) {
        const auto rows =
            edition_.query("SELECT status FROM jobs WHERE message_id = " + std::to_string(message_id));
        return rows.empty() ? "" : rows[0];
    }
    // searchChatMessages requests the fake received for `chat_id`.
    std::size_t searches_sent(std::int64_t chat_id) {
        std::size_t count = 0;
        std::istringstream lines(read_file(paths_.session / "fake-requests.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            const json request = json::parse(line, nullptr, false);
            if (!request.is_object() || request.value("@type", "") != "searchChatMessages") continue;
            const json& chat = request["chat_id"];
            count += chat == chat_id || chat == std::to_string(chat_id);
        }
        return count;
    }

    InstalledEdition edition_;
    const ProjectPaths& paths_ = edition_.paths();
};

TEST_F(SearchEndToEndTest, RunningServiceSearchesWatchedChatsWithQueueStatesAndRefusesOthers) {
    // Live posts only: the history stays unqueued, so its hits are available.
    edition_.save_setup({GroupTarget{FAKE_CHAT, FAKE_CHAT_TITLE, false}});
    edition_.messages().push_back(
        fake_video(3, "2024-05-01T12:00:00Z", "《山河》第 1 集", "shanhe-01.mp4", 4000));
    edition_.messages().push_back(fake_video(4, "2024-05-02T12:00:00Z", "幕后花絮", "extra.mp4", 4000));
    edition_.world()["chats"].push_back(
        {{"id", OTHER_CHAT},
         {"title", "闲聊群"},
         {"type", "supergroup"},
         {"messages",
          json::array({fake_video(8, "2024-05-03T12:00:00Z", "《山河》第 9 集", "other.mp4", 4000)})}});
    edition_.throttle(2.0 * CHUNK);  // the big live post below stays in flight for the whole test
    edition_.publish_world();

    auto& service = edition_.start_service();
    ASSERT_TRUE(wait_until([&] { return edition_.status() == "running"; }, 5000ms));
    ASSERT_TRUE(fs::exists(paths_.search_endpoint()));
    const std::int64_t pid = edition_.heartbeat()["pid"].get<std::int64_t>();
    EXPECT_EQ(pid, service.pid());
    const SearchEndpoint endpoint = read_search_endpoint(paths_);
    EXPECT_EQ(endpoint.pid, pid);
    EXPECT_EQ(endpoint.host, "127.0.0.1");
    EXPECT_EQ(fs::status(paths_.search_endpoint()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    edition_.post(fake_video(5, "2024-06-01T08:00:00Z", "《山河》第 2 集", "shanhe-02.mp4", 1000));
    ASSERT_TRUE(wait_until([&] { return job_status(5) == "completed"; }, 5000ms)) << job_status(5);
    edition_.post(fake_video(6, "2024-06-02T08:00:00Z", "《山河》第 3 集", "shanhe-03.mp4", 64 * CHUNK));
    ASSERT_TRUE(wait_until([&] { return !job_status(6).empty(); }, 5000ms));

    SearchRequest watched;
    watched.chat_id = FAKE_CHAT;
    watched.keyword = "山河";
    const auto found = search(watched, pid);
    std::map<std::int64_t, SearchQueueState> states;
    for (const auto& item : found) {
        EXPECT_EQ(item.result.message.chat_id, FAKE_CHAT);
        EXPECT_NE(item.result.caption.find("山河"), std::string::npos) << item.result.caption;
        states[item.result.message.message_id] = item.queue_state;
    }
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(states, (std::map<std::int64_t, SearchQueueState>{{3, SearchQueueState::AVAILABLE},
                                                                {5, SearchQueueState::COMPLETED},
                                                                {6, SearchQueueState::QUEUED}}));

    // The date range reaches Telegram's side too: only the post of 1 June.
    watched.start_utc = parse_utc_text("2024-06-01T00:00:00Z");
    watched.end_utc = parse_utc_text("2024-06-02T00:00:00Z");
    const auto in_range = search(watched, pid);
    ASSERT_EQ(in_range.size(), 1u);
    EXPECT_EQ(in_range[0].result.message.message_id, 5);
    EXPECT_EQ(in_range[0].result.caption, "《山河》第 2 集");
    EXPECT_EQ(in_range[0].queue_state, SearchQueueState::COMPLETED);

    // The other chat is in the account and has a match, yet it is not watched.
    SearchRequest unwatched;
    unwatched.chat_id = OTHER_CHAT;
    unwatched.keyword = "山河";
    try {
        (void)search(unwatched, pid);
        ADD_FAILURE() << "an unwatched chat was searched";
    } catch (const SearchChannelError& error) {
        EXPECT_STREQ(error.what(), "只能检索当前已监听的群组或频道");
    }
    EXPECT_EQ(searches_sent(OTHER_CHAT), 0u);
    EXPECT_GE(searches_sent(FAKE_CHAT), 2u);

    // A failed search leaves the service and its channel running.
    EXPECT_EQ(search(watched, pid).size(), 1u);
    EXPECT_EQ(edition_.status(), "running");

    request_stop(paths_);
    EXPECT_EQ(InstalledEdition::wait_exit(service, 5000ms), 0);
    EXPECT_FALSE(fs::exists(paths_.search_endpoint()));
    EXPECT_EQ(edition_.status(), "stopped");
}

}  // namespace
}  // namespace corvane
