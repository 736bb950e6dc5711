// The service's search handler: watched chats only, queue states from the store, gateway errors as texts.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/errors.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/search_ipc_handler.hpp"
#include "corvane/state.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_folder.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

// Runs the handler that make_service_search_handler builds from a state store, a fake gateway and
// a callback for the configuration. The fixture gives a test one watched chat with five matching
// messages and one chat that is not watched. Helpers put jobs into chosen states and plant a fault
// in the gateway, and search() then drives the handler's coroutine to its end and sorts the
// outcome into hits or a refusal text. The tests compare those outcomes with the calls the gateway
// recorded, so they also show when Telegram was left alone.
constexpr std::int64_t WATCHED = -1001;
constexpr std::int64_t OTHER = -1002;

class ServiceSearchHandler : public ::testing::Test {
protected:
    void SetUp() override {
        config.groups = {{WATCHED, "纪录片频道", true}};
        gateway.add_chat(WATCHED, "纪录片频道");
        gateway.add_chat(OTHER, "别的频道");
        // The messages go in from oldest to newest, while the first test expects them back from 45
        // down to 41.
        for (std::int64_t id = 41; id <= 45; ++id) {
            fakes::FakeMessage message;
            message.info = fakes::FakeGateway::video_info(WATCHED, id, 1000);
            message.caption = "山河 第 " + std::to_string(id) + " 集";
            gateway.add_message(message);
        }
        (void)state.reconcile_targets(config.groups);
    }

    // The handler's result, or the text of the SearchChannelError it fails with.
    std::vector<SelectableVideo> search(std::int64_t chat_id, std::string* refusal = nullptr) {
        SearchRequest request;
        request.chat_id = chat_id;
        request.keyword = "山河";
        request.limit = 20;
        std::vector<SelectableVideo> found;
        std::exception_ptr error;
        // Nothing runs yet: co_spawn only queues the coroutine, and the completion callback fills
        // the two locals during io.run(). They are captured by reference, so run() must return
        // before this function does.
        asio::co_spawn(io, handler(request), [&](std::exception_ptr e, std::vector<SelectableVideo> v) {
            error = e;
            found = std::move(v);
        });
        // A context that has run out of work counts as stopped, and run() would then return at
        // once. Tests search several times on the same io, so each search needs the restart.
        io.restart();
        io.run();
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const SearchChannelError& e) {
                // Without a place for the text, the refusal is unexpected and goes on to fail the
                // test. Errors of other types are not caught here at all.
                if (refusal == nullptr) throw;
                *refusal = e.what();
            }
        }
        // Empty after a refusal, since the callback then receives a default vector.
        return found;
    }

    // Walks the job through the store's own transitions. DOWNLOADING matches none of the last
    // three lines because the claim itself already leaves the job in that state.
    void set_status(std::int64_t message_id, JobStatus status) {
        const auto message = fakes::FakeGateway::video_info(WATCHED, message_id, 1000);
        state.upsert_job(message, "纪录片频道", JobSource::LIVE);
        if (status == JobStatus::PENDING) return;
        // Claims take the newest pending job, so only this one may be pending now.
        const auto job = state.claim_next();
        // In a helper, ASSERT leaves only the helper: the failure is recorded, but the calling
        // test goes on.
        ASSERT_TRUE(job.has_value());
        ASSERT_EQ(job->message_id, message_id);
        if (status == JobStatus::COMPLETED) state.mark_completed(*job, folder.path() / "done.mp4");
        if (status == JobStatus::PERMANENT_ERROR) state.mark_permanent_error(*job, "消息已删除");
        if (status == JobStatus::RETRY_WAIT) state.mark_retry(*job, "网络错误", 60);
    }

    // The fault is tied to searches of the watched chat. Callers plant one before each search and
    // expect exactly that error from it.
    void fail_next_search(std::exception_ptr error) {
        fakes::FakeFault fault;
        fault.operation = fakes::FakeOperation::search_videos;
        fault.chat_id = WATCHED;
        fault.error = std::move(error);
        gateway.add_fault(fault);
    }

    asio::io_context io;
    testing::TempFolder folder;
    // Members are destroyed in reverse order, so the store is gone before the folder that holds
    // its database.
    StateStore state{folder.path() / "state.sqlite3"};
    fakes::FakeGateway gateway;
    AppConfig config;
    // Declared last, after what it is built from. The callback reads the config member anew on
    // each call, which lets a test change the watched chats after the handler exists.
    SearchHandler handler = make_service_search_handler(state, gateway, [this] { return config; });
};

TEST_F(ServiceSearchHandler, AttachesQueueStatesInTheGatewaysOrder) {
    set_status(41, JobStatus::COMPLETED);
    set_status(42, JobStatus::PERMANENT_ERROR);
    set_status(43, JobStatus::RETRY_WAIT);
    set_status(44, JobStatus::DOWNLOADING);
    const auto found = search(WATCHED);
    std::vector<std::pair<std::int64_t, SearchQueueState>> seen;
    for (const auto& item : found) seen.emplace_back(item.result.message.message_id, item.queue_state);
    // Message 45 has no job and is available. A running download and a job waiting for its retry
    // both show as queued, while a permanent error can be queued again.
    const std::vector<std::pair<std::int64_t, SearchQueueState>> expected = {
        {45, SearchQueueState::AVAILABLE}, {44, SearchQueueState::QUEUED},    {43, SearchQueueState::QUEUED},
        {42, SearchQueueState::RETRYABLE}, {41, SearchQueueState::COMPLETED},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(found.front().result.caption, "山河 第 45 集");
    const auto calls = gateway.calls_of(fakes::FakeOperation::search_videos);
    // One search is enough: the queue states need no further gateway calls.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].chat_id, WATCHED);
}

TEST_F(ServiceSearchHandler, RefusesChatsOutsideTheCurrentConfigurationWithoutTelegram) {
    std::string refusal;
    EXPECT_TRUE(search(OTHER, &refusal).empty());
    EXPECT_EQ(refusal, UNWATCHED_CHAT_ERROR);
    // The configuration in force at the time of the search counts, not the one at creation.
    config.groups = {{OTHER, "别的频道", false}};
    refusal.clear();
    (void)search(WATCHED, &refusal);
    EXPECT_EQ(refusal, UNWATCHED_CHAT_ERROR);
    // Still zero after two refusals, so the check comes before the gateway is asked. The permitted
    // search below raises the count to one.
    EXPECT_EQ(gateway.count(fakes::FakeOperation::search_videos), 0u);
    (void)search(OTHER, &refusal);
    EXPECT_EQ(gateway.count(fakes::FakeOperation::search_videos), 1u);
}

TEST_F(ServiceSearchHandler, GatewayFailuresBecomeChannelErrorsWithTheirText) {
    const std::exception_ptr expected_failures[] = {
        std::make_exception_ptr(AuthenticationRequiredError("Telegram 登录已失效")),
        std::make_exception_ptr(GroupAccessError("无法访问该群组或频道")),
        std::make_exception_ptr(TransientTelegramError("Telegram 请求过于频繁，请等待 30 秒", 30)),
        std::make_exception_ptr(ValidationError("关键词无效")),
    };
    // search() fills the refusal only from a SearchChannelError, so equal texts also prove that
    // the type was converted.
    for (const auto& failure : expected_failures) {
        fail_next_search(failure);
        std::string refusal;
        (void)search(WATCHED, &refusal);
        try {
            // An exception_ptr gives no direct access to its text; it has to be thrown again to
            // read what().
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            EXPECT_EQ(refusal, e.what());
        }
    }
    // Anything else stays what it is: the server answers it as an internal failure.
    fail_next_search(std::make_exception_ptr(std::logic_error("broken")));
    EXPECT_THROW((void)search(WATCHED), std::logic_error);
}

}  // namespace
}  // namespace corvane
