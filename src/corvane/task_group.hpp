// Named tasks started together on one executor: wait for all of them, or stop at the first failure.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane {

using boost::asio::awaitable;

// Use it from the thread that runs its executor. Tasks keep the group's state alive, so the group may
// be destroyed before they end, but the objects they work on must outlive them: end them with
// cancel_and_wait() first.
class TaskGroup {
public:
    explicit TaskGroup(const boost::asio::any_io_executor& executor);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void spawn(std::string name, awaitable<void> task);

    // Returns once every task has ended normally; rethrows the first failure as soon as it happens
    // (the other tasks keep running).
    awaitable<void> wait_all();

    // Cancels every task still running and returns once all have ended, ignoring how. The calling
    // coroutine must not be in a cancelled state.
    awaitable<void> cancel_and_wait();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane
