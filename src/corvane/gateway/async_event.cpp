// AsyncEvent: waiters kept by id so that a cancelled one can be found and freed.
#include "corvane/gateway/async_event.hpp"

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace corvane {

AsyncEvent::AsyncEvent(boost::asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
}

AsyncEvent::~AsyncEvent() {
    auto waiters = std::exchange(state_->waiters, {});
    for (auto& [id, waiter] : waiters) {
        boost::asio::get_associated_cancellation_slot(waiter.handler).clear();
        _complete(*state_, std::move(waiter.handler), boost::asio::error::operation_aborted);
    }
}

void AsyncEvent::_start(Handler handler) {
    const std::uint64_t id = ++state_->next_id;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<State>(state_), id](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (const auto state = weak.lock()) _cancel(*state, id);
        });
    }
    state_->waiters.emplace(
        id, State::Waiter{std::move(handler), boost::asio::make_work_guard(state_->executor)});
}

void AsyncEvent::notify_all() {
    auto waiters = std::exchange(state_->waiters, {});
    for (auto& [id, waiter] : waiters) {
        boost::asio::get_associated_cancellation_slot(waiter.handler).clear();
        _complete(*state_, std::move(waiter.handler), {});
    }
}

void AsyncEvent::_cancel(State& state, std::uint64_t id) {
    const auto it = state.waiters.find(id);
    if (it == state.waiters.end()) return;
    // The work guard goes only after the completion is queued, so that the loop never runs out of work
    // between.
    State::Waiter waiter = std::move(it->second);
    state.waiters.erase(it);
    _complete(state, std::move(waiter.handler), boost::asio::error::operation_aborted);
}

void AsyncEvent::_complete(State& state, Handler handler, boost::system::error_code error) {
    // Never inline: the waiter resumes from the loop, then on its own executor.
    boost::asio::post(state.executor, [loop = state.executor, handler = std::move(handler), error]() mutable {
        // A handler without an executor of its own runs on the loop, never on the system's threads.
        auto executor = boost::asio::get_associated_executor(handler, loop);
        boost::asio::dispatch(executor, boost::asio::append(std::move(handler), error));
    });
}

}  // namespace corvane
