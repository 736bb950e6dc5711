// The search server: one request line per connection, one search at a time, cancelled when its client leaves.
#include "corvane/search_ipc_server.hpp"

#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane/errors.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/search_ipc_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* REQUEST_TOO_LARGE = "检索请求过大";
// Input drained after an answer, at most; beyond it a misbehaving client may lose the answer.
constexpr std::size_t MAX_DRAINED_BYTES = 4 * (MAX_REQUEST_BYTES + 2);
constexpr auto AS_TUPLE = _AS_TUPLE;

// A spawned coroutine that other coroutines can cancel and wait for.
struct _Task {
    explicit _Task(const asio::any_io_executor& executor)
        : done_event(executor, asio::steady_timer::time_point::max()) {}

    void cancel() {
        if (!finished) signal.emit(asio::cancellation_type::terminal);
    }
    void finish(std::exception_ptr outcome) {
        error = std::move(outcome);
        finished = true;
        done_event.cancel();
    }

    asio::cancellation_signal signal;
    asio::steady_timer done_event;
    bool finished = false;
    std::exception_ptr error;
};

struct _SearchTask : _Task {
    using _Task::_Task;
    std::vector<SelectableVideo> results;
};

// Returns once the task has finished; a cancelled wait throws operation_aborted, the task runs on.
awaitable<void> _wait(std::shared_ptr<_Task> task) {
    while (!task->finished) {
        co_await task->done_event.async_wait(AS_TUPLE);
        if (!task->finished) _throw_cancelled();
    }
}

std::shared_ptr<_Task> _spawn(const asio::any_io_executor& executor, awaitable<void> work) {
    auto task = std::make_shared<_Task>(executor);
    asio::co_spawn(executor, std::move(work),
                   asio::bind_cancellation_slot(task->signal.slot(),
                                                [task](std::exception_ptr error) { task->finish(error); }));
    return task;
}

std::shared_ptr<_SearchTask> _spawn_search(const asio::any_io_executor& executor,
                                           awaitable<std::vector<SelectableVideo>> work) {
    auto task = std::make_shared<_SearchTask>(executor);
    asio::co_spawn(
        executor, std::move(work),
        asio::bind_cancellation_slot(task->signal.slot(),
                                     [task](std::exception_ptr error, std::vector<SelectableVideo> found) {
                                         if (!error) task->results = std::move(found);
                                         task->finish(error);
                                     }));
    return task;
}

struct _Connection {
    explicit _Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string input;
    std::size_t unread = 0;  // bytes that arrived after the request line
};

awaitable<std::vector<SelectableVideo>> _run_search(SearchHandler handler, SearchRequest request) {
    co_return co_await handler(std::move(request));
}

// Finishes when the client sends anything after its request, or closes its side.
awaitable<void> _watch_client(std::shared_ptr<_Connection> connection) {
    if (connection->unread > 0) co_return;
    char byte = 0;
    co_await connection->socket.async_read_some(asio::buffer(&byte, 1), AS_TUPLE);
    co_await _throw_if_cancelled();
}

}  // namespace

struct SearchIpcServer::State {
    State(ProjectPaths p, SearchHandler h, SearchServerTimeouts t)
        : paths(std::move(p)), search_handler(std::move(h)), timeouts(t) {}

    ProjectPaths paths;
    SearchHandler search_handler;
    SearchServerTimeouts timeouts;
    std::shared_ptr<asio::steady_timer> closing_event;  // cancelled by close(); one per start
    std::shared_ptr<tcp::acceptor> server;
    std::optional<SearchEndpoint> endpoint;
    std::shared_ptr<_SearchTask> active_search;
    std::unordered_set<std::shared_ptr<_Task>> client_tasks;
    std::shared_ptr<_Task> accept_task;
    bool closing = false;
};

namespace {

using State = SearchIpcServer::State;

// The request line's content, or nullopt for a time-out, an overlong line or a stream that ended first.
awaitable<std::optional<std::string>> _read_request_line(const State& state, _Connection& connection) {
    asio::steady_timer timer(co_await asio::this_coro::executor, state.timeouts.initial_read);
    // Room for the largest line the size check can still tell apart ("too large") and its line feed.
    auto buffer = asio::dynamic_buffer(connection.input, MAX_REQUEST_BYTES + 2);
    auto outcome = co_await (asio::async_read_until(connection.socket, buffer, '\n', AS_TUPLE) ||
                             timer.async_wait(AS_TUPLE));
    co_await _throw_if_cancelled();
    if (outcome.index() != 0) co_return std::nullopt;
    const auto [error, length] = std::get<0>(outcome);
    if (error) co_return std::nullopt;
    connection.unread = connection.input.size() - length;
    co_return connection.input.substr(0, length - 1);
}

std::optional<std::string> _search_answer(const State& state, const _SearchTask& search) {
    if (!search.error) {
        try {
            return encode_success(search.results);
        } catch (const SearchChannelError& refusal) {
            return encode_error(refusal.what());
        }
    }
    try {
        std::rethrow_exception(search.error);
    } catch (const SearchChannelError& refusal) {
        return encode_error(refusal.what());
    } catch (...) {
        if (!_is_cancellation(std::current_exception())) return encode_error(INTERNAL_ERROR);
    }
    // A search cancelled by close() is answered; one cancelled otherwise is not.
    if (state.closing) return encode_error(STOPPED_ERROR);
    return std::nullopt;
}

// Reads, checks and runs one request; the answer document, or nullopt when nobody waits for one.
awaitable<std::optional<std::string>> _answer_request(std::shared_ptr<State> state,
                                                      std::shared_ptr<_Connection> connection,
                                                      std::shared_ptr<_SearchTask>& search,
                                                      std::shared_ptr<_Task>& watch) {
    const auto executor = co_await asio::this_coro::executor;
    if (!state->endpoint) co_return encode_error(STALE_ENDPOINT_ERROR);
    const std::string token = state->endpoint->token;
    const auto line = co_await _read_request_line(*state, *connection);
    if (!line) co_return encode_error(INVALID_REQUEST_ERROR);
    if (line->size() > MAX_REQUEST_BYTES) co_return encode_error(REQUEST_TOO_LARGE);
    std::optional<SearchRequest> request;
    std::string refusal;
    try {
        request = decode_request(*line, token);
    } catch (const SearchChannelError& error) {
        refusal = error.what();
    }
    if (!request) co_return encode_error(refusal);
    // The busy test and the claim of the slot must not be separated by a suspension.
    if (state->active_search && !state->active_search->finished) co_return encode_error(BUSY_ERROR);
    search = _spawn_search(executor, _run_search(state->search_handler, std::move(*request)));
    state->active_search = search;
    watch = _spawn(executor, _watch_client(connection));

    co_await (_wait(search) || _wait(watch));
    if (!search->finished) {
        // The client has gone: nobody would read the results.
        search->cancel();
        co_await _wait(search);
        co_return std::nullopt;
    }
    watch->cancel();
    co_await _wait(watch);
    co_return _search_answer(*state, *search);
}

awaitable<void> _drain(tcp::socket& socket) {
    char sink[4096];
    std::size_t drained = 0;
    while (drained < MAX_DRAINED_BYTES) {
        const auto [error, length] = co_await socket.async_read_some(asio::buffer(sink), AS_TUPLE);
        if (error) co_return;
        drained += length;
    }
}

// Once close() has begun, an answer still in flight gets one more linger period, then is given up.
awaitable<void> _closing_grace(const State& state) {
    const auto closing_event = state.closing_event;
    if (!state.closing && closing_event) co_await closing_event->async_wait(AS_TUPLE);
    asio::steady_timer grace(co_await asio::this_coro::executor, state.timeouts.linger);
    co_await grace.async_wait(AS_TUPLE);
}

awaitable<void> _send_and_close(const State& state, _Connection& connection,
                                const std::optional<std::string>& answer) {
    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ignored;
    if (answer && connection.socket.is_open()) {
        const std::string framed = *answer + '\n';
        // A client that stops reading holds up its own connection only, and only for a while.
        asio::steady_timer timer(executor, state.timeouts.answer_write);
        co_await (asio::async_write(connection.socket, asio::buffer(framed), AS_TUPLE) ||
                  timer.async_wait(AS_TUPLE) || _closing_grace(state));
        connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Closing with unread input would reset the connection and could destroy the answer in flight.
        if (!state.closing) {
            asio::steady_timer linger(executor, state.timeouts.linger);
            co_await (_drain(connection.socket) || linger.async_wait(AS_TUPLE));
        }
    }
    connection.socket.close(ignored);
}

awaitable<void> _handle_client(std::shared_ptr<State> state, tcp::socket socket) {
    auto connection = std::make_shared<_Connection>(std::move(socket));
    std::shared_ptr<_SearchTask> search;
    std::shared_ptr<_Task> watch;
    std::optional<std::string> answer;
    std::exception_ptr failure;
    try {
        answer = co_await _answer_request(state, connection, search, watch);
    } catch (...) {
        failure = std::current_exception();
    }
    // The clean-up below must run to its end even when this handler was cancelled.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (failure) {
        if (!_is_cancellation(failure)) {
            answer = encode_error(INTERNAL_ERROR);
        } else if (state->closing) {
            answer = encode_error(STOPPED_ERROR);
        }
    }
    if (watch && !watch->finished) {
        watch->cancel();
        co_await _wait(watch);
    }
    if (search && !search->finished) {
        search->cancel();
        co_await _wait(search);
    }
    if (search && state->active_search == search) state->active_search.reset();
    co_await _send_and_close(*state, *connection, answer);
}

awaitable<void> _accept_loop(std::shared_ptr<State> state, std::shared_ptr<tcp::acceptor> acceptor) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [error, socket] = co_await acceptor->async_accept(AS_TUPLE);
        if (!acceptor->is_open() || state->closing || error == asio::error::operation_aborted) co_return;
        if (error) {
            // Out of descriptors or a connection reset before it was taken: keep listening.
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(AS_TUPLE);
            co_await _throw_if_cancelled();
            continue;
        }
        auto task = std::make_shared<_Task>(executor);
        state->client_tasks.insert(task);
        asio::co_spawn(executor, _handle_client(state, std::move(socket)),
                       asio::bind_cancellation_slot(task->signal.slot(), [state, task](std::exception_ptr) {
                           state->client_tasks.erase(task);
                           task->finish(nullptr);
                       }));
    }
}

}  // namespace

SearchIpcServer::SearchIpcServer(ProjectPaths paths, SearchHandler handler, SearchServerTimeouts timeouts)
    : state_(std::make_shared<State>(std::move(paths), std::move(handler), timeouts)) {}

SearchIpcServer::~SearchIpcServer() {
    // Only reached open when close() was skipped; the loop must still be alive here.
    if (!state_->server && !state_->endpoint) return;
    state_->closing = true;
    if (state_->closing_event) state_->closing_event->cancel();
    boost::system::error_code ignored;
    if (auto server = std::exchange(state_->server, nullptr)) server->close(ignored);
    if (state_->active_search) state_->active_search->cancel();
    for (const auto& task : state_->client_tasks) task->cancel();
    if (auto endpoint = std::exchange(state_->endpoint, std::nullopt)) {
        remove_search_endpoint(state_->paths, endpoint->token);
    }
}

awaitable<void> SearchIpcServer::start() {
    const auto state = state_;
    if (state->server || state->endpoint) throw RuntimeError("后台检索通道已经启动");
    state->closing = false;
    const auto executor = co_await asio::this_coro::executor;
    state->closing_event =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code error;
    const tcp::endpoint where(asio::ip::make_address_v4(LOOPBACK_HOST), 0);
    // No SO_REUSEADDR: on Windows it would let another program take over the port.
    acceptor->open(where.protocol(), error);
    if (!error) acceptor->bind(where, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        acceptor->close(error);
        throw SearchChannelError(ENDPOINT_ERROR);
    }
    SearchEndpoint endpoint;
    endpoint.port = acceptor->local_endpoint().port();
    endpoint.token = new_search_token();
    endpoint.pid = platform::current_pid();
    endpoint.started_at = utc_now();
    state->server = acceptor;
    state->endpoint = endpoint;
    try {
        write_search_endpoint(state->paths, endpoint);
    } catch (...) {
        state->server.reset();
        state->endpoint.reset();
        acceptor->close(error);
        throw;
    }
    state->accept_task = _spawn(executor, _accept_loop(state, acceptor));
}

std::optional<SearchEndpoint> SearchIpcServer::endpoint() const {
    return state_->endpoint;
}

awaitable<void> SearchIpcServer::close() {
    const auto state = state_;
    if (!state->server && !state->endpoint) co_return;
    state->closing = true;
    if (state->closing_event) state->closing_event->cancel();
    boost::system::error_code ignored;
    if (auto server = std::exchange(state->server, nullptr)) server->close(ignored);
    if (auto search = state->active_search; search && !search->finished) {
        search->cancel();
        co_await _wait(search);
    }
    // Once the accept loop has ended no handler can be added behind our back.
    if (auto accepting = std::exchange(state->accept_task, nullptr)) co_await _wait(accepting);
    while (!state->client_tasks.empty()) {
        const std::vector<std::shared_ptr<_Task>> running(state->client_tasks.begin(),
                                                          state->client_tasks.end());
        for (const auto& task : running) task->cancel();
        for (const auto& task : running) co_await _wait(task);
    }
    if (auto endpoint = std::exchange(state->endpoint, std::nullopt)) {
        remove_search_endpoint(state->paths, endpoint->token);
    }
}

std::unique_ptr<SearchChannelServer> make_search_ipc_server(const ProjectPaths& paths,
                                                            SearchHandler handler) {
    return std::make_unique<SearchIpcServer>(paths, std::move(handler));
}

}  // namespace corvane
