// A notification that coroutines on one event loop can wait for, with cancellation honoured.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace corvane {

// Every waiter is woken by the next notify_all; a cancelled waiter leaves with operation_aborted.
// Not thread-safe: it belongs to the event loop that uses it. Waiters re-check their condition after waking.
class AsyncEvent {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    explicit AsyncEvent(boost::asio::any_io_executor executor);
    ~AsyncEvent();
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { _start(Handler(std::move(handler))); }, token);
    }
    boost::asio::awaitable<void> wait() { return async_wait(boost::asio::use_awaitable); }

    void notify_all();

private:
    struct State {
        boost::asio::any_io_executor executor;
        std::uint64_t next_id = 0;
        // A waiter keeps its event loop busy until woken or cancelled.
        struct Waiter {
            Handler handler;
            boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
        };
        std::map<std::uint64_t, Waiter> waiters;
    };

    void _start(Handler handler);
    static void _cancel(State& state, std::uint64_t id);
    static void _complete(State& state, Handler handler, boost::system::error_code error);

    // Shared with the cancellation handlers, which may outlive the event inside a coroutine's slot.
    std::shared_ptr<State> state_;
};

}  // namespace corvane
