// The login of a fake TDLib instance: parameters, phone code, two-step password, QR tokens, log-out.
#include <fstream>
#include <sstream>

#include "client.hpp"
#include "request_fields.hpp"

namespace corvane::fake_td {

namespace {

// Encodes bytes as unpadded base64url, taking six bits at a time from the top of a small bit
// queue. The single byte 0x4D (01001101) yields index 19, 'T', then its last two bits become
// 010000, index 16, 'Q', so the result is "TQ". Empty input gives an empty string.
std::string _base64url(const std::string& bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // No more than four bits are waiting when a byte arrives, so at most twelve are live.
        // Older bits stay above them and the & 63 masks them off.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += ALPHABET[(bits >> count) & 63];
        }
    }
    // Two or four bits can be left over; shifting them left fills the last group of six with
    // zeros.
    if (count > 0) out += ALPHABET[(bits << (6 - count)) & 63];
    return out;
}

}  // namespace

// The steps depend on each other: the directory gives the log and the world file, the world gives
// the session check and the file store, and the state is announced last. Each error return comes
// before _set_state, so a refused request does not move the login forward.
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
    // Mode "a" keeps the lines already in the log, and "e" closes the descriptor on exec so that
    // child processes do not inherit it.
    request_log_ = std::fopen((database_directory_ / "fake-requests.jsonl").c_str(), "ae");
    // Requests held back until the directory was known are written first. If the log cannot be
    // opened they stay in the list.
    if (request_log_) {
        for (const auto& line : unlogged_requests_) {
            // Invalid UTF-8 in a request becomes a replacement character; with the default
            // handler, dump would throw.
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
    // Must follow load_world, because it compares the saved session with the loaded world, and
    // must precede the authorized check below, because it can change that flag.
    _load_session();
    // Both callbacks hold a bare this pointer, so the store may call them only while this client
    // exists.
    files_ = std::make_unique<FileStore>(
        files_directory, world_.transfer, [this](json update) { _update(std::move(update)); },
        [this](const json& r, json result) { _answer(r, std::move(result)); });
    // Media gets its file id from the store here, before the client reports Ready or WaitPhone.
    for (auto& chat : world_.chats) {
        for (auto& message : chat.messages) {
            if (message.media) message.file_id = files_->add(chat.id, message.id, *message.media);
        }
    }
    // Lines already in the inbox were posted while no client ran: history, not news.
    _poll_inbox(false);
    next_inbox_poll_ = Clock::now() + INBOX_POLL;
    last_pump_ = Clock::now();
    // A session that is already logged in gets my_id before Ready, the same order as in
    // _become_authorized, so an application can read its own user id as soon as it sees Ready.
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

// Restores what an earlier instance saved, but lets an edited world file win. If the file said
// false and a login then saved true, the next start is logged in as long as the file still says
// false; once it says true or the session file is missing or malformed, the world's own value
// stands.
void FakeClient::_load_session() {
    faults_used_.assign(world_.faults.size(), 0);
    // Taken before the saved value can replace it, since _save_session has to store what the world
    // file said and not the current login state.
    world_file_authorized_ = world_.account.authorized;
    std::ifstream in(database_directory_ / "fake-session.json");
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad JSON gives a discarded value, which the is_object check then
    // rejects.
    auto session = json::parse(text.str(), nullptr, false);
    if (!session.is_object()) return;
    // A login or log-out of an earlier instance holds while the world file still says what it said then.
    if (session.value("world_authorized", json()) == world_file_authorized_ &&
        session.contains("authorized") && session["authorized"].is_boolean()) {
        world_.account.authorized = session["authorized"].get<bool>();
    }
    // Faults already spent by an earlier instance stay spent while the fault list is unchanged.
    if (session.value("faults", json()) == world_.faults_json && session.contains("faults_used")) {
        const auto& used = session["faults_used"];
        // Bounded by both lengths, so a shorter saved list leaves the remaining counters at zero.
        for (std::size_t i = 0; i < faults_used_.size() && i < used.size(); ++i)
            faults_used_[i] = used[i].get<int>();
    }
}

// Writes the whole session to a temporary file and renames it over the target, so a reader does
// not meet a half-written file at the final path.
void FakeClient::_save_session() const {
    const json session = {{"authorized", world_.account.authorized},
                          {"world_authorized", world_file_authorized_},
                          {"faults", world_.faults_json},
                          {"faults_used", faults_used_}};
    const auto target = database_directory_ / "fake-session.json";
    auto temporary = target;
    temporary += ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << session.dump();
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, target, ignored);
}

// Common end of the code, password and QR logins. The session is saved before Ready is announced,
// so an application that reacts to Ready by restarting comes back logged in.
void FakeClient::_become_authorized() {
    world_.account.authorized = true;
    _save_session();
    _update({{"@type", "updateOption"},
             {"name", "my_id"},
             {"value", {{"@type", "optionValueInteger"}, {"value", std::to_string(SELF_USER_ID)}}}});
    _set_state(State::Ready);
}

// Also accepted while a code or password is awaited, which lets the user go back and enter another
// number. While a QR code is shown (WaitOtherDevice) it is refused.
void FakeClient::_set_phone(const json& request) {
    if (state_ != State::WaitPhone && state_ != State::WaitCode && state_ != State::WaitPassword) {
        return _answer(request, error_object(400, "Call to setAuthenticationPhoneNumber unexpected"));
    }
    // A true result ends the handler with no further answer from here; the state stays as it was.
    if (_fault(request, "auth", std::nullopt, std::nullopt)) return;
    const auto phone = _text(request, "phone_number");
    if (phone.empty()) return _answer(request, error_object(400, "Phone number can't be empty"));
    // Numbers are compared by digits alone, so "+1 555-0100" matches "15550100". With no phone in
    // the world, a number with at least one digit is accepted.
    if (_digits(phone).empty() ||
        (!world_.account.phone.empty() && _digits(phone) != _digits(world_.account.phone))) {
        return _answer(request, rpc_error("PHONE_NUMBER_INVALID"));
    }
    phone_ = phone;
    _set_state(State::WaitCode);
    _answer(request, {{"@type", "ok"}});
}

// A wrong code leaves the state at WaitCode, so the user can try again. On success the new state
// is set before the ok answer, as in the other login steps.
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

// The client id and a running number go into the token, so successive links differ: the first
// token of client 1 encodes "fake-login-token-1-1".
void FakeClient::_new_qr_token() {
    ++qr_token_number_;
    qr_link_ = "tg://login?token=" + _base64url("fake-login-token-" + std::to_string(client_id_) + "-" +
                                                std::to_string(qr_token_number_));
}

// One deadline serves two purposes, chosen by qr_accepts_ in _request_qr: the moment the other
// device accepts, or the moment the token expires. After an expiry the flag stays false, so the
// next deadline renews the token again.
void FakeClient::_qr_deadline_passed(Clock::time_point now) {
    if (qr_accepts_) {
        // An account with a password asks for it even when the QR mode is "accept".
        const bool password = world_.account.qr == "password" || world_.account.password.has_value();
        if (password) {
            _set_state(State::WaitPassword);
        } else {
            _become_authorized();
        }
        return;
    }
    // TDLib exports a fresh login token by itself when the current one expires.
    _new_qr_token();
    // The setting is a fractional number of seconds, and chrono needs an explicit cast to bring
    // that to the clock's own ticks.
    qr_deadline_ = now + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(world_.account.qr_expire_seconds));
    _set_state(State::WaitOtherDevice);
}

void FakeClient::_request_qr(const json& request) {
    if (state_ != State::WaitPhone && state_ != State::WaitCode && state_ != State::WaitPassword) {
        return _answer(request, error_object(400, "Call to requestQrCodeAuthentication unexpected"));
    }
    if (_fault(request, "auth", std::nullopt, std::nullopt)) return;
    const auto& account = world_.account;
    _new_qr_token();
    // Acceptance has to come strictly before expiry. Accepting after 2 s with expiry at 30 s logs
    // in at 2 s; accepting after 40 s, or exactly 30 s, means the token is renewed at 30 s
    // instead.
    qr_accepts_ = (account.qr == "accept" || account.qr == "password") &&
                  account.qr_accept_seconds < account.qr_expire_seconds;
    const double wait = qr_accepts_ ? account.qr_accept_seconds : account.qr_expire_seconds;
    qr_deadline_ =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    _set_state(State::WaitOtherDevice);
    _answer(request, {{"@type", "ok"}});
}

// The saved session keeps the world file's original flag beside the new false, so the log-out
// still holds for the next instance even if the world file says authorized. The ok answer goes out
// before the instance closes.
void FakeClient::_log_out(const json& request) {
    _update({{"@type", "updateAuthorizationState"},
             {"authorization_state", {{"@type", "authorizationStateLoggingOut"}}}});
    world_.account.authorized = false;
    _save_session();
    _answer(request, {{"@type", "ok"}});
    // A logged-out TDLib instance closes itself; the application creates a new one.
    _close_instance();
}

}  // namespace corvane::fake_td
