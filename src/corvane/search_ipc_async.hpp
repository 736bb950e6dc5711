// Cancellation helpers shared by both ends of the search channel.
#pragma once

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane {

// Completion token for operations whose errors are looked at rather than thrown.
inline constexpr auto _AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);

[[noreturn]] inline void _throw_cancelled() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

[[nodiscard]] inline bool _is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Operations raced with a timer or looked at through _AS_TUPLE complete normally when the coroutine is
// cancelled; this turns that back into the cancellation it is.
inline boost::asio::awaitable<void> _throw_if_cancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) _throw_cancelled();
}

}  // namespace corvane
