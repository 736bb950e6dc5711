// The scanner coordinator: live messages, periodic catch-up, history back-fill and the per-chat access
// back-off.
#include "corvane/coordinator.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace corvane {

// Turns the messages of watched chats into jobs in the state store by three routes: live delivery,
// catch-up on messages newer than the last one seen, and back-fill of older history from a saved
// cursor. Catch-up and back-fill save their position message by message, so a later call resumes
// there. Both skip a chat while its back-off, held in memory, is running; a live message ends that
// back-off. Live delivery begins with `start`, while the two `run_` loops work until the stop
// signal is set.
ScannerCoordinator::ScannerCoordinator(StateStore& state, TelegramGateway& gateway,
                                       CoordinatorOptions options)
    : state_(state), gateway_(gateway), options_(std::move(options)) {
    if (!options_.clock) options_.clock = steady_clock_function();
}

int ScannerCoordinator::access_failures(std::int64_t chat_id) const {
    const auto it = backoff_.find(chat_id);
    return it == backoff_.end() ? 0 : it->second.failures;
}

bool ScannerCoordinator::_can_access(std::int64_t chat_id) const {
    const auto it = backoff_.find(chat_id);
    // A chat has an entry only after a failure, so an unknown chat may be read at once.
    if (it == backoff_.end() || !it->second.retry_at) return true;
    return options_.clock() >= *it->second.retry_at;
}

void ScannerCoordinator::_record_access_failure(std::int64_t chat_id, const GroupAccessError& error) {
    Backoff& backoff = backoff_[chat_id];
    backoff.failures += 1;
    constexpr int steps = static_cast<int>(std::size(ACCESS_RETRY_DELAYS));
    // The first failure picks index 0 and waits 60 seconds, the third index 2 and 1800 seconds.
    // The min keeps later ones on that last entry, so a seventh failure also waits 1800.
    const double delay = ACCESS_RETRY_DELAYS[std::min(backoff.failures, steps) - 1];
    // Seconds counts in double, which does not convert to the clock's integer ticks without an
    // explicit cast.
    backoff.retry_at = options_.clock() + std::chrono::duration_cast<MonotonicTime::duration>(Seconds(delay));
    state_.set_access_error(chat_id, std::string(error.what()));
}

void ScannerCoordinator::_record_access_success(std::int64_t chat_id) {
    // Dropping the entry also resets the count, so the next failure starts again with the shortest
    // delay.
    backoff_.erase(chat_id);
    state_.set_access_error(chat_id, std::nullopt);
}

awaitable<void> ScannerCoordinator::start(std::vector<GroupTarget> targets) {
    // Registered before the first wait, so the handler is in place while the targets are applied
    // and the chats are caught up.
    gateway_.set_new_message_handler([this](MessageInfo message) { return handle_live(std::move(message)); });
    co_await apply_targets(std::move(targets));
    for (const std::int64_t chat_id : state_.enabled_chat_ids()) {
        co_await catch_up_once(chat_id);
    }
}

awaitable<std::pair<ScannerCoordinator::ChatIds, ScannerCoordinator::ChatIds>>
ScannerCoordinator::apply_targets(std::vector<GroupTarget> targets) {
    // The snapshot must be taken before reconcile_targets changes the store; the test of the old
    // `enabled` flag below depends on it.
    std::map<std::int64_t, GroupState> before;
    for (auto& group : state_.group_states()) before.emplace(group.chat_id, std::move(group));

    auto [added, removed] = state_.reconcile_targets(targets);
    for (const std::int64_t chat_id : added) {
        const auto known = before.find(chat_id);
        if (known != before.end() && known->second.latest_seen_id) {
            // Watched before: fetch what was posted while it was not.
            if (!known->second.enabled) co_await catch_up_once(chat_id);
            continue;
        }
        // A chat without a last seen id gets here, whether it is new or its earlier attempt found
        // none.
        if (!_can_access(chat_id)) continue;  // catch-up sets the starting point later
        co_await _set_starting_point(chat_id);
    }
    co_return std::pair{std::move(added), std::move(removed)};
}

awaitable<void> ScannerCoordinator::_set_starting_point(std::int64_t chat_id) {
    std::optional<std::int64_t> latest;
    try {
        latest = co_await gateway_.latest_message_id(chat_id);
    } catch (const GroupAccessError& error) {
        _record_access_failure(chat_id, error);
    }
    // Empty after an access failure, and also when the gateway names no message. The chat then
    // stays without a starting point, and the next catch-up tries again.
    if (!latest) co_return;
    state_.set_latest_seen(chat_id, *latest);
    _record_access_success(chat_id);
}

awaitable<void> ScannerCoordinator::handle_live(MessageInfo message) {
    if (!state_.enabled_chat_ids().contains(message.chat_id)) co_return;
    if (gateway_.offers_resolve_collection() && is_downloadable_video(message)) {
        // Replaces the message, so the ids saved and the job made below come from the resolved
        // one.
        message = co_await gateway_.resolve_collection(std::move(message));
    }
    const GroupState group = state_.get_group(message.chat_id);
    // A live message proves the chat is readable, whatever the back-off says.
    _record_access_success(message.chat_id);
    // Moves on for every kind of message, not just videos, so that catch-up does not fetch the
    // others again.
    state_.set_latest_seen(message.chat_id, message.message_id);
    if (is_downloadable_video(message)) state_.upsert_job(message, group.title, JobSource::LIVE);
}

awaitable<void> ScannerCoordinator::catch_up_once(std::int64_t chat_id) {
    if (!state_.enabled_chat_ids().contains(chat_id) || !_can_access(chat_id)) co_return;
    const GroupState group = state_.get_group(chat_id);
    // With no last seen id there is nothing to catch up from, so the chat starts at its newest
    // message and no older one becomes a job on this route.
    if (!group.latest_seen_id) {
        co_await _set_starting_point(chat_id);
        co_return;
    }
    bool failed = false;
    try {
        auto messages = gateway_.iter_newer_messages(chat_id, *group.latest_seen_id);
        for (;;) {
            const std::optional<MessageInfo> message = co_await messages->next();
            if (!message) break;
            // Saved message by message: if access fails after ids 11 and 12, the next catch-up
            // asks for messages newer than 12.
            state_.set_latest_seen(chat_id, message->message_id);
            if (is_downloadable_video(*message)) state_.upsert_job(*message, group.title, JobSource::CATCHUP);
        }
    } catch (const GroupAccessError& error) {
        _record_access_failure(chat_id, error);  // what was processed stays done
        failed = true;
    }
    if (!failed) _record_access_success(chat_id);
}

awaitable<void> ScannerCoordinator::catch_up_enabled_once() {
    for (const std::int64_t chat_id : state_.enabled_chat_ids()) {
        // Earlier chats may have taken a while; catch_up_once checks again that this one is
        // enabled and not backing off.
        co_await catch_up_once(chat_id);
        co_await yield_to_loop();
    }
}

awaitable<void> ScannerCoordinator::run_catchups(StopSignal& stop) {
    while (!stop.is_set()) {
        // The wait comes first because `start` has already caught up once; the first round here
        // follows one interval later.
        const bool stopped = co_await wait_or_stop(stop, options_.catchup_interval);
        if (stopped) break;
        co_await catch_up_enabled_once();
    }
}

awaitable<bool> ScannerCoordinator::scan_once(std::int64_t chat_id, std::int64_t batch_size) {
    const GroupState group = state_.get_group(chat_id);
    if (!group.enabled || !group.download_history || group.history_complete) co_return false;
    if (!_can_access(chat_id)) co_return false;

    std::optional<std::int64_t> cursor = group.history_cursor_id;
    std::int64_t processed = 0;
    // Assumed true until a message beyond the batch turns up.
    bool exhausted = true;
    bool failed = false;
    try {
        auto messages = gateway_.iter_older_messages(chat_id, cursor);
        for (;;) {
            const std::optional<MessageInfo> message = co_await messages->next();
            if (!message) break;
            // Tested after fetching, so one extra message shows whether more remain. With a batch
            // of 100 and exactly 100 left, the next fetch is empty and the history is complete;
            // with 101 left, the last is put off.
            if (processed >= batch_size) {
                exhausted = false;  // this one is fetched again by the next step
                break;
            }
            cursor = message->message_id;
            if (is_downloadable_video(*message)) state_.upsert_job(*message, group.title, JobSource::HISTORY);
            // Saved after every message, so a failure keeps the progress made.
            state_.set_history_cursor(chat_id, cursor, false);
            ++processed;
        }
    } catch (const GroupAccessError& error) {
        _record_access_failure(chat_id, error);
        failed = true;
    }
    // Returns false even if some messages were handled before the failure; their cursor is already
    // saved, and the back-off now holds the chat.
    if (failed) co_return false;
    // Marks the history complete, which makes later calls return at the top. A chat with no older
    // messages gets here too, with its cursor unchanged.
    if (exhausted) state_.set_history_cursor(chat_id, cursor, true);
    _record_access_success(chat_id);
    co_return processed > 0;
}

awaitable<void> ScannerCoordinator::run_scans(StopSignal& stop) {
    while (!stop.is_set()) {
        bool worked = false;
        for (const GroupState& group : state_.group_states()) {
            if (stop.is_set()) break;
            if (!group.enabled || !group.download_history || group.history_complete) continue;
            // Only one batch per chat in each pass, so a long history does not hold up the other
            // chats.
            const bool processed = co_await scan_once(group.chat_id);
            worked = processed || worked;
            co_await yield_to_loop();
        }
        // Pauses only when a whole pass handled nothing, as when every chat is complete or backing
        // off; otherwise the next pass follows at once.
        if (!worked) co_await wait_or_stop(stop, options_.history_idle_wait);
    }
}

}  // namespace corvane
