// The configurator's end of the search channel: one connection, one request and one answer per search.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/paths.hpp"
#include "corvane/search_ipc_protocol.hpp"

namespace corvane {

using boost::asio::awaitable;

inline constexpr double CONNECT_TIMEOUT_SECONDS = 3.0;

class SearchClientProtocol {
public:
    virtual ~SearchClientProtocol() = default;
    // Fails with SearchChannelError (SearchChannelBusyError when another search runs) or cancellation.
    // `expected_pid`: the running service's process id when known; another pid in the endpoint is stale.
    virtual awaitable<std::vector<SelectableVideo>> search_videos(
        SearchRequest request, std::optional<std::int64_t> expected_pid) = 0;
};

// ProjectPaths → a client; the program's is make_search_ipc_client.
using SearchClientFactory = std::function<std::unique_ptr<SearchClientProtocol>(const ProjectPaths&)>;

class SearchIpcClient final : public SearchClientProtocol {
public:
    explicit SearchIpcClient(ProjectPaths paths,
                             std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(
                                 static_cast<long>(CONNECT_TIMEOUT_SECONDS * 1000)));

    // Waits for the answer without a time limit: it takes as long as the search.
    awaitable<std::vector<SelectableVideo>> search_videos(SearchRequest request,
                                                          std::optional<std::int64_t> expected_pid) override;

private:
    ProjectPaths paths_;
    std::chrono::milliseconds connect_timeout_;
};

[[nodiscard]] std::unique_ptr<SearchClientProtocol> make_search_ipc_client(const ProjectPaths& paths);

}  // namespace corvane
