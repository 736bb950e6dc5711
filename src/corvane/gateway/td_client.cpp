// TdClient: the request table keyed by "@extra" and the routing of TDLib's answers and updates.
#include "corvane/gateway/td_client.hpp"

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/gateway/normalize.hpp"

namespace corvane {

using nlohmann::json;

// The callback holds only a weak pointer, because the runtime keeps it in its route table and a
// strong one would keep the client alive until forget, which only the destructor calls. Deliveries
// already posted when the client dies find the pointer expired and do nothing.
std::shared_ptr<TdClient> TdClient::create(std::shared_ptr<TdRuntime> runtime,
                                           boost::asio::any_io_executor executor, UpdateHandler on_update) {
    std::shared_ptr<TdClient> client(
        new TdClient(std::move(runtime), std::move(executor), std::move(on_update)));
    std::weak_ptr<TdClient> weak = client;
    client->id_ = client->runtime_->create_client(client->executor_, [weak](json answer) {
        if (const auto self = weak.lock()) self->_deliver(std::move(answer));
    });
    return client;
}

TdClient::TdClient(std::shared_ptr<TdRuntime> runtime, boost::asio::any_io_executor executor,
                   UpdateHandler on_update)
    : runtime_(std::move(runtime)), executor_(std::move(executor)), on_update_(std::move(on_update)) {}

// The route goes first, so that the receiver thread finds no target for later answers. Waiters
// that are left are then completed with operation_aborted instead of hanging.
TdClient::~TdClient() {
    runtime_->forget(id_);
    auto pending = std::exchange(pending_, {});
    for (auto& [extra, waiting] : pending) {
        boost::asio::get_associated_cancellation_slot(waiting.handler).clear();
        _complete(std::move(waiting.handler),
                  std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                  json());
    }
}

void TdClient::send(json request) {
    // A caller's own "@extra" could equal the number of a waiting request and complete it with the
    // wrong answer. Without one, the answer takes the update path in _deliver.
    request.erase("@extra");
    runtime_->send(id_, request);
}

// Numbers start at 1 and are not reused, so a late answer cannot reach a newer request. pending_
// has no lock: this method, _deliver and _cancel must not run at the same time.
void TdClient::_start(json request, AnswerHandler handler) {
    const std::uint64_t extra = ++next_extra_;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), extra](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (const auto self = weak.lock()) self->_cancel(extra);
        });
    }
    // Stored before sending, since the answer may arrive on the receiver thread at once.
    pending_.emplace(extra, Pending{std::move(handler), boost::asio::make_work_guard(executor_)});
    request["@extra"] = extra;
    runtime_->send(id_, request);
}

void TdClient::_deliver(json answer) {
    const auto extra = answer.find("@extra");
    // The parser stores non-negative integers as unsigned, so the numbers given out by _start pass
    // this test; anything else counts as an update.
    if (extra == answer.end() || !extra->is_number_unsigned()) {
        if (on_update_) on_update_(answer);
        return;
    }
    const auto it = pending_.find(extra->get<std::uint64_t>());
    if (it == pending_.end()) return;  // its waiter was cancelled
    // The work guard goes only after the completion is queued, so that the loop never runs out of work
    // between.
    Pending waiting = std::move(it->second);
    pending_.erase(it);
    AnswerHandler& handler = waiting.handler;
    // The result is settled here, so a cancellation from now on must not enter _cancel.
    boost::asio::get_associated_cancellation_slot(handler).clear();
    std::exception_ptr failure;
    if (answer.value("@type", "") == "error") {
        failure = std::make_exception_ptr(TdLibError(answer.value("code", 0), answer.value("message", "")));
    }
    _complete(std::move(handler), failure, std::move(answer));
}

// Whichever of _cancel and _deliver removes the entry first completes the handler; the other finds
// nothing and returns, so it runs once.
void TdClient::_cancel(std::uint64_t extra) {
    const auto it = pending_.find(extra);
    if (it == pending_.end()) return;
    Pending waiting = std::move(it->second);
    pending_.erase(it);
    _complete(std::move(waiting.handler),
              std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
              json());
}

// The posted function copies the executor and does not capture `this`, because the destructor also
// completes waiters through here.
void TdClient::_complete(AnswerHandler handler, std::exception_ptr failure, json answer) {
    // Never inline: the waiter resumes from the loop, then on its own executor.
    boost::asio::post(executor_, [loop = executor_, handler = std::move(handler), failure,
                                  answer = std::move(answer)]() mutable {
        // A handler without an executor of its own runs on the loop, never on the system's threads.
        auto executor = boost::asio::get_associated_executor(handler, loop);
        boost::asio::dispatch(executor, boost::asio::append(std::move(handler), failure, std::move(answer)));
    });
}

}  // namespace corvane
