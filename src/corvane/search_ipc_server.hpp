// The service's end of the search channel: a loopback TCP server answering one search at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/paths.hpp"
#include "corvane/search_ipc_protocol.hpp"

namespace corvane {

using boost::asio::awaitable;

inline constexpr double INITIAL_READ_TIMEOUT_SECONDS = 5.0;

// Runs one search for the server; expected failures are SearchChannelError with the text to show.
using SearchHandler = std::function<awaitable<std::vector<SelectableVideo>>(SearchRequest)>;

// What the service needs of its search channel; tests of the service substitute their own.
class SearchChannelServer {
public:
    virtual ~SearchChannelServer() = default;
    // Listens and publishes the endpoint file. Runs on the caller's executor from then on.
    virtual awaitable<void> start() = 0;
    // Ends every connection (a running search is answered STOPPED_ERROR) and removes the endpoint file.
    virtual awaitable<void> close() = 0;
};

// (ProjectPaths, handler) → an unstarted server; the program's is make_search_ipc_server.
using SearchServerFactory =
    std::function<std::unique_ptr<SearchChannelServer>(const ProjectPaths&, SearchHandler)>;

struct SearchServerTimeouts {
    // Until the request line has arrived.
    std::chrono::milliseconds initial_read{static_cast<long>(INITIAL_READ_TIMEOUT_SECONDS * 1000)};
    // Until the answer has been taken by a client that stopped reading.
    std::chrono::milliseconds answer_write{10000};
    // After the answer, how long unread input is drained so that the answer is not lost to a reset.
    std::chrono::milliseconds linger{1000};
};

class SearchIpcServer final : public SearchChannelServer {
public:
    SearchIpcServer(ProjectPaths paths, SearchHandler handler, SearchServerTimeouts timeouts = {});
    // Ends whatever still runs without waiting; an orderly end is close().
    ~SearchIpcServer() override;
    SearchIpcServer(const SearchIpcServer&) = delete;
    SearchIpcServer& operator=(const SearchIpcServer&) = delete;

    // A second start while open fails with RuntimeError "后台检索通道已经启动"; no listener gives
    // SearchChannelError ENDPOINT_ERROR. Each start has a new port and token.
    awaitable<void> start() override;
    // Idempotent.
    awaitable<void> close() override;

    // The published endpoint while open.
    [[nodiscard]] std::optional<SearchEndpoint> endpoint() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

[[nodiscard]] std::unique_ptr<SearchChannelServer> make_search_ipc_server(const ProjectPaths& paths,
                                                                          SearchHandler handler);

}  // namespace corvane
