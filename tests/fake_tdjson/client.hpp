// One fake TDLib instance: its own thread answers requests, runs the login, downloads and tails the inbox.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "shapes.hpp"
#include "world.hpp"

namespace corvane::fake_td {

// Holds the state of one fake instance and splits it between two sides. Callers reach it through
// send(), which shares the queue and two flags with the client's thread under mutex_. Everything
// about login, chats and files is used by that thread alone and therefore has no lock. A request
// passes from the queue through the handlers to emit_, and timed work runs between batches.
// Destruction stops and joins the thread.
class FakeClient {
public:
    using Emit = std::function<void(std::string)>;

    FakeClient(int client_id, Emit emit);
    ~FakeClient();
    // The running thread holds `this`, so the object must stay where it was built.
    FakeClient(const FakeClient&) = delete;
    FakeClient& operator=(const FakeClient&) = delete;

    // Thread-safe; the answer arrives through `emit` later.
    void send(std::string request);

private:
    using Clock = std::chrono::steady_clock;
    // One value per login step the handlers can be in; Closed is final, because _run() returns on
    // reaching it.
    enum class State { WaitParameters, WaitPhone, WaitCode, WaitOtherDevice, WaitPassword, Ready, Closed };

    void _run();
    void _handle_text(const std::string& text);
    void _handle(const json& request);
    void _tick(Clock::time_point now);
    [[nodiscard]] Clock::time_point _next_wake(Clock::time_point now) const;

    void _answer(const json& request, json result);
    void _update(json update);
    void _log_request(const json& request);
    void _set_state(State state);
    [[nodiscard]] json _state_object() const;
    // Leaves files_ null, so nothing may touch the store afterwards.
    void _close_instance();

    // Auth.
    void _set_parameters(const json& request);
    void _set_phone(const json& request);
    void _check_code(const json& request);
    void _check_password(const json& request);
    void _request_qr(const json& request);
    void _new_qr_token();
    void _qr_deadline_passed(Clock::time_point now);
    void _log_out(const json& request);
    void _become_authorized();
    void _save_session() const;
    void _load_session();

    // Chats and messages.
    void _load_chats(const json& request, bool answer_with_ids);
    void _get_chat(const json& request);
    void _get_user(const json& request);
    void _get_history(const json& request);
    void _search(const json& request);
    void _get_message(const json& request);
    void _get_messages(const json& request);
    void _get_message_by_date(const json& request);
    // Null when the request has already been answered with an error.
    FakeChat* _chat_for_read(const json& request, const std::string& fault_kind,
                             std::optional<std::int64_t> message);
    [[nodiscard]] json _message(const FakeChat& chat, const FakeMessage& message) const;
    [[nodiscard]] json _last_message(const FakeChat& chat) const;
    [[nodiscard]] json _chat(const FakeChat& chat) const;
    void _poll_inbox(bool deliver);

    // Files.
    void _download(const json& request);
    void _file_request(const json& request);

    // True when a fault answered the request.
    bool _fault(const json& request, const std::string& kind, std::optional<std::int64_t> chat,
                std::optional<std::int64_t> message);
    FakeChat* _find_chat(std::int64_t chat_id);

    const int client_id_;
    // Called from the client's thread and, after closing, from threads that call send(), so the
    // target must cope with both.
    Emit emit_;

    // Guards queue_, stopping_ and closed_. It isn't held while requests are handled or answers
    // emitted.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    bool closed_ = false;  // guarded by mutex_; answers of a closed instance come from send()

    // Everything below belongs to the client's own thread.
    bool started_ = false;
    State state_ = State::WaitParameters;
    std::filesystem::path database_directory_;
    // Masked requests that arrived before request_log_ was open.
    std::vector<json> unlogged_requests_;
    // Owned here; the destructor closes it after the join.
    std::FILE* request_log_ = nullptr;
    FakeWorld world_;
    bool world_file_authorized_ = false;
    // Parallel to world_.faults: the same index counts how often that fault was used.
    std::vector<int> faults_used_;
    // Null at first and again after closing; the timed work tests it before use.
    std::unique_ptr<FileStore> files_;
    std::size_t chats_loaded_ = 0;
    std::set<std::int64_t> history_opened_;
    std::uintmax_t inbox_offset_ = 0;
    Clock::time_point next_inbox_poll_{};
    std::string phone_;
    int qr_token_number_ = 0;
    std::string qr_link_;
    bool qr_accepts_ = false;
    // Matters in State::WaitOtherDevice, where it also limits the thread's sleep.
    Clock::time_point qr_deadline_{};
    Clock::time_point last_pump_{};
    // Bytes the rate limit currently allows, with the fraction carried between ticks.
    double pump_credit_ = 0;

    std::thread thread_;  // last: started once every member exists
};

}  // namespace corvane::fake_td
