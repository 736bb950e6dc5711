// The stop signal: a steady timer parked at the end of time, cancelled to wake every waiter at once.
#include "corvane/stop_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane {

namespace asio = boost::asio;

StopSignal::StopSignal(const asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(asio::steady_timer::time_point::max());
}

void StopSignal::set() {
    if (set_) return;
    set_ = true;
    timer_.cancel();
}

awaitable<void> StopSignal::wait() {
    while (!set_) {
        auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        // Woken without being set: this wait itself was cancelled.
        if (!set_ && ec == asio::error::operation_aborted) {
            throw boost::system::system_error(ec, "StopSignal::wait");
        }
    }
}

awaitable<void> sleep_for(Seconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(duration));
    co_await timer.async_wait(asio::use_awaitable);
}

awaitable<bool> wait_or_stop(StopSignal& stop, Seconds duration) {
    using namespace asio::experimental::awaitable_operators;
    if (stop.is_set()) co_return true;
    co_await (sleep_for(duration) || stop.wait());
    co_return stop.is_set();
}

awaitable<void> yield_to_loop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace corvane
