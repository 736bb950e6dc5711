// A one-shot awaitable event: the service's stop request, shared by all its tasks on one event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "corvane/clock.hpp"

namespace corvane {

using boost::asio::awaitable;

// Set once, never reset. Every waiter wakes when it is set; a wait on a set signal returns at once.
// Use it only from the thread that runs its executor.
class StopSignal {
public:
    explicit StopSignal(const boost::asio::any_io_executor& executor);
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void set();
    [[nodiscard]] bool is_set() const noexcept { return set_; }
    // Returns once the signal is set; a cancelled wait throws operation_aborted.
    awaitable<void> wait();

private:
    bool set_ = false;
    boost::asio::steady_timer timer_;
};

// Suspends for `duration` of real time.
awaitable<void> sleep_for(Seconds duration);

// Waits `duration` or until `stop` is set, whichever comes first; true when `stop` is set.
// GCC 12 miscompiles a co_await inside an if or while condition (the program crashes at run time):
// take the result into a local first, `const bool stopped = co_await wait_or_stop(...); if (stopped) ...`.
awaitable<bool> wait_or_stop(StopSignal& stop, Seconds duration);

// Lets the other tasks of the event loop run before going on.
awaitable<void> yield_to_loop();

}  // namespace corvane
