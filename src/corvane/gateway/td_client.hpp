// One TDLib client on one event loop: requests matched to their answers by "@extra", updates handed on.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane/gateway/td_json.hpp"

namespace corvane {

class TdClient : public std::enable_shared_from_this<TdClient> {
public:
    using UpdateHandler = std::function<void(const nlohmann::json&)>;
    using AnswerHandler = boost::asio::any_completion_handler<void(std::exception_ptr, nlohmann::json)>;

    // Creates the TDLib client; its updates go to `on_update` on `executor`.
    [[nodiscard]] static std::shared_ptr<TdClient> create(std::shared_ptr<TdRuntime> runtime,
                                                          boost::asio::any_io_executor executor,
                                                          UpdateHandler on_update);
    ~TdClient();
    TdClient(const TdClient&) = delete;
    TdClient& operator=(const TdClient&) = delete;

    [[nodiscard]] int id() const { return id_; }
    [[nodiscard]] TdRuntime& runtime() const { return *runtime_; }

    // The answer to `request`; an error object completes with a TdLibError. Cancelling the wait frees its
    // slot at once and the late answer is dropped.
    template <class Token>
    auto async_request(nlohmann::json request, Token&& token) {
        return boost::asio::async_initiate<Token, void(std::exception_ptr, nlohmann::json)>(
            [self = shared_from_this()](auto handler, nlohmann::json request) {
                self->_start(std::move(request), AnswerHandler(std::move(handler)));
            },
            token, std::move(request));
    }
    boost::asio::awaitable<nlohmann::json> request(nlohmann::json request) {
        return async_request(std::move(request), boost::asio::use_awaitable);
    }

    // Sends without waiting; the answer is dropped.
    void send(nlohmann::json request);
    // No more updates reach the handler given at creation (its owner is going away).
    void clear_update_handler() { on_update_ = nullptr; }

    // Requests still waiting for their answers.
    [[nodiscard]] std::size_t pending_requests() const { return pending_.size(); }

private:
    TdClient(std::shared_ptr<TdRuntime> runtime, boost::asio::any_io_executor executor,
             UpdateHandler on_update);
    void _start(nlohmann::json request, AnswerHandler handler);
    void _deliver(nlohmann::json answer);
    void _cancel(std::uint64_t extra);
    void _complete(AnswerHandler handler, std::exception_ptr failure, nlohmann::json answer);

    std::shared_ptr<TdRuntime> runtime_;
    boost::asio::any_io_executor executor_;
    UpdateHandler on_update_;
    int id_ = 0;
    std::uint64_t next_extra_ = 0;
    // A waiting request keeps its event loop busy, as any pending I/O would.
    struct Pending {
        AnswerHandler handler;
        boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
    };
    std::map<std::uint64_t, Pending> pending_;
};

}  // namespace corvane
