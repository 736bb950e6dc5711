// The search client: finds the service through its endpoint file and waits for its one answer line.
#include "corvane/search_ipc_client.hpp"

#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "corvane/search_ipc_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Closes the connection on every way out of a search, ignoring failures of the closing.
class _ClosingSocket {
public:
    explicit _ClosingSocket(const asio::any_io_executor& executor) : socket_(executor) {}
    ~_ClosingSocket() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    _ClosingSocket(const _ClosingSocket&) = delete;
    _ClosingSocket& operator=(const _ClosingSocket&) = delete;
    tcp::socket& get() { return socket_; }

private:
    tcp::socket socket_;
};

}  // namespace

SearchIpcClient::SearchIpcClient(ProjectPaths paths, std::chrono::milliseconds connect_timeout)
    : paths_(std::move(paths)), connect_timeout_(connect_timeout) {}

awaitable<std::vector<SelectableVideo>> SearchIpcClient::search_videos(
    SearchRequest request, std::optional<std::int64_t> expected_pid) {
    const auto endpoint = read_search_endpoint(paths_);
    // A file left by an earlier service names another process: never talk to whoever holds its port now.
    if (expected_pid && *expected_pid != endpoint.pid) throw SearchChannelError(STALE_ENDPOINT_ERROR);

    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(endpoint.host, error);
    if (error) throw SearchChannelError(STALE_ENDPOINT_ERROR);
    _ClosingSocket connection(executor);
    auto& socket = connection.get();
    {
        asio::steady_timer timer(executor, connect_timeout_);
        const auto outcome =
            co_await (socket.async_connect(tcp::endpoint(address, static_cast<unsigned short>(endpoint.port)),
                                           _AS_TUPLE) ||
                      timer.async_wait(_AS_TUPLE));
        co_await _throw_if_cancelled();
        if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome)))
            throw SearchChannelError(STALE_ENDPOINT_ERROR);
    }

    const std::string line = encode_request(request, endpoint.token) + '\n';
    const auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(line), _AS_TUPLE);
    co_await _throw_if_cancelled();
    if (write_error) throw SearchChannelError(STOPPED_ERROR);

    std::string input;
    // Room for the largest answer the size check can still tell apart and its line feed.
    auto buffer = asio::dynamic_buffer(input, MAX_RESPONSE_BYTES + 2);
    const auto [read_error, length] = co_await asio::async_read_until(socket, buffer, '\n', _AS_TUPLE);
    co_await _throw_if_cancelled();
    if (read_error == asio::error::not_found) throw SearchChannelError(STALE_ENDPOINT_ERROR);
    if (read_error == asio::error::eof) {
        // Nothing at all: the service went away; half a line: the answer is broken.
        throw SearchChannelError(input.empty() ? STOPPED_ERROR : STALE_ENDPOINT_ERROR);
    }
    if (read_error) throw SearchChannelError(STOPPED_ERROR);
    if (length - 1 > MAX_RESPONSE_BYTES) throw SearchChannelError(STALE_ENDPOINT_ERROR);
    co_return decode_response(std::string_view(input).substr(0, length - 1));
}

std::unique_ptr<SearchClientProtocol> make_search_ipc_client(const ProjectPaths& paths) {
    return std::make_unique<SearchIpcClient>(paths);
}

}  // namespace corvane
