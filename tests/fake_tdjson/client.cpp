// Request handling of one fake TDLib instance, answering with TDLib's JSON shapes and error texts.
#include "client.hpp"

#include <algorithm>
#include <string_view>

#include "request_fields.hpp"

namespace corvane::fake_td {

namespace {

// Runs one fake instance as a loop on its own thread. send() queues request texts under mutex_;
// _run() takes them in batches, and _handle_text() parses a text and passes it to _handle(), which
// checks the login state before choosing a handler. Replies leave through _answer(), unrequested
// events through _update(). After a batch, _tick() polls the inbox, checks the QR deadline and
// pumps downloads, while _next_wake() bounds how long the thread sleeps. Once state_ is Closed the
// thread ends and send() answers by itself.
constexpr auto THROTTLE_TICK = std::chrono::milliseconds(10);
// 8 MiB per tick when no rate is set. The step is bounded so that the loop gets back to queued
// requests during a large download.
constexpr std::int64_t UNTHROTTLED_STEP = 8 << 20;
constexpr const char* FAKE_VERSION = "1.8.67";

bool _one_of(std::string_view type, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), type) != names.end();
}

// Works by exclusion: a type missing from this list, even an unknown one, is refused until the
// parameters are set.
bool _needs_parameters(std::string_view type) {
    return !_one_of(type, {"getAuthorizationState", "setTdlibParameters", "getOption", "setOption",
                           "setLogVerbosityLevel", "getLogVerbosityLevel", "setLogStream", "close"});
}

// Handlers such as _download() use files_ without a null check, so a new request type that reads
// chats or files belongs in this list.
bool _needs_authorization(std::string_view type) {
    return _one_of(type, {"loadChats", "getChats", "getChat", "getUser", "getMe", "getChatHistory",
                          "searchChatMessages", "getMessage", "getMessages", "getChatMessageByDate",
                          "downloadFile", "getFile", "readFilePart", "cancelDownloadFile", "deleteFile"});
}

// Takes the request by value, so the request that is later handled keeps its real fields. The
// contains() test matters because operator[] would otherwise add the key to requests that never
// had it.
json _masked(json request) {
    for (const char* secret : {"api_hash", "password", "database_encryption_key"}) {
        if (request.contains(secret)) request[secret] = "***";
    }
    return request;
}

}  // namespace

// The thread starts inside this initializer list and enters _run() at once. It emits nothing until
// a first request is queued.
FakeClient::FakeClient(int client_id, Emit emit)
    : client_id_(client_id), emit_(std::move(emit)), thread_([this] { _run(); }) {}

FakeClient::~FakeClient() {
    {
        // Setting the flag under the mutex means the thread can't check its wait condition, miss
        // the change and then go to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The join comes before fclose() because the thread writes to request_log_. Requests still in
    // the queue at this point get no answer.
    if (thread_.joinable()) thread_.join();
    if (request_log_) std::fclose(request_log_);
}

// While the instance is open this just queues the text. After closing, the caller's own thread
// builds and emits the error, so emit_ can run on a thread other than the client's.
void FakeClient::send(std::string request) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(std::move(request));
            wake_.notify_all();
            return;
        }
    }
    // A closed instance aborts whatever still reaches it.
    auto parsed = json::parse(request, nullptr, false);
    // Emitted after the lock is released. A text that isn't a JSON object still gets the error,
    // just without an @extra.
    json error = error_object(500, "Request aborted");
    if (parsed.is_object() && parsed.contains("@extra")) error["@extra"] = parsed["@extra"];
    error["@client_id"] = client_id_;
    emit_(error.dump(-1, ' ', false, json::error_handler_t::replace));
}

void FakeClient::_run() {
    for (;;) {
        std::deque<std::string> batch;
        {
            std::unique_lock lock(mutex_);
            // Returns either on a notification or at the deadline. In the second case the batch is
            // empty and the loop goes straight on to _tick().
            wake_.wait_until(lock, _next_wake(Clock::now()), [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            // Swapping the queue out lets the batch run without the mutex, so send() isn't blocked
            // while requests are handled.
            batch.swap(queue_);
        }
        for (const auto& text : batch) {
            _handle_text(text);
            if (state_ == State::Closed) break;
        }
        if (state_ == State::Closed) {
            std::deque<std::string> late;
            {
                std::lock_guard lock(mutex_);
                // closed_ is set and the queue emptied under one lock. A request sent meanwhile is
                // therefore either in `late` or finds closed_ set in send(); none can land in a
                // queue that nobody reads.
                closed_ = true;
                late.swap(queue_);
            }
            // send() now takes its closed branch and answers with the abort error. It locks mutex_
            // itself, so this loop has to stay outside the lock above.
            for (auto& text : late) send(std::move(text));
            return;
        }
        _tick(Clock::now());
    }
}

FakeClient::Clock::time_point FakeClient::_next_wake(Clock::time_point now) const {
    // Just an upper bound for an idle instance; send() and the destructor wake the thread earlier.
    auto wake = now + std::chrono::hours(1);
    if (files_ && files_->has_pending_bytes()) {
        // With a rate set, the thread sleeps one tick so that credit can build up. Without one the
        // deadline is already reached, so pumping goes on at once but still passes by the queue
        // between steps.
        wake = world_.transfer.bytes_per_second ? now + THROTTLE_TICK : now;
    }
    if (files_) wake = std::min(wake, next_inbox_poll_);
    if (state_ == State::WaitOtherDevice) wake = std::min(wake, qr_deadline_);
    return wake;
}

// Runs after each batch that leaves the instance open and after each timeout, so every part checks
// for itself whether it is due.
void FakeClient::_tick(Clock::time_point now) {
    if (state_ == State::WaitOtherDevice && now >= qr_deadline_) _qr_deadline_passed(now);
    if (files_ && now >= next_inbox_poll_) {
        _poll_inbox(state_ == State::Ready);
        // Counted from now rather than from the missed deadline, so a late tick leads to one poll
        // and not to a burst of them.
        next_inbox_poll_ = now + INBOX_POLL;
    }
    if (files_) {
        if (!files_->has_pending_bytes()) {
            // Credit left from an earlier download is dropped, so the next one doesn't start with
            // a jump.
            pump_credit_ = 0;
        } else if (world_.transfer.bytes_per_second) {
            const double rate = *world_.transfer.bytes_per_second;
            const double elapsed = std::chrono::duration<double>(now - last_pump_).count();
            // Credit grows with elapsed time and is capped at a tenth of a second's worth. At
            // 1,000,000 bytes per second a 10 ms tick adds 10,000 and the cap is 100,000. The
            // floor of 1.0 serves tiny rates: at 5 bytes per second the cap would be 0.5 and no
            // whole byte could ever be sent.
            pump_credit_ = std::min(pump_credit_ + rate * std::min(elapsed, 0.1), std::max(rate * 0.1, 1.0));
            const auto budget = static_cast<std::int64_t>(pump_credit_);
            if (budget > 0) {
                // The fraction stays for the next tick: a credit of 10,000.7 pumps 10,000 bytes
                // and keeps 0.7.
                pump_credit_ -= static_cast<double>(budget);
                files_->pump(budget);
            }
        } else {
            files_->pump(UNTHROTTLED_STEP);
        }
        // Updated even when nothing was pumped, so the next elapsed time covers just the gap
        // between two ticks.
        last_pump_ = now;
    }
}

void FakeClient::_handle_text(const std::string& text) {
    auto request = json::parse(text, nullptr, false);
    if (!request.is_object()) {
        // There is no object to take an @extra from, so the error goes out like an update.
        _update(error_object(400, "Failed to parse request as JSON object"));
        return;
    }
    _log_request(request);
    if (!started_) {
        // The first JSON object of any type triggers the version option and the current
        // authorization state, both emitted before that request's own answer.
        started_ = true;
        _update({{"@type", "updateOption"},
                 {"name", "version"},
                 {"value", {{"@type", "optionValueString"}, {"value", FAKE_VERSION}}}});
        _update({{"@type", "updateAuthorizationState"}, {"authorization_state", _state_object()}});
    }
    try {
        _handle(request);
    } catch (const std::exception& failure) {
        // A field of the wrong JSON type: TDLib refuses such a request before running it.
        _answer(request, error_object(400, std::string("Failed to parse JSON object as TDLib request: ") +
                                               failure.what()));
    }
}

// The order of the checks decides which error a client sees: getChats before setTdlibParameters
// gets the 400 about parameters, and after it but before login the 401.
void FakeClient::_handle(const json& request) {
    const auto type = _text(request, "@type");
    if (state_ == State::WaitParameters && _needs_parameters(type)) {
        return _answer(
            request,
            error_object(400, "Initialization parameters are needed: call setTdlibParameters first"));
    }
    if (_needs_authorization(type) && state_ != State::Ready) {
        return _answer(request, error_object(401, "Unauthorized"));
    }
    if (type == "getAuthorizationState") return _answer(request, _state_object());
    if (type == "getOption") {
        if (_text(request, "name") == "version") {
            return _answer(request, {{"@type", "optionValueString"}, {"value", FAKE_VERSION}});
        }
        return _answer(request, {{"@type", "optionValueEmpty"}});
    }
    if (type == "setOption" || type == "setLogVerbosityLevel" || type == "setLogStream") {
        return _answer(request, {{"@type", "ok"}});
    }
    if (type == "getLogVerbosityLevel")
        return _answer(request, {{"@type", "logVerbosityLevel"}, {"verbosity_level", 1}});
    if (type == "setTdlibParameters") return _set_parameters(request);
    if (type == "setAuthenticationPhoneNumber") return _set_phone(request);
    if (type == "checkAuthenticationCode") return _check_code(request);
    if (type == "checkAuthenticationPassword") return _check_password(request);
    if (type == "requestQrCodeAuthentication") return _request_qr(request);
    if (type == "logOut") return _log_out(request);
    if (type == "close") {
        // The ok has to go first, since _close_instance() ends with the Closed state, the last
        // update of an instance.
        _answer(request, {{"@type", "ok"}});
        return _close_instance();
    }
    if (type == "loadChats") return _load_chats(request, false);
    // Shares the handler with loadChats; the flag selects an answer with chat ids.
    if (type == "getChats") return _load_chats(request, true);
    if (type == "getChat") return _get_chat(request);
    if (type == "getUser" || type == "getMe") return _get_user(request);
    if (type == "getChatHistory") return _get_history(request);
    if (type == "searchChatMessages") return _search(request);
    if (type == "getMessage") return _get_message(request);
    if (type == "getMessages") return _get_messages(request);
    if (type == "getChatMessageByDate") return _get_message_by_date(request);
    if (type == "downloadFile") return _download(request);
    if (type == "getFile" || type == "readFilePart" || type == "cancelDownloadFile" || type == "deleteFile") {
        return _file_request(request);
    }
    _answer(request, error_object(400, "Failed to parse JSON object as TDLib request: Unknown class \"" +
                                           type + "\" (not answered by the fake TDLib)"));
}

// @extra is how a caller matches an answer to its request, so it is copied back unchanged. The
// `replace` handler substitutes invalid UTF-8, for which dump() would otherwise throw.
void FakeClient::_answer(const json& request, json result) {
    if (request.contains("@extra")) result["@extra"] = request["@extra"];
    result["@client_id"] = client_id_;
    emit_(result.dump(-1, ' ', false, json::error_handler_t::replace));
}

void FakeClient::_update(json update) {
    update["@client_id"] = client_id_;
    emit_(update.dump(-1, ' ', false, json::error_handler_t::replace));
}

void FakeClient::_log_request(const json& request) {
    auto line = _masked(request);
    line["@client_id"] = client_id_;
    if (!request_log_) {
        // Until a log file is open, the masked lines are kept in memory in their order of arrival.
        unlogged_requests_.push_back(std::move(line));
        return;
    }
    // A compact dump escapes line breaks inside strings, so one request takes exactly one line.
    const auto text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), request_log_);
    // Flushed per line, so a reader sees a request while the instance is still running.
    std::fflush(request_log_);
}

json FakeClient::_state_object() const {
    switch (state_) {
        case State::WaitParameters:
            return {{"@type", "authorizationStateWaitTdlibParameters"}};
        case State::WaitPhone:
            return {{"@type", "authorizationStateWaitPhoneNumber"}};
        case State::WaitCode: {
            // The announced length follows the configured code: "12345" gives 5.
            const auto length = static_cast<int>(world_.account.code.size());
            return {{"@type", "authorizationStateWaitCode"},
                    {"code_info",
                     {{"@type", "authenticationCodeInfo"},
                      {"phone_number", _digits(phone_)},
                      {"type", {{"@type", "authenticationCodeTypeTelegramMessage"}, {"length", length}}},
                      {"next_type", {{"@type", "authenticationCodeTypeSms"}, {"length", length}}},
                      {"timeout", 0}}}};
        }
        case State::WaitOtherDevice:
            return {{"@type", "authorizationStateWaitOtherDeviceConfirmation"}, {"link", qr_link_}};
        case State::WaitPassword:
            return {{"@type", "authorizationStateWaitPassword"},
                    {"password_hint", ""},
                    {"has_recovery_email_address", false},
                    {"has_passport_data", false},
                    {"recovery_email_address_pattern", ""}};
        case State::Ready:
            return {{"@type", "authorizationStateReady"}};
        case State::Closed:
            return {{"@type", "authorizationStateClosed"}};
    }
    return {};
}

// state_ is assigned first because _state_object() reads it to build the update.
void FakeClient::_set_state(State state) {
    state_ = state;
    _update({{"@type", "updateAuthorizationState"}, {"authorization_state", _state_object()}});
}

// Closing has no State of its own and is sent by hand. Waiting synchronous downloads are aborted
// before files_ is reset, because their requests live in the store and would otherwise go
// unanswered. Closed comes last; _run() leaves its loop on it.
void FakeClient::_close_instance() {
    _update({{"@type", "updateAuthorizationState"},
             {"authorization_state", {{"@type", "authorizationStateClosing"}}}});
    if (files_) files_->abort_all();
    files_.reset();
    _set_state(State::Closed);
}

// ---- faults and lookups -------------------------------------------------------------------------------

bool FakeClient::_fault(const json& request, const std::string& kind, std::optional<std::int64_t> chat,
                        std::optional<std::int64_t> message) {
    // The first fault that fits wins. With `times` at 2, the first two matching requests fail and
    // the third passes on to later faults or the normal answer; 0 means no limit. faults_used_
    // needs one counter per fault, at the same index.
    for (std::size_t i = 0; i < world_.faults.size(); ++i) {
        const auto& fault = world_.faults[i];
        if (fault.on != kind) continue;
        // A fault without a chat fits any request of its kind. One with a chat doesn't fit a
        // request that names none; the message test below works alike.
        if (fault.chat && (!chat || *fault.chat != *chat)) continue;
        if (fault.message && (!message || *fault.message != *message)) continue;
        if (fault.times > 0 && faults_used_[i] >= fault.times) continue;
        ++faults_used_[i];
        _save_session();
        _answer(request, rpc_error(fault.error, fault.code));
        return true;
    }
    return false;
}

// The pointer leads into world_.chats, so it must not be kept across a change to that vector. Null
// means the id is unknown.
FakeChat* FakeClient::_find_chat(std::int64_t chat_id) {
    for (auto& chat : world_.chats)
        if (chat.id == chat_id) return &chat;
    return nullptr;
}

// A null result means the request has been answered, so the caller must return without answering
// again. An unknown chat is reported first, then a matching fault, then the chat's own configured
// error.
FakeChat* FakeClient::_chat_for_read(const json& request, const std::string& fault_kind,
                                     std::optional<std::int64_t> message) {
    const auto chat_id = _int(request, "chat_id");
    auto* chat = _find_chat(chat_id);
    if (!chat) {
        _answer(request, error_object(400, "Chat not found"));
        return nullptr;
    }
    if (_fault(request, fault_kind, chat_id, message)) return nullptr;
    if (!chat->error.empty()) {
        _answer(request, rpc_error(chat->error));
        return nullptr;
    }
    return chat;
}

json FakeClient::_message(const FakeChat& chat, const FakeMessage& message) const {
    // A file_id of 0 marks a message without a file, which is shaped with a null file object.
    return message_object(chat, message, message.file_id ? files_->object(message.file_id) : json());
}

json FakeClient::_chat(const FakeChat& chat) const {
    // The index comes from the element's address, so `chat` must be a reference into world_.chats
    // and not a copy. With three chats the value passed on is 3 for the first and 1 for the last.
    const auto index = static_cast<std::int64_t>(&chat - world_.chats.data());
    return chat_object(chat, _last_message(chat), static_cast<std::int64_t>(world_.chats.size()) - index);
}

json FakeClient::_last_message(const FakeChat& chat) const {
    // The newest message is taken to be the last in the vector; an empty chat gives null.
    return chat.messages.empty() ? json() : _message(chat, chat.messages.back());
}

// ---- files ------------------------------------------------------------------------------------------------

void FakeClient::_download(const json& request) {
    const auto file_id = static_cast<int>(_int(request, "file_id"));
    if (!files_->has(file_id)) return _answer(request, error_object(400, "Invalid file identifier"));
    const auto priority = _int(request, "priority");
    if (priority < 1 || priority > 32) {
        return _answer(request, error_object(400, "Download priority must be between 1 and 32"));
    }
    const auto offset = _int(request, "offset");
    const auto limit = _int(request, "limit");
    if (offset < 0) return _answer(request, error_object(400, "Download offset must be non-negative"));
    if (limit < 0) return _answer(request, error_object(400, "Download limit must be non-negative"));
    // The file's owner lets faults aimed at a chat or message hit its download too, although the
    // request names just a file.
    const auto [chat_id, message_id] = files_->owner(file_id);
    if (_fault(request, "download", chat_id, message_id)) return;
    if (auto* chat = _find_chat(chat_id); chat && !chat->error.empty()) {
        return _answer(request, rpc_error(chat->error));
    }
    // From here the store gives the answer: at once, or for a synchronous request when the
    // download ends.
    files_->download(request, file_id, offset, limit, static_cast<int>(priority),
                     request.value("synchronous", false));
}

void FakeClient::_file_request(const json& request) {
    const auto type = _text(request, "@type");
    const auto file_id = static_cast<int>(_int(request, "file_id"));
    if (!files_->has(file_id)) return _answer(request, error_object(400, "Invalid file identifier"));
    // Each branch relies on the has() check above, because the store looks ids up with at(), which
    // throws for an unknown one.
    if (type == "getFile") return _answer(request, files_->object(file_id));
    if (type == "readFilePart") {
        return _answer(request, files_->read_part(file_id, _int(request, "offset"), _int(request, "count")));
    }
    if (type == "cancelDownloadFile") {
        // Cancelling an idle file does nothing and still gets ok. For an active one, the file
        // update and the errors for its waiters come before the ok.
        files_->cancel(file_id);
    } else {
        // _handle() sends four types here, so what remains at this point is deleteFile.
        files_->remove(file_id);
    }
    _answer(request, {{"@type", "ok"}});
}

}  // namespace corvane::fake_td
