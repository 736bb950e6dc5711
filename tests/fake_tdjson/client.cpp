// Request handling of one fake TDLib instance, answering with TDLib's JSON shapes and error texts.
#include "client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

namespace corvane::fake_td {

namespace {

constexpr std::int64_t SELF_USER_ID = 10000;
constexpr int MAX_PAGE = 100;
constexpr auto INBOX_POLL = std::chrono::milliseconds(50);
constexpr auto THROTTLE_TICK = std::chrono::milliseconds(10);
constexpr std::int64_t UNTHROTTLED_STEP = 8 << 20;
constexpr const char* FAKE_VERSION = "1.8.67";

json _null_or(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json() : *it;
}

// TDLib's JSON reader takes 64-bit integers as numbers or as decimal strings.
std::optional<std::int64_t> _as_int(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::int64_t out = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (error == std::errc() && end == text.data() + text.size()) return out;
    }
    return std::nullopt;
}

std::int64_t _int(const json& object, const char* key, std::int64_t fallback = 0) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    return _as_int(*it).value_or(fallback);
}

std::string _text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string _digits(const std::string& phone) {
    std::string out;
    for (char c : phone)
        if (std::isdigit(static_cast<unsigned char>(c))) out += c;
    return out;
}

std::string _ascii_lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string _base64url(const std::string& bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += ALPHABET[(bits >> count) & 63];
        }
    }
    if (count > 0) out += ALPHABET[(bits << (6 - count)) & 63];
    return out;
}

bool _one_of(std::string_view type, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), type) != names.end();
}

bool _needs_parameters(std::string_view type) {
    return !_one_of(type, {"getAuthorizationState", "setTdlibParameters", "getOption", "setOption",
                           "setLogVerbosityLevel", "getLogVerbosityLevel", "setLogStream", "close"});
}

bool _needs_authorization(std::string_view type) {
    return _one_of(type, {"loadChats", "getChats", "getChat", "getUser", "getMe", "getChatHistory",
                          "searchChatMessages", "getMessage", "getMessages", "getChatMessageByDate",
                          "downloadFile", "getFile", "readFilePart", "cancelDownloadFile", "deleteFile"});
}

// The media kind a search filter keeps; empty for no restriction, nullopt for a filter the fake lacks.
std::optional<std::string> _filter_kind(std::string_view filter) {
    if (filter == "searchMessagesFilterVideo") return "video";
    if (filter == "searchMessagesFilterAnimation") return "animation";
    if (filter == "searchMessagesFilterVideoNote") return "video_note";
    if (filter == "searchMessagesFilterDocument") return "document";
    if (filter == "searchMessagesFilterPhoto") return "photo";
    if (filter == "searchMessagesFilterEmpty") return "";
    return std::nullopt;
}

json _masked(json request) {
    for (const char* secret : {"api_hash", "password", "database_encryption_key"}) {
        if (request.contains(secret)) request[secret] = "***";
    }
    return request;
}

}  // namespace

FakeClient::FakeClient(int client_id, Emit emit)
    : client_id_(client_id), emit_(std::move(emit)), thread_([this] { _run(); }) {}

FakeClient::~FakeClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (request_log_) std::fclose(request_log_);
}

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
            wake_.wait_until(lock, _next_wake(Clock::now()), [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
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
                closed_ = true;
                late.swap(queue_);
            }
            for (auto& text : late) send(std::move(text));
            return;
        }
        _tick(Clock::now());
    }
}

FakeClient::Clock::time_point FakeClient::_next_wake(Clock::time_point now) const {
    auto wake = now + std::chrono::hours(1);
    if (files_ && files_->has_pending_bytes()) {
        wake = world_.transfer.bytes_per_second ? now + THROTTLE_TICK : now;
    }
    if (files_) wake = std::min(wake, next_inbox_poll_);
    if (state_ == State::WaitOtherDevice) wake = std::min(wake, qr_deadline_);
    return wake;
}

void FakeClient::_tick(Clock::time_point now) {
    if (state_ == State::WaitOtherDevice && now >= qr_deadline_) {
        if (qr_accepts_) {
            const bool password = world_.account.qr == "password" || world_.account.password.has_value();
            if (password) {
                _set_state(State::WaitPassword);
            } else {
                _become_authorized();
            }
        } else {
            // TDLib exports a fresh login token by itself when the current one expires.
            ++qr_token_number_;
            qr_link_ = "tg://login?token=" + _base64url("fake-login-token-" + std::to_string(client_id_) +
                                                        "-" + std::to_string(qr_token_number_));
            qr_deadline_ = now + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(world_.account.qr_expire_seconds));
            _set_state(State::WaitOtherDevice);
        }
    }
    if (files_ && now >= next_inbox_poll_) {
        _poll_inbox(state_ == State::Ready);
        next_inbox_poll_ = now + INBOX_POLL;
    }
    if (files_) {
        if (!files_->has_pending_bytes()) {
            pump_credit_ = 0;
        } else if (world_.transfer.bytes_per_second) {
            const double rate = *world_.transfer.bytes_per_second;
            const double elapsed = std::chrono::duration<double>(now - last_pump_).count();
            pump_credit_ = std::min(pump_credit_ + rate * std::min(elapsed, 0.1), std::max(rate * 0.1, 1.0));
            const auto budget = static_cast<std::int64_t>(pump_credit_);
            if (budget > 0) {
                pump_credit_ -= static_cast<double>(budget);
                files_->pump(budget);
            }
        } else {
            files_->pump(UNTHROTTLED_STEP);
        }
        last_pump_ = now;
    }
}

void FakeClient::_handle_text(const std::string& text) {
    auto request = json::parse(text, nullptr, false);
    if (!request.is_object()) {
        _update(error_object(400, "Failed to parse request as JSON object"));
        return;
    }
    _log_request(request);
    if (!started_) {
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
        _answer(request, {{"@type", "ok"}});
        return _close_instance();
    }
    if (type == "loadChats") return _load_chats(request, false);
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
        unlogged_requests_.push_back(std::move(line));
        return;
    }
    const auto text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), request_log_);
    std::fflush(request_log_);
}

json FakeClient::_state_object() const {
    switch (state_) {
        case State::WaitParameters:
            return {{"@type", "authorizationStateWaitTdlibParameters"}};
        case State::WaitPhone:
            return {{"@type", "authorizationStateWaitPhoneNumber"}};
        case State::WaitCode: {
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

void FakeClient::_set_state(State state) {
    state_ = state;
    _update({{"@type", "updateAuthorizationState"}, {"authorization_state", _state_object()}});
}

void FakeClient::_close_instance() {
    _update({{"@type", "updateAuthorizationState"},
             {"authorization_state", {{"@type", "authorizationStateClosing"}}}});
    if (files_) files_->abort_all();
    files_.reset();
    _set_state(State::Closed);
}

// ---- auth -------------------------------------------------------------------------------------------

void FakeClient::_set_parameters(const json& request) {
    if (state_ != State::WaitParameters)
        return _answer(request, error_object(400, "Unexpected setTdlibParameters"));
    if (_int(request, "api_id") <= 0) {
        return _answer(request, error_object(400,
                                             "Valid api_id must be provided. Can be obtained at "
                                             "https://my.telegram.org"));
    }
    if (_text(request, "api_hash").empty()) {
        return _answer(request, error_object(400,
                                             "Valid api_hash must be provided. Can be obtained at "
                                             "https://my.telegram.org"));
    }
    database_directory_ = _text(request, "database_directory");
    if (database_directory_.empty()) {
        return _answer(request, error_object(400, "The fake TDLib needs a database_directory"));
    }
    std::filesystem::path files_directory = _text(request, "files_directory");
    if (files_directory.empty()) files_directory = database_directory_;
    std::error_code error;
    std::filesystem::create_directories(database_directory_, error);
    std::filesystem::create_directories(files_directory, error);
    request_log_ = std::fopen((database_directory_ / "fake-requests.jsonl").c_str(), "ae");
    if (request_log_) {
        for (const auto& line : unlogged_requests_) {
            const auto text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
            std::fwrite(text.data(), 1, text.size(), request_log_);
        }
        std::fflush(request_log_);
        unlogged_requests_.clear();
    }
    try {
        world_ = load_world(database_directory_ / "fake-world.json");
    } catch (const std::exception& failure) {
        return _answer(request, error_object(400, failure.what()));
    }
    if (!world_.account.api_id_valid) return _answer(request, rpc_error("API_ID_INVALID"));
    _load_session();
    files_ = std::make_unique<FileStore>(
        files_directory, world_.transfer, [this](json update) { _update(std::move(update)); },
        [this](const json& r, json result) { _answer(r, std::move(result)); });
    for (auto& chat : world_.chats) {
        for (auto& message : chat.messages) {
            if (message.media) message.file_id = files_->add(chat.id, message.id, *message.media);
        }
    }
    // Lines already in the inbox were posted while no client ran: history, not news.
    _poll_inbox(false);
    next_inbox_poll_ = Clock::now() + INBOX_POLL;
    last_pump_ = Clock::now();
    if (world_.account.authorized) {
        _update({{"@type", "updateOption"},
                 {"name", "my_id"},
                 {"value", {{"@type", "optionValueInteger"}, {"value", std::to_string(SELF_USER_ID)}}}});
        _set_state(State::Ready);
    } else {
        _set_state(State::WaitPhone);
    }
    _answer(request, {{"@type", "ok"}});
    _update({{"@type", "updateConnectionState"}, {"state", {{"@type", "connectionStateReady"}}}});
}

void FakeClient::_load_session() {
    faults_used_.assign(world_.faults.size(), 0);
    std::ifstream in(database_directory_ / "fake-session.json");
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    auto session = json::parse(text.str(), nullptr, false);
    if (!session.is_object()) return;
    if (session.contains("authorized") && session["authorized"].is_boolean()) {
        world_.account.authorized = session["authorized"].get<bool>();
    }
    // Faults already spent by an earlier instance stay spent while the fault list is unchanged.
    if (session.value("faults", json()) == world_.faults_json && session.contains("faults_used")) {
        const auto& used = session["faults_used"];
        for (std::size_t i = 0; i < faults_used_.size() && i < used.size(); ++i)
            faults_used_[i] = used[i].get<int>();
    }
}

void FakeClient::_save_session() const {
    const json session = {{"authorized", world_.account.authorized},
                          {"faults", world_.faults_json},
                          {"faults_used", faults_used_}};
    const auto target = database_directory_ / "fake-session.json";
    auto temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << session.dump();
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, target, ignored);
}

void FakeClient::_become_authorized() {
    world_.account.authorized = true;
    _save_session();
    _update({{"@type", "updateOption"},
             {"name", "my_id"},
             {"value", {{"@type", "optionValueInteger"}, {"value", std::to_string(SELF_USER_ID)}}}});
    _set_state(State::Ready);
}

void FakeClient::_set_phone(const json& request) {
    if (state_ != State::WaitPhone && state_ != State::WaitCode && state_ != State::WaitPassword) {
        return _answer(request, error_object(400, "Call to setAuthenticationPhoneNumber unexpected"));
    }
    if (_fault(request, "auth", std::nullopt, std::nullopt)) return;
    const auto phone = _text(request, "phone_number");
    if (phone.empty()) return _answer(request, error_object(400, "Phone number can't be empty"));
    if (_digits(phone).empty() ||
        (!world_.account.phone.empty() && _digits(phone) != _digits(world_.account.phone))) {
        return _answer(request, rpc_error("PHONE_NUMBER_INVALID"));
    }
    phone_ = phone;
    _set_state(State::WaitCode);
    _answer(request, {{"@type", "ok"}});
}

void FakeClient::_check_code(const json& request) {
    if (state_ != State::WaitCode) {
        return _answer(request, error_object(400, "Call to checkAuthenticationCode unexpected"));
    }
    if (_fault(request, "auth", std::nullopt, std::nullopt)) return;
    if (_text(request, "code") != world_.account.code)
        return _answer(request, rpc_error("PHONE_CODE_INVALID"));
    if (world_.account.password) {
        // TDLib meets SESSION_PASSWORD_NEEDED itself and moves to the password state.
        _set_state(State::WaitPassword);
    } else {
        _become_authorized();
    }
    _answer(request, {{"@type", "ok"}});
}

void FakeClient::_check_password(const json& request) {
    if (state_ != State::WaitPassword) {
        return _answer(request, error_object(400, "Call to checkAuthenticationPassword unexpected"));
    }
    if (_fault(request, "auth", std::nullopt, std::nullopt)) return;
    if (_text(request, "password") != world_.account.password.value_or("")) {
        return _answer(request, rpc_error("PASSWORD_HASH_INVALID"));
    }
    _become_authorized();
    _answer(request, {{"@type", "ok"}});
}

void FakeClient::_request_qr(const json& request) {
    if (state_ != State::WaitPhone && state_ != State::WaitCode && state_ != State::WaitPassword) {
        return _answer(request, error_object(400, "Call to requestQrCodeAuthentication unexpected"));
    }
    if (_fault(request, "auth", std::nullopt, std::nullopt)) return;
    const auto& account = world_.account;
    ++qr_token_number_;
    qr_link_ = "tg://login?token=" + _base64url("fake-login-token-" + std::to_string(client_id_) + "-" +
                                                std::to_string(qr_token_number_));
    qr_accepts_ = (account.qr == "accept" || account.qr == "password") &&
                  account.qr_accept_seconds < account.qr_expire_seconds;
    const double wait = qr_accepts_ ? account.qr_accept_seconds : account.qr_expire_seconds;
    qr_deadline_ =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    _set_state(State::WaitOtherDevice);
    _answer(request, {{"@type", "ok"}});
}

void FakeClient::_log_out(const json& request) {
    _update({{"@type", "updateAuthorizationState"},
             {"authorization_state", {{"@type", "authorizationStateLoggingOut"}}}});
    world_.account.authorized = false;
    _save_session();
    _answer(request, {{"@type", "ok"}});
    // A logged-out TDLib instance closes itself; the application creates a new one.
    _close_instance();
}

// ---- faults and lookups -------------------------------------------------------------------------------

bool FakeClient::_fault(const json& request, const std::string& kind, std::optional<std::int64_t> chat,
                        std::optional<std::int64_t> message) {
    for (std::size_t i = 0; i < world_.faults.size(); ++i) {
        const auto& fault = world_.faults[i];
        if (fault.on != kind) continue;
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

FakeChat* FakeClient::_find_chat(std::int64_t chat_id) {
    for (auto& chat : world_.chats)
        if (chat.id == chat_id) return &chat;
    return nullptr;
}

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
    return message_object(chat, message, message.file_id ? files_->object(message.file_id) : json());
}

json FakeClient::_chat(const FakeChat& chat) const {
    const auto index = static_cast<std::int64_t>(&chat - world_.chats.data());
    return chat_object(chat, _last_message(chat), static_cast<std::int64_t>(world_.chats.size()) - index);
}

json FakeClient::_last_message(const FakeChat& chat) const {
    return chat.messages.empty() ? json() : _message(chat, chat.messages.back());
}

// ---- chats ----------------------------------------------------------------------------------------------

void FakeClient::_load_chats(const json& request, bool answer_with_ids) {
    if (_fault(request, "chats", std::nullopt, std::nullopt)) return;
    const auto limit = _int(request, "limit");
    if (limit <= 0) return _answer(request, error_object(400, "Parameter limit must be positive"));
    const auto list = _null_or(request, "chat_list");
    const bool main_list = list.is_null() || list.value("@type", "") == "chatListMain";
    const auto total = main_list ? world_.chats.size() : 0;
    if (!answer_with_ids && chats_loaded_ >= total) return _answer(request, error_object(404, "Not Found"));
    const auto wanted = std::min<std::size_t>(total, chats_loaded_ + static_cast<std::size_t>(limit));
    for (; chats_loaded_ < wanted; ++chats_loaded_) {
        const auto& chat = world_.chats[chats_loaded_];
        _update({{"@type", "updateNewChat"}, {"chat", _chat(chat)}});
    }
    if (!answer_with_ids) return _answer(request, {{"@type", "ok"}});
    json ids = json::array();
    for (std::size_t i = 0; i < total && i < static_cast<std::size_t>(limit); ++i)
        ids.push_back(world_.chats[i].id);
    _answer(request, {{"@type", "chats"}, {"total_count", total}, {"chat_ids", ids}});
}

void FakeClient::_get_chat(const json& request) {
    const auto chat_id = _int(request, "chat_id");
    auto* chat = _find_chat(chat_id);
    if (!chat) return _answer(request, error_object(400, "Chat not found"));
    if (_fault(request, "chats", chat_id, std::nullopt)) return;
    _answer(request, _chat(*chat));
}

void FakeClient::_get_user(const json& request) {
    const auto user_id = _text(request, "@type") == "getMe" ? SELF_USER_ID : _int(request, "user_id");
    if (user_id == SELF_USER_ID) {
        return _answer(request, user_object(SELF_USER_ID, "Corvane", false, _digits(world_.account.phone)));
    }
    for (const auto& chat : world_.chats) {
        if (chat.id == user_id && (chat.type == "private" || chat.type == "bot")) {
            return _answer(request, user_object(user_id, chat.title, chat.type == "bot"));
        }
    }
    _answer(request, error_object(400, "User not found"));
}

// ---- messages --------------------------------------------------------------------------------------------

namespace {

// One page of a newest-first list, cut as TDLib cuts history and search pages.
std::vector<const FakeMessage*> _page(const std::vector<const FakeMessage*>& newest_first,
                                      std::int64_t from_id, std::int64_t offset, std::int64_t limit,
                                      bool* more) {
    std::size_t start = 0;
    if (from_id != 0) {
        while (start < newest_first.size() && to_tdlib_message_id(newest_first[start]->id) >= from_id)
            ++start;
    }
    const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(start) + offset);
    std::vector<const FakeMessage*> page;
    for (auto i = static_cast<std::size_t>(first);
         i < newest_first.size() && page.size() < static_cast<std::size_t>(limit); ++i) {
        page.push_back(newest_first[i]);
    }
    *more = static_cast<std::size_t>(first) + page.size() < newest_first.size();
    return page;
}

std::optional<std::string> _page_arguments_error(std::int64_t offset, std::int64_t limit) {
    if (limit <= 0) return "Parameter limit must be positive";
    if (offset > 0) return "Parameter offset must be non-positive";
    if (offset <= -MAX_PAGE) return "Parameter offset must be greater than -100";
    if (offset < 0 && limit <= -offset) return "Parameter limit must be greater than -offset";
    return std::nullopt;
}

}  // namespace

void FakeClient::_get_history(const json& request) {
    auto* chat = _chat_for_read(request, "history", std::nullopt);
    if (!chat) return;
    const auto from_id = _int(request, "from_message_id");
    const auto offset = _int(request, "offset");
    auto limit = _int(request, "limit");
    if (auto error = _page_arguments_error(offset, limit)) return _answer(request, error_object(400, *error));
    json messages = json::array();
    if (!request.value("only_local", false)) {
        limit = std::min<std::int64_t>(limit, world_.page_max);
        // Like TDLib with an empty cache, the first look at a chat's newest messages brings only the last
        // one.
        if (from_id == 0 && history_opened_.insert(chat->id).second) limit = 1;
        std::vector<const FakeMessage*> newest_first;
        for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it)
            newest_first.push_back(&*it);
        bool more = false;
        for (const auto* m : _page(newest_first, from_id, offset, limit, &more))
            messages.push_back(_message(*chat, *m));
    }
    _answer(request, {{"@type", "messages"}, {"total_count", messages.size()}, {"messages", messages}});
}

void FakeClient::_search(const json& request) {
    auto* chat = _chat_for_read(request, "search", std::nullopt);
    if (!chat) return;
    const auto from_id = _int(request, "from_message_id");
    const auto offset = _int(request, "offset");
    auto limit = _int(request, "limit");
    if (auto error = _page_arguments_error(offset, limit)) return _answer(request, error_object(400, *error));
    limit = std::min<std::int64_t>(limit, world_.page_max);
    const auto filter = _null_or(request, "filter").is_null() ? std::string("searchMessagesFilterEmpty")
                                                              : request["filter"].value("@type", "");
    const auto kind = _filter_kind(filter);
    if (!kind) return _answer(request, error_object(400, "The fake TDLib does not search with " + filter));
    const auto query = _ascii_lower(_text(request, "query"));
    std::vector<const FakeMessage*> matches;
    for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it) {
        const auto& m = *it;
        if (!kind->empty() && (!m.media || m.media->kind != *kind)) continue;
        if (!query.empty() && _ascii_lower(m.text).find(query) == std::string::npos) continue;
        matches.push_back(&m);
    }
    bool more = false;
    const auto page = _page(matches, from_id, offset, limit, &more);
    json messages = json::array();
    for (const auto* m : page) messages.push_back(_message(*chat, *m));
    const std::int64_t next = more && !page.empty() ? to_tdlib_message_id(page.back()->id) : 0;
    _answer(request, {{"@type", "foundChatMessages"},
                      {"total_count", matches.size()},
                      {"messages", messages},
                      {"next_from_message_id", next}});
}

void FakeClient::_get_message(const json& request) {
    const auto message_id = _int(request, "message_id");
    auto* chat = _chat_for_read(request, "get_message", message_id >> MESSAGE_ID_SHIFT);
    if (!chat) return;
    for (const auto& m : chat->messages) {
        if (to_tdlib_message_id(m.id) == message_id) return _answer(request, _message(*chat, m));
    }
    _answer(request, error_object(404, "Not Found"));
}

void FakeClient::_get_messages(const json& request) {
    const auto ids = _null_or(request, "message_ids");
    if (!ids.is_array()) return _answer(request, error_object(400, "Parameter message_ids must be an array"));
    auto* chat = _find_chat(_int(request, "chat_id"));
    if (!chat) return _answer(request, error_object(400, "Chat not found"));
    for (const auto& id : ids) {
        if (_fault(request, "get_message", chat->id, _as_int(id).value_or(0) >> MESSAGE_ID_SHIFT)) return;
    }
    if (!chat->error.empty()) return _answer(request, rpc_error(chat->error));
    json messages = json::array();
    for (const auto& id : ids) {
        json found;
        for (const auto& m : chat->messages) {
            if (to_tdlib_message_id(m.id) == _as_int(id)) found = _message(*chat, m);
        }
        messages.push_back(found);
    }
    _answer(request, {{"@type", "messages"}, {"total_count", messages.size()}, {"messages", messages}});
}

void FakeClient::_get_message_by_date(const json& request) {
    auto* chat = _chat_for_read(request, "history", std::nullopt);
    if (!chat) return;
    const auto date = _int(request, "date");
    for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it) {
        if (it->date <= date) return _answer(request, _message(*chat, *it));
    }
    _answer(request, error_object(404, "Not Found"));
}

void FakeClient::_poll_inbox(bool deliver) {
    const auto path = database_directory_ / "fake-inbox.jsonl";
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size <= inbox_offset_) return;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(inbox_offset_));
    std::string chunk(static_cast<std::size_t>(size - inbox_offset_), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t start = 0;
    for (auto end = chunk.find('\n'); end != std::string::npos;
         start = end + 1, end = chunk.find('\n', start)) {
        auto line = json::parse(chunk.substr(start, end - start), nullptr, false);
        if (!line.is_object()) continue;
        auto* chat = _find_chat(line.value("chat", std::int64_t{0}));
        if (!chat) continue;
        if (!line.contains("id")) line["id"] = chat->messages.empty() ? 1 : chat->messages.back().id + 1;
        if (!line.contains("date")) line["date"] = static_cast<std::int64_t>(std::time(nullptr));
        FakeMessage message;
        try {
            message = parse_message(line);
        } catch (const std::exception&) {
            continue;
        }
        if (message.media) message.file_id = files_->add(chat->id, message.id, *message.media);
        const auto id = message.id;
        if (!insert_message(*chat, std::move(message)) || !deliver) continue;
        for (const auto& m : chat->messages) {
            if (m.id != id) continue;
            const auto object = _message(*chat, m);
            _update({{"@type", "updateNewMessage"}, {"message", object}});
            _update({{"@type", "updateChatLastMessage"},
                     {"chat_id", chat->id},
                     {"last_message", _last_message(*chat)},
                     {"positions", json::array()}});
        }
    }
    inbox_offset_ += start;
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
    const auto [chat_id, message_id] = files_->owner(file_id);
    if (_fault(request, "download", chat_id, message_id)) return;
    if (auto* chat = _find_chat(chat_id); chat && !chat->error.empty()) {
        return _answer(request, rpc_error(chat->error));
    }
    files_->download(request, file_id, offset, limit, static_cast<int>(priority),
                     request.value("synchronous", false));
}

void FakeClient::_file_request(const json& request) {
    const auto type = _text(request, "@type");
    const auto file_id = static_cast<int>(_int(request, "file_id"));
    if (!files_->has(file_id)) return _answer(request, error_object(400, "Invalid file identifier"));
    if (type == "getFile") return _answer(request, files_->object(file_id));
    if (type == "readFilePart") {
        return _answer(request, files_->read_part(file_id, _int(request, "offset"), _int(request, "count")));
    }
    if (type == "cancelDownloadFile") {
        files_->cancel(file_id);
    } else {
        files_->remove(file_id);
    }
    _answer(request, {{"@type", "ok"}});
}

}  // namespace corvane::fake_td
