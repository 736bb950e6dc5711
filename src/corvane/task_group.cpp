// Named tasks on one executor, each with its own cancellation signal.
#include "corvane/task_group.hpp"

#include <algorithm>
#include <exception>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

// Shared by the group and by each task's completion handler, which sets done, keeps the first
// error and cancels wake. The waiting methods sleep on wake and then look at these fields again.
struct TaskGroup::State {
    struct Task {
        std::string name;
        bool done = false;
        asio::cancellation_signal cancel;
    };

    explicit State(const asio::any_io_executor& executor) : executor(executor), wake(executor) {
        // The latest possible expiry keeps the timer from firing by itself, so a wait lasts until
        // a finishing task cancels it.
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    [[nodiscard]] bool all_done() const {
        // An empty list counts as done, so waiting on a group without tasks returns at once.
        return std::all_of(tasks.begin(), tasks.end(), [](const Task& task) { return task.done; });
    }

    awaitable<void> wait_for_change() {
        // Woken by cancel() from a finishing task; the result itself says nothing.
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    asio::any_io_executor executor;
    asio::steady_timer wake;
    std::list<Task> tasks;  // stable addresses for the signals
    std::exception_ptr first_failure;
};

TaskGroup::TaskGroup(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

void TaskGroup::spawn(std::string name, awaitable<void> task) {
    // The handler keeps a reference to this entry. Later spawns append without moving it, and the
    // captured state keeps the list alive.
    auto& entry = state_->tasks.emplace_back();
    entry.name = std::move(name);
    asio::co_spawn(
        state_->executor, std::move(task),
        asio::bind_cancellation_slot(entry.cancel.slot(), [state = state_, &entry](std::exception_ptr error) {
            entry.done = true;
            // Later failures are dropped; wait_all() reports just the earliest one.
            if (error && !state->first_failure) state->first_failure = error;
            state->wake.cancel();
        }));
}

awaitable<void> TaskGroup::wait_all() {
    // The local copy keeps the state alive while this coroutine is suspended, even if the group is
    // destroyed.
    const auto state = state_;
    for (;;) {
        // Tested before all_done(), or a failure in the last task would pass for a normal end.
        if (state->first_failure) std::rethrow_exception(state->first_failure);
        if (state->all_done()) co_return;
        co_await state->wait_for_change();
    }
}

awaitable<void> TaskGroup::cancel_and_wait() {
    const auto state = state_;
    for (auto& task : state->tasks) {
        if (!task.done) task.cancel.emit(asio::cancellation_type::terminal);
    }
    while (!state->all_done()) co_await state->wait_for_change();
}

}  // namespace corvane
