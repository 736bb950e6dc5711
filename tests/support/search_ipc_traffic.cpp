// Generates broken search requests and sends them over raw loopback connections.
#include "support/search_ipc_traffic.hpp"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane/search_ipc_protocol.hpp"

namespace corvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Produces a repeatable mix of valid and broken request lines, and plays raw bytes against a local
// server. A generated line carries its bytes and an end flag, which match the parameters of the
// exchange coroutine, and says whether it is a proper request. The exchange then returns whatever
// came back before the connection ended, so a caller can compare the reply with that mark.
std::vector<TrafficLine> search_traffic(std::size_t count, std::string_view token, std::uint32_t seed) {
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t bound) {
        // The bound is exclusive and must be at least 1, because bound - 1 would wrap around at 0.
        // All draws share one generator, so adding or reordering a draw changes the lines that
        // follow it.
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    SearchRequest request;
    request.chat_id = -1001;
    request.keyword = "山河";
    const std::string valid = encode_request(request, token);
    const std::string wrong_token = encode_request(request, std::string(43, 'Z'));
    std::vector<TrafficLine> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        TrafficLine line;
        switch (pick(8)) {
            case 0:
                line = {valid + "\n", false, true};
                break;
            case 1:  // cut short, then the client ends its side
                // The length is between 0 and size - 1, so at least the last byte is missing. With
                // no line feed either, ending the stream is what marks the end.
                line = {valid.substr(0, pick(valid.size())), true, false};
                break;
            case 2: {  // random bytes, never a line feed
                std::string noise(1 + pick(300), '\0');
                for (auto& c : noise) c = static_cast<char>(pick(256));
                // A line feed inside the noise would split it into two requests.
                for (auto& c : noise)
                    if (c == '\n') c = ' ';
                line = {noise + (pick(2) == 0 ? "\n" : ""), true, false};
                break;
            }
            case 3: {  // one byte of a valid line flipped
                std::string flipped = valid;
                // The mask is 1 to 127 and so never zero, which means the XOR itself changes the
                // byte.
                flipped[pick(flipped.size())] ^= static_cast<char>(1 + pick(127));
                for (auto& c : flipped)
                    if (c == '\n') c = ' ';
                line = {flipped + "\n", false, false};
                break;
            }
            case 4:
                // The length runs from MAX_REQUEST_BYTES + 1 to 4 * MAX_REQUEST_BYTES, so the
                // limit is passed before the line feed comes.
                line = {std::string(MAX_REQUEST_BYTES + 1 + pick(3 * MAX_REQUEST_BYTES), 'x') + "\n", false,
                        false};
                break;
            case 5:
                line = {wrong_token + "\n", false, false};
                break;
            case 6: {  // a field of the wrong kind
                std::string odd = valid;
                // The replaced text is exactly 10 characters long. This relies on encode_request()
                // writing the default limit as "limit":20 without blanks; if it is not found,
                // replace() throws.
                odd.replace(odd.find("\"limit\":20"), 10,
                            pick(2) == 0 ? "\"limit\":true" : "\"limit\":\"20\"");
                line = {odd + "\n", false, false};
                break;
            }
            default:
                line = {pick(2) == 0 ? "\n" : "[]\n", false, false};
                break;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

asio::awaitable<std::string> search_exchange(std::int64_t port, std::string bytes, bool end_stream) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(
        {asio::ip::make_address_v4(LOOPBACK_HOST), static_cast<unsigned short>(port)}, asio::use_awaitable);
    if (!bytes.empty()) co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    // Closes the sending direction alone, so the reply can still be read.
    if (end_stream) socket.shutdown(tcp::socket::shutdown_send);
    std::string received;
    char buffer[4096];
    for (;;) {
        const auto [error, length] =
            co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Appended before the error is looked at, so bytes that arrived with the final read are
        // kept. A normal end and a reset both finish the loop; there is no time limit.
        received.append(buffer, length);
        if (error) break;
    }
    co_return received;
}

}  // namespace corvane::testing
