// Client-side traffic for the search channel's robustness checks: malformed lines and raw exchanges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::testing {

struct TrafficLine {
    std::string bytes;
    bool end_stream = false;   // the client ends its side after sending
    bool well_formed = false;  // a valid request with the server's token
};

// `count` lines, about one in eight well-formed, the others broken in assorted ways (truncated, garbage,
// overlong, wrong fields, wrong token, no line feed). The same seed gives the same lines.
[[nodiscard]] std::vector<TrafficLine> search_traffic(std::size_t count, std::string_view token,
                                                      std::uint32_t seed);

// Connects to the loopback port, sends `bytes` (then ends its side when asked) and returns everything the
// server sent until it closed the connection.
boost::asio::awaitable<std::string> search_exchange(std::int64_t port, std::string bytes,
                                                    bool end_stream = false);

}  // namespace corvane::testing
