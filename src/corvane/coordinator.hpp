// The scanner coordinator: turns the watched chats' messages into download jobs (live, catch-up, history).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/clock.hpp"
#include "corvane/gateway/contract.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/models.hpp"
#include "corvane/state.hpp"
#include "corvane/stop_signal.hpp"

namespace corvane {

inline constexpr double CATCHUP_INTERVAL_SECONDS = 300.0;
// Back-off after the 1st, 2nd, and 3rd and later consecutive access failures of a chat.
inline constexpr double ACCESS_RETRY_DELAYS[] = {60.0, 300.0, 1800.0};
inline constexpr std::int64_t HISTORY_BATCH_SIZE = 100;
inline constexpr double HISTORY_IDLE_SECONDS = 1.0;

struct CoordinatorOptions {
    // Default: the steady clock. The access back-off is measured on it.
    MonotonicClock clock;
    // Real-time waits of the event loop.
    Seconds catchup_interval{CATCHUP_INTERVAL_SECONDS};
    Seconds history_idle_wait{HISTORY_IDLE_SECONDS};
};

// Runs on the service's event loop; the store and the gateway are used from that thread only.
// The gateway keeps a live handler that refers to this object, so it must outlive its use of the gateway.
class ScannerCoordinator {
public:
    using ChatIds = std::set<std::int64_t>;

    ScannerCoordinator(StateStore& state, TelegramGateway& gateway, CoordinatorOptions options = {});
    ScannerCoordinator(const ScannerCoordinator&) = delete;
    ScannerCoordinator& operator=(const ScannerCoordinator&) = delete;

    // Registers the live handler, applies the targets and catches up every enabled chat.
    awaitable<void> start(std::vector<GroupTarget> targets);
    // (added, removed) chat ids; a new chat starts at its newest message.
    awaitable<std::pair<ChatIds, ChatIds>> apply_targets(std::vector<GroupTarget> targets);
    awaitable<void> handle_live(MessageInfo message);
    awaitable<void> catch_up_once(std::int64_t chat_id);
    awaitable<void> catch_up_enabled_once();
    awaitable<void> run_catchups(StopSignal& stop);
    awaitable<void> run_scans(StopSignal& stop);
    // One history step of one chat; true when it processed any message.
    awaitable<bool> scan_once(std::int64_t chat_id, std::int64_t batch_size = HISTORY_BATCH_SIZE);

    // Consecutive access failures of a chat (0 when it may be read freely).
    [[nodiscard]] int access_failures(std::int64_t chat_id) const;

private:
    struct Backoff {
        int failures = 0;
        std::optional<MonotonicTime> retry_at;
    };

    [[nodiscard]] bool _can_access(std::int64_t chat_id) const;
    void _record_access_failure(std::int64_t chat_id, const GroupAccessError& error);
    void _record_access_success(std::int64_t chat_id);
    // Gives a chat without one its starting point: its newest message.
    awaitable<void> _set_starting_point(std::int64_t chat_id);

    StateStore& state_;
    TelegramGateway& gateway_;
    CoordinatorOptions options_;
    std::map<std::int64_t, Backoff> backoff_;
};

}  // namespace corvane
