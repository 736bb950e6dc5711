// Search channel under load: busy answers per second, and memory through floods of malformed lines.
// The server runs on its own thread and loop, the clients on another, as configurator and service would.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/search_ipc_server.hpp"
#include "corvane/stop_signal.hpp"
#include "support/search_ipc_traffic.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Sends every line with `concurrency` clients at a time; returns the answers that were the busy text.
std::size_t send_all(asio::io_context& clients, std::int64_t port,
                     const std::vector<testing::TrafficLine>& lines, int concurrency, std::size_t& answered) {
    std::size_t next = 0, busy = 0;
    int finished = 0;
    answered = 0;
    const std::string busy_line = encode_error(BUSY_ERROR) + "\n";
    const auto client = [&]() -> awaitable<void> {
        while (next < lines.size()) {
            const auto& line = lines[next++];
            const auto answer = co_await testing::search_exchange(port, line.bytes, line.end_stream);
            ++answered;
            if (answer == busy_line) ++busy;
        }
        ++finished;
    };
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(clients, client, asio::detached);
    // The client holding the search slot stays pending, so run only until these clients are done.
    while (finished < concurrency) clients.run_one();
    return busy;
}

}  // namespace

int main() {
    testing::TempFolder folder;
    const auto paths = ProjectPaths::from_root(folder.path());

    // The service side: one search held for the whole run, so every well-formed request is answered busy.
    asio::io_context service;
    auto guard = asio::make_work_guard(service);
    StopSignal release(service.get_executor());
    SearchHandler handler = [&](SearchRequest) -> awaitable<std::vector<SelectableVideo>> {
        co_await release.wait();
        co_return std::vector<SelectableVideo>{};
    };
    SearchIpcServer server(paths, handler,
                           {.initial_read = std::chrono::seconds(5),
                            .answer_write = std::chrono::seconds(5),
                            .linger = std::chrono::milliseconds(200)});
    std::thread service_thread([&] { service.run(); });
    asio::co_spawn(service, server.start(), asio::use_future).get();
    const auto endpoint =
        *asio::co_spawn(
             service, [&]() -> awaitable<std::optional<SearchEndpoint>> { co_return server.endpoint(); },
             asio::use_future)
             .get();

    asio::io_context clients;
    SearchRequest request;
    request.chat_id = -1001;
    const std::string request_line = encode_request(request, endpoint.token) + "\n";
    // Takes the search slot and keeps it.
    asio::co_spawn(clients, testing::search_exchange(endpoint.port, request_line), asio::detached);
    clients.run_for(std::chrono::milliseconds(200));

    std::printf("peak_rss_kib_at_start %ld\n", peak_rss_kib());

    const std::vector<testing::TrafficLine> busy_lines(20000,
                                                       testing::TrafficLine{request_line, false, true});
    std::size_t answered = 0;
    auto started = Clock::now();
    const auto busy = send_all(clients, endpoint.port, busy_lines, 50, answered);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("busy_answers %zu of %zu\n", busy, busy_lines.size());
    std::printf("busy_requests_per_second %.0f\n", static_cast<double>(busy) / seconds);
    std::printf("peak_rss_kib_after_busy %ld\n", peak_rss_kib());

    // Lines are made in batches so that the figures show the channel's memory, not the test data's.
    for (int round = 1; round <= 2; ++round) {
        std::size_t total = 0, total_answered = 0, well_formed = 0, busy_in_flood = 0;
        started = Clock::now();
        for (std::uint32_t batch = 0; batch < 20; ++batch) {
            const auto lines =
                testing::search_traffic(500, endpoint.token, static_cast<std::uint32_t>(round) * 100 + batch);
            for (const auto& line : lines) well_formed += line.well_formed ? 1 : 0;
            busy_in_flood += send_all(clients, endpoint.port, lines, 200, answered);
            total += lines.size();
            total_answered += answered;
        }
        std::printf("flood_round %d lines %zu answered %zu well_formed %zu busy %zu seconds %.2f\n", round,
                    total, total_answered, well_formed, busy_in_flood,
                    std::chrono::duration<double>(Clock::now() - started).count());
        std::printf("peak_rss_kib_after_flood_%d %ld\n", round, peak_rss_kib());
    }

    // The server is still there: release the held search and close in order.
    asio::post(service, [&] { release.set(); });
    clients.restart();
    clients.run();
    asio::co_spawn(service, server.close(), asio::use_future).get();
    guard.reset();
    service_thread.join();
    std::printf("closed_in_order 1\n");
    return 0;
}
