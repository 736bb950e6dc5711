// The search channel over real loopback sockets: server, client, and clients that misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane/errors.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/record.hpp"
#include "corvane/search_ipc_async.hpp"
#include "corvane/search_ipc_client.hpp"
#include "corvane/search_ipc_server.hpp"
#include "corvane/stop_signal.hpp"
#include "support/search_ipc_traffic.hpp"
#include "support/temp_folder.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto AWAIT = asio::use_awaitable;

// Everything except the id and the queue state is fixed, and the size and caption follow the id:
// video(42) has size 1042. Two calls with the same arguments therefore give equal items, which
// lets tests compare a client's results directly with the scripted ones.
SelectableVideo video(std::int64_t message_id, SearchQueueState state = SearchQueueState::AVAILABLE) {
    SelectableVideo item;
    item.result.message.chat_id = -1001;
    item.result.message.message_id = message_id;
    item.result.message.date = Instant{std::chrono::seconds(1714564800)};
    item.result.message.mime_type = "video/mp4";
    item.result.message.extension = ".mp4";
    item.result.message.size = 1000 + message_id;
    item.result.message.is_video = true;
    item.result.caption = "第 " + std::to_string(message_id) + " 集";
    item.queue_state = state;
    return item;
}

// The limit must stay 20, because RequestLinesAreCheckedBeforeAnySearch looks for the encoded text
// `"limit":20` and edits it.
SearchRequest request_for(std::int64_t chat_id = -1001) {
    SearchRequest request;
    request.chat_id = chat_id;
    request.keyword = "山河";
    request.limit = 20;
    return request;
}

// A search handler the test drives: it can hold every search until released and counts cancellations.
class ScriptedSearch {
public:
    // The gate starts closed, so a search waits in `_run` until the test calls `release()`. Tests
    // that want immediate answers must release first.
    explicit ScriptedSearch(asio::io_context& io)
        : io_(io), release_(std::make_unique<StopSignal>(io.get_executor())) {}

    // The returned handler keeps a pointer to this object, so the object must outlive the server
    // that holds the handler.
    SearchHandler handler() {
        return [this](SearchRequest request) { return _run(std::move(request)); };
    }
    // The gate stays open once set: waiting searches continue and later ones pass straight
    // through.
    void release() { release_->set(); }
    // Holds the searches that start from now on.
    void hold() { release_ = std::make_unique<StopSignal>(io_.get_executor()); }

    // A request is recorded as soon as its search starts, before it waits at the gate. Tests watch
    // the size to learn that a search has reached the handler and is now being held.
    std::vector<SearchRequest> requests;
    std::vector<SelectableVideo> results{video(42), video(41, SearchQueueState::COMPLETED)};
    // Null means the search succeeds; otherwise this exception is thrown once the gate has opened.
    std::exception_ptr failure;
    int cancelled = 0;
    int finished = 0;

private:
    // Records the request, waits at the gate, then either throws `failure` or returns `results`.
    // Both are read after the gate opens, so a test may change them while the search is held.
    awaitable<std::vector<SelectableVideo>> _run(SearchRequest request) {
        requests.push_back(std::move(request));
        StopSignal& gate = *release_;
        try {
            co_await gate.wait();
        } catch (...) {
            // Counts any exception that ends the wait, which is how cancellation arrives here.
            // Rethrowing lets the caller see that the search ended without a result.
            ++cancelled;
            throw;
        }
        if (failure) std::rethrow_exception(failure);
        ++finished;
        // Returns a copy of the member, so a test can replace `results` for the next search while
        // an earlier answer is still being sent.
        co_return results;
    }

    asio::io_context& io_;
    std::unique_ptr<StopSignal> release_;
};

using testing::search_exchange;

// Turns a raw answer line into one comparable string. An error answer gives its plain text, while
// anything else is put in angle brackets: two videos become `<2 results>`, and a connection closed
// without an answer becomes `<no answer line: >`. The malformed traffic test relies on the leading
// `<` to spot answers that are not errors.
std::string answer_text(const std::string& answer_line) {
    if (answer_line.empty() || answer_line.back() != '\n') return "<no answer line: " + answer_line + ">";
    try {
        const auto items = decode_response(std::string_view(answer_line).substr(0, answer_line.size() - 1));
        return "<" + std::to_string(items.size()) + " results>";
    } catch (const SearchChannelError& error) {
        return error.what();
    }
}

class SearchChannel : public ::testing::Test {
protected:
    // The close needs the loop, so it runs here, while the fixture's members still exist. A test
    // may already have closed the server; the second close then does nothing.
    void TearDown() override {
        if (server) run(server->close());
    }

    // Runs `work` on the test's loop (with everything else on it) until it finishes; 30 s at most.
    template <class T>
    T run(awaitable<T> work) {
        std::optional<T> value;
        bool done = false;
        std::exception_ptr error;
        // The completion handler writes to locals of this function by reference, so the loop is
        // driven here until `done` is set. An exception from the coroutine is kept and rethrown to
        // the test before the value is touched.
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
            error = e;
            value = std::move(v);
            done = true;
        });
        _run_until(done);
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    void run(awaitable<void> work) {
        bool done = false;
        std::exception_ptr error;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        _run_until(done);
        if (error) std::rethrow_exception(error);
    }

    // Polls on the loop until `condition` holds; fails the test after 10 s.
    awaitable<void> until(std::function<bool()> condition) {
        // This limit is shorter than the 30 s in `_run_until`, so a condition that never holds
        // shows up as the exception below and not as a stalled loop.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("condition not reached");
            // Sleeping suspends the coroutine and hands the loop back to the server and clients,
            // whose progress the condition is waiting for.
            co_await sleep_for(Seconds(0.002));
        }
    }

    void start_server(SearchServerTimeouts timeouts = {
                          .initial_read = 5s, .answer_write = 10s, .linger = 200ms}) {
        // The handler points into `search`, which is declared before `server` and is therefore
        // destroyed after it.
        server = std::make_unique<SearchIpcServer>(paths, search.handler(), timeouts);
        run(server->start());
        // This is a copy, taken once the start has finished. It does not follow a later restart,
        // so a test that restarts the server must read the endpoint again.
        endpoint = *server->endpoint();
    }

    // Uses the token currently in `endpoint`; the newline ends the request line.
    [[nodiscard]] std::string line_for(const SearchRequest& request) const {
        return encode_request(request, endpoint.token) + "\n";
    }

    // Starts a client search in the background; its outcome lands in the returned slot.
    struct Outcome {
        bool done = false;
        std::vector<SelectableVideo> results;
        std::string error;  // the SearchChannelError text, "<busy>" for the busy class, "<cancelled>"
    };
    // The slot is shared between the caller and the coroutine, so it stays valid whichever of them
    // finishes first.
    std::shared_ptr<Outcome> search_in_background(SearchRequest request,
                                                  asio::cancellation_signal* cancel = nullptr,
                                                  std::optional<std::int64_t> expected_pid = std::nullopt) {
        auto outcome = std::make_shared<Outcome>();
        // The lambda captures nothing and takes its inputs by value. Parameters are copied into
        // the coroutine's frame, whereas captures would live in the lambda object, which is gone
        // once this function returns and the search is still running.
        auto work = [](ProjectPaths p, SearchRequest r, std::optional<std::int64_t> pid,
                       std::shared_ptr<Outcome> out) -> awaitable<void> {
            try {
                SearchIpcClient client(p);
                out->results = co_await client.search_videos(r, pid);
            } catch (const SearchChannelBusyError&) {
                out->error = "<busy>";
            } catch (const SearchChannelError& error) {
                out->error = error.what();
            } catch (const boost::system::system_error& error) {
                out->error = error.code() == asio::error::operation_aborted ? "<cancelled>" : error.what();
            }
            // Set last, after the results or the error are in place, because tests read those as
            // soon as they see `done`. An exception of a type not caught above skips this line and
            // is dropped by the empty handler; the waiting test then fails with "condition not
            // reached".
            out->done = true;
        };
        auto handler = [](std::exception_ptr) {};
        if (cancel != nullptr) {
            // Binding the slot lets `cancel->emit()` cancel the whole client coroutine. The signal
            // belongs to the test and must outlive the search.
            asio::co_spawn(io, work(paths, request, expected_pid, outcome),
                           asio::bind_cancellation_slot(cancel->slot(), handler));
        } else {
            asio::co_spawn(io, work(paths, request, expected_pid, outcome), handler);
        }
        return outcome;
    }

    // Runs a client search to its end and returns its error, which is empty on success. It drives
    // the loop itself, so it must be called from the test body and not from a coroutine on that
    // loop.
    std::string search_error(SearchRequest request, std::optional<std::int64_t> expected_pid = std::nullopt) {
        auto outcome = search_in_background(std::move(request), nullptr, expected_pid);
        run(until([&] { return outcome->done; }));
        return outcome->error;
    }

    // Declaration order matters: members are destroyed in reverse, so the server goes before the
    // search script and the paths it uses, and the loop goes last.
    asio::io_context io;
    testing::TempFolder folder;
    ProjectPaths paths = ProjectPaths::from_root(folder.path());
    ScriptedSearch search{io};
    std::unique_ptr<SearchIpcServer> server;
    SearchEndpoint endpoint;

private:
    // Takes `done` by reference because a completion handler changes it while the loop is running.
    void _run_until(const bool& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loop did not finish the work";
            // An `io_context` that runs out of work becomes stopped, and further run calls return
            // at once until it is restarted.
            io.restart();
            // The 50 ms bound brings control back to the deadline check even when no handler
            // becomes ready.
            io.run_one_for(50ms);
        }
    }
};

TEST_F(SearchChannel, SecondSearchIsBusyAtOnceAndTheFirstCompletes) {
    start_server();
    EXPECT_EQ(read_search_endpoint(paths), endpoint);
    EXPECT_EQ(endpoint.host, LOOPBACK_HOST);
    EXPECT_EQ(endpoint.pid, platform::current_pid());
    EXPECT_EQ(endpoint.token.size(), 43u);

    auto first = search_in_background(request_for());
    // The first search must hold the slot before the second is sent; otherwise either of them
    // could be the one refused.
    run(until([&] { return search.requests.size() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(search_error(request_for()), "<busy>");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(first->done);
    // The refused request never reached the handler.
    EXPECT_EQ(search.requests.size(), 1u);

    search.release();
    run(until([&] { return first->done; }));
    EXPECT_EQ(first->error, "");
    EXPECT_EQ(first->results, search.results);
    EXPECT_EQ(search.requests[0], request_for());
}

TEST_F(SearchChannel, ClientThatSendsMoreOrLeavesCancelsItsSearch) {
    start_server();
    // One more byte after the request, in a later write.
    std::optional<std::string> received;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            tcp::socket socket(co_await asio::this_coro::executor);
            co_await socket.async_connect(
                {asio::ip::make_address_v4(LOOPBACK_HOST), static_cast<unsigned short>(endpoint.port)},
                AWAIT);
            const auto line = line_for(request_for());
            co_await asio::async_write(socket, asio::buffer(line), AWAIT);
            // Waits until the search is being held, so the extra byte arrives while it is running
            // and not together with the request.
            co_await until([&] { return search.requests.size() == 1; });
            co_await asio::async_write(socket, asio::buffer("x", 1), AWAIT);
            std::string data;
            const auto [error, length] =
                co_await asio::async_read_until(socket, asio::dynamic_buffer(data), '\n', _AS_TUPLE);
            EXPECT_EQ(error, asio::error::eof);
            received = data.substr(0, length);
        },
        asio::detached);
    // The optional doubles as the finished flag: it is filled only after the read has ended.
    run(until([&] { return received.has_value(); }));
    EXPECT_EQ(*received, "");  // no answer: the client reports STOPPED_ERROR for that
    EXPECT_EQ(search.cancelled, 1);

    // The extra byte in the same write as the request.
    EXPECT_EQ(run(search_exchange(endpoint.port, line_for(request_for()) + "x")), "");
    // The count rises only inside the handler, so this request did start a search, which was then
    // cancelled.
    EXPECT_EQ(search.cancelled, 2);

    // The configurator cancels its search: the service's search ends as well, and the slot is free again.
    asio::cancellation_signal cancel;
    auto outcome = search_in_background(request_for(), &cancel);
    // Three counts the two earlier searches of this test plus this one.
    run(until([&] { return search.requests.size() == 3; }));
    cancel.emit(asio::cancellation_type::terminal);
    // The client's end and the cancellation on the service's side are separate events, so both are
    // awaited.
    run(until([&] { return outcome->done && search.cancelled == 3; }));
    EXPECT_EQ(outcome->error, "<cancelled>");

    // The gate was closed until now, so none of the earlier searches could finish; `finished`
    // below counts just the last one.
    search.release();
    auto last = search_in_background(request_for());
    run(until([&] { return last->done; }));
    EXPECT_EQ(last->error, "");
    EXPECT_EQ(search.finished, 1);
}

TEST_F(SearchChannel, SilentConnectionIsAnsweredInvalidAfterFiveSeconds) {
    start_server();
    const auto started = std::chrono::steady_clock::now();
    const auto answer = run(search_exchange(endpoint.port, ""));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer_text(answer), INVALID_REQUEST_ERROR);
    // The lower bound sits 100 ms under the 5 s `initial_read` timeout to allow for timer
    // differences; the upper bound leaves room for a slow machine.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8s);
    EXPECT_TRUE(search.requests.empty());
}

TEST_F(SearchChannel, RequestLinesAreCheckedBeforeAnySearch) {
    start_server({.initial_read = 2s, .answer_write = 10s, .linger = 200ms});
    SearchRequest bad_limit = request_for();
    std::string raw_bad_limit = line_for(bad_limit);
    // The encoded text is edited, so the bad limit gets to the server's own check. Both strings
    // are 10 characters long, so the rest of the line stays as it was.
    raw_bad_limit.replace(raw_bad_limit.find("\"limit\":20"), 10, "\"limit\":10");
    // The long rows probe the size limit from both sides. MAX_REQUEST_BYTES characters before the
    // newline pass the size check and fail as JSON, one more is reported as too large, and two
    // more get the general invalid answer.
    const struct {
        std::string bytes;
        bool end_stream;
        std::string expected;
    } cases[] = {
        {std::string(MAX_REQUEST_BYTES + 1, 'x') + "\n", false, "检索请求过大"},
        {std::string(MAX_REQUEST_BYTES + 2, 'x') + "\n", false, INVALID_REQUEST_ERROR},
        {std::string(40000, 'x') + "\n", false, INVALID_REQUEST_ERROR},
        {std::string(MAX_REQUEST_BYTES, 'x') + "\n", false, "检索请求不是有效 JSON"},
        {"\n", false, "检索请求为空"},
        {"[1]\n", false, "检索请求必须是 JSON 对象"},
        {line_for(request_for()).substr(0, 30), true, INVALID_REQUEST_ERROR},
        {"", true, INVALID_REQUEST_ERROR},
        {raw_bad_limit, false, "结果数量必须是 20、50 或 100"},
        {encode_request(request_for(), new_search_token()) + "\n", false, STALE_ENDPOINT_ERROR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer_text(run(search_exchange(endpoint.port, c.bytes, c.end_stream))), c.expected)
            << c.bytes.substr(0, 40) << " (" << c.bytes.size() << " bytes)";
    }
    // No row got as far as the handler, not even the well-formed request with a wrong token.
    EXPECT_TRUE(search.requests.empty());
}

TEST_F(SearchChannel, HandlerOutcomesBecomeAnswers) {
    start_server();
    // Opened once for the whole test, so each search below runs straight through to its scripted
    // outcome.
    search.release();
    // The rows share `search` and run in order, so state carries over: the third row clears the
    // failure set by the second, and the fourth relies on it still being null. A
    // SearchChannelError reaches the client with its own text, while the text of any other
    // exception is replaced by INTERNAL_ERROR.
    const struct {
        std::function<void()> arrange;
        std::string expected;
    } cases[] = {
        {[&] {
             search.failure = std::make_exception_ptr(SearchChannelError("只能检索当前已监听的群组或频道"));
         },
         "只能检索当前已监听的群组或频道"},
        {[&] { search.failure = std::make_exception_ptr(std::runtime_error("disk on fire")); },
         INTERNAL_ERROR},
        {[&] {
             search.failure = nullptr;
             search.results = std::vector<SelectableVideo>(101, video(7));
         },
         "检索结果不能超过 100 条"},
        {[&] { search.results = {with(video(7), [](auto& v) { v.result.caption = "a\nb"; })}; },
         "说明必须是最多 120 字符的单行文本"},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(search_error(request_for()), c.expected);
    }
    // Exactly 100 results are accepted, the other side of the limit that 101 broke above.
    search.results = std::vector<SelectableVideo>(100, video(7));
    auto outcome = search_in_background(request_for());
    run(until([&] { return outcome->done; }));
    EXPECT_EQ(outcome->results, search.results);
}

TEST_F(SearchChannel, CloseDuringSearchAnswersStoppedAndRemovesTheEndpoint) {
    start_server();
    auto outcome = search_in_background(request_for());
    run(until([&] { return search.requests.size() == 1; }));
    run(server->close());
    // Checked with no further waiting: by the time the close has finished, the client must already
    // have its answer.
    EXPECT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, STOPPED_ERROR);
    EXPECT_EQ(search.cancelled, 1);
    EXPECT_FALSE(fs::exists(paths.search_endpoint()));
    run(server->close());  // a second close does nothing
    EXPECT_EQ(server->endpoint(), std::nullopt);
    // With the endpoint file gone, the client cannot find a service at all, which is a different
    // error from a stale endpoint.
    EXPECT_EQ(search_error(request_for()), ENDPOINT_ERROR);
}

TEST_F(SearchChannel, RestartPublishesANewTokenAndRefusesTheOld) {
    start_server();
    // EXPECT_THROW checks just the type, so the inner catch compares the text and rethrows.
    EXPECT_THROW(
        {
            try {
                run(server->start());
            } catch (const RuntimeError& error) {
                EXPECT_STREQ(error.what(), "后台检索通道已经启动");
                throw;
            }
        },
        RuntimeError);
    const auto first = endpoint;
    run(server->close());
    run(server->start());
    // `line_for` and the exchanges below use this copy, which still describes the first start.
    endpoint = *server->endpoint();
    EXPECT_NE(endpoint.token, first.token);
    EXPECT_EQ(read_search_endpoint(paths), endpoint);
    // The old token is sent to the new port, so the refusal is due to the token and not to a
    // failed connection.
    EXPECT_EQ(
        answer_text(run(search_exchange(endpoint.port, encode_request(request_for(), first.token) + "\n"))),
        STALE_ENDPOINT_ERROR);
    search.release();
    auto outcome = search_in_background(request_for());
    run(until([&] { return outcome->done; }));
    EXPECT_EQ(outcome->results, search.results);
}

TEST_F(SearchChannel, ClientRefusesStaleEndpointsAndBrokenAnswers) {
    // A stand-in for a service: accepts, reads the request line and answers with the scripted bytes.
    tcp::acceptor peer(io, {asio::ip::make_address_v4(LOOPBACK_HOST), 0});
    SearchEndpoint fake;
    // The acceptor was bound to port 0, so the system picked the port and it has to be read back.
    fake.port = peer.local_endpoint().port();
    fake.token = new_search_token();
    // Any pid other than the expected one will do; this makes the file look as if another process
    // had written it.
    fake.pid = platform::current_pid() + 1;
    fake.started_at = utc_now();

    // No endpoint file has been written yet at this point.
    EXPECT_EQ(search_error(request_for()), ENDPOINT_ERROR);

    // A file left by another service: refused without connecting.
    write_search_endpoint(paths, fake);
    EXPECT_EQ(search_error(request_for(), platform::current_pid()), STALE_ENDPOINT_ERROR);
    // In non-blocking mode `accept` returns at once, and `would_block` shows that no connection is
    // pending, so the client gave up before connecting.
    peer.non_blocking(true);
    boost::system::error_code accept_error;
    (void)peer.accept(accept_error);
    EXPECT_EQ(accept_error, asio::error::would_block);
    peer.non_blocking(false);

    // An empty answer means the peer closes without writing, which counts as a stopped service. An
    // answer cut off before its newline, or one over the size limit, counts as a stale endpoint.
    const struct {
        std::string answer;
        std::string expected;
    } cases[] = {
        {"", STOPPED_ERROR},
        {encode_error(BUSY_ERROR).substr(0, 20), STALE_ENDPOINT_ERROR},
        {"{\"ok\":\n", "检索响应不是有效 JSON"},
        {encode_error(BUSY_ERROR) + "\n", "<busy>"},
        {encode_error("后台检索失败，请稍后重试") + "\n", INTERNAL_ERROR},
        {std::string(MAX_RESPONSE_BYTES + 1, ' ') + "\n", STALE_ENDPOINT_ERROR},
        {std::string(MAX_RESPONSE_BYTES + 2, ' '), STALE_ENDPOINT_ERROR},
    };
    // The pid now matches the expected one, so the client goes on to connect and the scripted
    // answers come into play.
    write_search_endpoint(paths, with(fake, [](auto& e) { e.pid = platform::current_pid(); }));
    for (const auto& c : cases) {
        std::string request_line;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                auto socket = co_await peer.async_accept(AWAIT);
                co_await asio::async_read_until(socket, asio::dynamic_buffer(request_line), '\n', AWAIT);
                // The socket is closed when this coroutine ends, so the client sees the end of the
                // stream after the scripted bytes. The rows without a newline depend on that.
                if (!c.answer.empty()) co_await asio::async_write(socket, asio::buffer(c.answer), AWAIT);
            },
            asio::detached);
        EXPECT_EQ(search_error(request_for(), platform::current_pid()), c.expected) << c.answer.substr(0, 30);
        // The client sent the token from the file, in the same encoding the service reads.
        EXPECT_EQ(request_line, encode_request(request_for(), fake.token) + "\n");
    }

    // A request the service would refuse is refused with its own text, once connected.
    bool peer_done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto socket = co_await peer.async_accept(AWAIT);
            std::string rest;
            co_await asio::async_read_until(socket, asio::dynamic_buffer(rest), '\n', _AS_TUPLE);
            // The connection was opened and closed without a single byte of the request being
            // sent.
            EXPECT_EQ(rest, "");
            peer_done = true;
        },
        asio::detached);
    EXPECT_EQ(search_error(with(request_for(), [](auto& r) { r.limit = 30; })),
              "结果数量必须是 20、50 或 100");
    // The peer coroutine refers to locals of this test, so it has to finish before they go away.
    run(until([&] { return peer_done; }));

    // Nobody listens on the published port any more.
    peer.close();
    EXPECT_EQ(search_error(request_for()), STALE_ENDPOINT_ERROR);
}

TEST_F(SearchChannel, ClientThatNeverReadsDoesNotHoldUpTheServer) {
    // The write timeout is a full minute so that the stuck answer cannot expire during the test
    // and free the server by itself.
    start_server({.initial_read = 5s, .answer_write = 60s, .linger = 200ms});
    search.release();
    // About 1 MiB of answer, far more than the socket buffers take.
    search.results = std::vector<SelectableVideo>(
        100, with(video(7), [](auto& v) { v.result.message.original_name = std::string(10000, 'n'); }));
    tcp::socket silent(io);
    silent.open(tcp::v4());
    // Set before connecting, to keep the amount the system can buffer for this client small.
    silent.set_option(asio::socket_base::receive_buffer_size(4096));
    // This blocking connect and the write below work without the loop running, because the system
    // completes the connection for a listening socket before the server accepts it.
    silent.connect({asio::ip::make_address_v4(LOOPBACK_HOST), static_cast<unsigned short>(endpoint.port)});
    const auto line = line_for(request_for());
    asio::write(silent, asio::buffer(line));
    // The handler has returned its results, so what remains of this request is the answer that
    // nobody reads.
    run(until([&] { return search.finished == 1; }));

    // The first search already took its own copy of the large list, so this affects just the next
    // one.
    search.results = {video(1)};
    auto outcome = search_in_background(request_for());
    run(until([&] { return outcome->done; }));
    EXPECT_EQ(outcome->error, "");
    EXPECT_EQ(outcome->results, search.results);

    // Closing does not wait out the stuck answer's minute.
    const auto started = std::chrono::steady_clock::now();
    run(server->close());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(SearchChannel, StaysUpUnderMalformedTrafficAndManyConnections) {
    start_server({.initial_read = 2s, .answer_write = 5s, .linger = 200ms});
    // This search holds the only slot through all the traffic below, so a well-formed request has
    // exactly one correct answer: busy.
    auto held = search_in_background(request_for());
    run(until([&] { return search.requests.size() == 1; }));

    // Malformed and truncated lines from 40 clients at a time; every connection gets one error answer,
    // every well-formed request the busy answer.
    const auto lines = testing::search_traffic(1500, endpoint.token, 20240501);
    std::size_t next = 0, answered = 0, busy = 0, well_formed = 0;
    std::vector<std::string> wrong;
    const auto client = [&]() -> awaitable<void> {
        // The 40 clients share `next`. They run on one thread and do not suspend between this
        // check and the increment, so each line is sent exactly once.
        while (next < lines.size()) {
            const auto& line = lines[next++];
            const auto text =
                answer_text(co_await search_exchange(endpoint.port, line.bytes, line.end_stream));
            ++answered;
            if (line.well_formed) ++well_formed;
            if (text == BUSY_ERROR) ++busy;
            // Malformed lines may get any error text, but a text starting with `<` means results
            // or no complete answer line, which is wrong for every connection.
            if ((line.well_formed && text != BUSY_ERROR) || text.starts_with("<")) wrong.push_back(text);
        }
    };
    for (int i = 0; i < 40; ++i) asio::co_spawn(io, client, asio::detached);
    // Waits on `answered` and not on `next`, which reaches the end while the last exchanges are
    // still under way.
    run(until([&] { return answered == lines.size(); }));
    // The streamed message is evaluated just when the check fails, so `front()` is not called on
    // an empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, first: " << wrong.front();
    // Makes sure the generated traffic holds enough well-formed requests for the busy check to
    // mean something.
    EXPECT_GT(well_formed, 100u);
    // Not an equality, since a malformed line may be answered as busy too.
    EXPECT_GE(busy, well_formed);

    // 200 connections open at once, each with a well-formed request.
    std::size_t busy_answers = 0;
    // The coroutines are only queued here; they start once the loop runs below, and each one
    // connects without waiting for the others to finish.
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                const auto answer = co_await search_exchange(endpoint.port, line_for(request_for()));
                if (answer_text(answer) == BUSY_ERROR) ++busy_answers;
            },
            asio::detached);
    }
    run(until([&] { return busy_answers == 200; }));

    // The held search still completes, and the next one runs.
    search.release();
    run(until([&] { return held->done; }));
    // The gate was released just now, so the very first client gets its results after waiting
    // through all the refused traffic.
    EXPECT_EQ(held->results, search.results);
    auto after = search_in_background(request_for());
    run(until([&] { return after->done; }));
    EXPECT_EQ(after->error, "");
}

}  // namespace
}  // namespace corvane
