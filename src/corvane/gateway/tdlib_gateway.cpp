// TelegramClientGateway: connection, session guard, login sequences and the routing of TDLib's updates.
#include "corvane/gateway/tdlib_gateway.hpp"

#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/errors.hpp"
#include "corvane/gateway/async_event.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/gateway/normalize.hpp"
#include "corvane/gateway/td_client.hpp"
#include "corvane/gateway/td_json.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/windows.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// These are compared as text with what _auth_state() returns. Before a client's first state update
// that is an empty string, which matches none of them.
constexpr const char* STATE_WAIT_PARAMETERS = "authorizationStateWaitTdlibParameters";
constexpr const char* STATE_WAIT_PASSWORD = "authorizationStateWaitPassword";
constexpr const char* STATE_WAIT_QR = "authorizationStateWaitOtherDeviceConfirmation";
constexpr const char* STATE_READY = "authorizationStateReady";
constexpr const char* STATE_CLOSED = "authorizationStateClosed";

// TDLib always finishes a close; the bound only keeps a wedged library from holding the session forever.
constexpr std::chrono::seconds CLOSE_TIMEOUT{30};
// A QR link counts as expired this long after its nominal expiry when TDLib has not renewed it.
constexpr std::chrono::seconds QR_EXPIRY_GRACE{5};

// Goes through u8string() because JSON text must be UTF-8, while a narrow path string on Windows
// would use the system code page.
std::string _path_text(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Covers logging out and closing as well as closed, so that a loop waiting for a login step gives
// up as soon as the client starts to go down.
bool _is_ending(const std::string& state) {
    return state == "authorizationStateClosing" || state == STATE_CLOSED ||
           state == "authorizationStateLoggingOut";
}

// Runs `work` to its end even while the calling operation is being cancelled, then makes the caller
// cancellable again. Returns the failure of `work`, if any. A caller that may already be cancelled must
// reset its own cancellation state first: else its co_await of this throws at once and `work` never runs.
awaitable<std::exception_ptr> _run_to_end(awaitable<void> work) {
    // The cancellation state belongs to the whole chain of awaiting coroutines, not just to this
    // one, which is why it has to be put back below.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_return failure;
}

// Handler and message are taken by value and so live in this coroutine's frame: replacing or
// clearing event_callback_ while a handler is suspended does not pull it away.
awaitable<void> _deliver_message(MessageHandler handler, MessageInfo message) {
    co_await handler(std::move(message));
}

}  // namespace

// Does not connect. The directories are made before the credentials are checked, so they may exist
// even when validate() throws and no gateway results.
TelegramClientGateway::TelegramClientGateway(const ProjectPaths& paths, const Credentials& credentials,
                                             TelegramClientOptions options)
    : paths_(paths), credentials_(credentials), options_(std::move(options)) {
    paths_.ensure_directories();
    credentials_.validate();
}

TelegramClientGateway::~TelegramClientGateway() {
    // The update handler captures `this`, so it is detached before the object goes away. A
    // destructor cannot co_await, hence a bare close request instead of _close_client().
    if (client_) {
        // Destroyed while connected: TDLib is asked to close; nobody waits for it any more.
        client_->clear_update_handler();
        client_->send({{"@type", "close"}});
    }
    client_.reset();
    session_guard_.reset();
    runtime_.reset();
}

fs::path TelegramClientGateway::session_directory() const {
    return paths_.session;
}

// Inside the session store, so that the store stays one folder and TDLib's copy never crosses volumes
// on its way from the network into TDLib's cache.
fs::path TelegramClientGateway::files_directory() const {
    return paths_.session / "files";
}

// Tests that a client exists, not that it is logged in. The operations below call it before their
// try block, so this error reaches the caller without passing through _rethrow_mapped().
void TelegramClientGateway::_require_client() const {
    if (!client_) throw RuntimeError(NOT_CONNECTED_MESSAGE);
}

// The wall clock, replaceable through the options; the expiry of QR links is reckoned with it.
Instant TelegramClientGateway::_utc_now() const {
    return options_.utc_clock ? options_.utc_clock() : utc_now();
}

// Used for measuring intervals, such as the time since the last sync in _transfer(), which a
// change of the system time must not disturb.
MonotonicTime TelegramClientGateway::_monotonic_now() const {
    return options_.monotonic_clock ? options_.monotonic_clock() : std::chrono::steady_clock::now();
}

// auth_state_ is null from _start_client() until the first update, and json's value() throws on
// anything but an object, hence the check. An empty result means that no state is known yet.
std::string TelegramClientGateway::_auth_state() const {
    return auth_state_.is_object() ? auth_state_.value("@type", "") : "";
}

awaitable<void> TelegramClientGateway::_wait_auth_event() {
    co_await auth_event_->wait();
}

// With the real timer, cancelling the calling operation ends the wait early with an exception, so
// a long flood wait does not hold up a cancel.
awaitable<void> TelegramClientGateway::_sleep(std::chrono::seconds duration) {
    if (options_.sleep) {
        co_await options_.sleep(duration);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Sends a request and sits out short flood waits, as often as TDLib imposes them. The local
// `client` keeps the client alive and makes a repeat go to the same one, even if client_ is
// emptied during the sleep. `request` is passed without being moved from because a later round may
// need it again.
awaitable<json> TelegramClientGateway::_call(json request) {
    _require_client();
    const std::shared_ptr<TdClient> client = client_;
    for (;;) {
        // Carries the wait out of the catch block, since co_await is not allowed inside a handler.
        std::optional<std::int64_t> flood_wait;
        try {
            co_return co_await client->request(request);
        } catch (const TdLibError& e) {
            const MappedError mapped = _mapped_error(e);
            const auto* transient = std::get_if<TransientTelegramError>(&mapped);
            // With a threshold of 60, a wait of 60 seconds is slept through and the request
            // repeated, while 61 goes to the caller at once. So does an error that names no wait.
            if (transient == nullptr || !transient->retry_after() ||
                *transient->retry_after() > options_.flood_sleep_threshold) {
                throw;
            }
            flood_wait = transient->retry_after();
        }
        co_await _sleep(std::chrono::seconds(*flood_wait));
    }
}

// Takes in the client's updates and wakes the coroutines waiting on auth_event_ or file_event_.
// Those wake-ups carry no data: each waiter looks at the shared fields again and decides for
// itself.
void TelegramClientGateway::_on_update(const json& update) {
    const std::string type = update.value("@type", "");
    const int client_id = update.value("@client_id", 0);
    const bool current = client_ && client_->id() == client_id;
    if (type == "updateAuthorizationState") {
        const json state = update.value("authorization_state", json::object());
        // Recorded even for a client that is no longer current: _release_client() empties client_
        // before _close_client() waits for exactly this id.
        if (state.value("@type", "") == STATE_CLOSED) closed_clients_.insert(client_id);
        if (current) {
            auth_state_ = state;
            if (state.value("@type", "") == STATE_WAIT_QR) {
                const std::string link = state.value("link", "");
                // A repeat of the same link neither extends its expiry nor counts as a renewal.
                // With a lifetime of 30 seconds, link A arriving at 12:00:00 expires at 12:00:30;
                // a second A changes nothing, whereas B raises link_version_ and starts a new 30
                // seconds.
                if (link != current_link_) {
                    current_link_ = link;
                    current_link_expires_ = _utc_now() + options_.qr_token_lifetime;
                    ++link_version_;
                }
            }
        }
        auth_event_->notify_all();
    } else if (type == "updateFile") {
        const json file = update.value("file", json::object());
        // Files that _transfer() has not registered are ignored. The counter lets it notice an
        // update that came while it was copying, when nobody was waiting on the event.
        const auto watched = watched_files_.find(file.value("id", std::int64_t{0}));
        if (watched != watched_files_.end()) {
            watched->second = file;
            ++file_updates_;
            file_event_->notify_all();
        }
    } else if (type == "updateNewMessage" || type == "updateMessageSendSucceeded") {
        // Outgoing messages reach the server as updateMessageSendSucceeded; only server messages count.
        const json message = update.value("message", json());
        if (!current || !event_callback_ || !message.is_object()) return;
        if (!_is_server_message(message.value("id", std::int64_t{0}))) return;
        MessageInfo info = normalize_message(message, message.value("chat_id", std::int64_t{0}));
        // Runs as a coroutine of its own, so a handler that waits does not hold back later
        // updates; the handlers of two messages may therefore overlap. An exception leaving the
        // handler is dropped by `detached`.
        asio::co_spawn(*executor_, _deliver_message(event_callback_, std::move(info)), asio::detached);
    }
}

// Shared by connect() and log_out(). It returns once TDLib has its parameters, which says nothing
// about being logged in. On failure it leaves client_ as it is; both callers then clean up through
// _release_client().
awaitable<void> TelegramClientGateway::_start_client() {
    if (!runtime_) {
        const fs::path library =
            options_.library.empty()
                ? _find_tdjson(_tdjson_candidates(platform::executable_path().parent_path(), paths_.root))
                : options_.library;
        runtime_ = TdRuntime::acquire(library, paths_.logs / "tdlib.log");
    }
    // Made once and kept across reconnects, so the events stay bound to the executor of the first
    // connect.
    if (!executor_) {
        executor_ = co_await asio::this_coro::executor;
        auth_event_ = std::make_shared<AsyncEvent>(*executor_);
        file_event_ = std::make_shared<AsyncEvent>(*executor_);
    }
    // After a log-out this still holds the closed state of the previous client. Left in place, it
    // would end the first wait below at once and be taken for an unexpected close. link_version_
    // is not reset, so the new client's first link still counts as a change.
    auth_state_ = json();
    current_link_.clear();
    known_chats_.clear();
    client_ = TdClient::create(runtime_, *executor_, [this](const json& update) { _on_update(update); });

    // The first request starts TDLib's client; it then asks for its parameters.
    client_->send(_td("getAuthorizationState"));
    while (_auth_state().empty()) co_await _wait_auth_event();
    if (_auth_state() == STATE_WAIT_PARAMETERS) {
        json parameters{
            {"@type", "setTdlibParameters"},
            {"use_test_dc", false},
            {"database_directory", _path_text(session_directory())},
            {"files_directory", _path_text(files_directory())},
            {"database_encryption_key", ""},
            {"use_file_database", false},
            {"use_chat_info_database", true},
            {"use_message_database", false},
            {"use_secret_chats", false},
            {"api_id", credentials_.api_id},
            {"api_hash", credentials_.api_hash},
            {"system_language_code", "zh-hans"},
            {"device_model", "Corvane"},
            {"system_version", ""},
            {"application_version", CORVANE_VERSION},
        };
        // The answer and the state update are separate messages, so the loop after this waits for
        // the state itself to move on; otherwise a caller could act on the old one.
        co_await _call(std::move(parameters));
    }
    while (_auth_state() == STATE_WAIT_PARAMETERS) co_await _wait_auth_event();
    if (_is_ending(_auth_state())) throw RuntimeError("Telegram 客户端意外关闭");
}

// Takes the client as an argument because client_ may already be empty. The handler stays attached
// until the closed state has arrived, since that news comes through it.
awaitable<void> TelegramClientGateway::_close_client(std::shared_ptr<TdClient> client) {
    const int id = client->id();
    // After a log-out TDLib may have closed the client already; then there is nothing to send or
    // wait for.
    if (!closed_clients_.contains(id)) {
        client->send(_td("close"));
        asio::steady_timer deadline(*executor_, CLOSE_TIMEOUT);
        bool timed_out = false;
        // A lambda coroutine reads its captures from the lambda object, not from its own frame.
        // The named variable keeps that object alive through the co_await; a temporary in its
        // place might not.
        const auto wait_closed = [this, id]() -> awaitable<void> {
            while (!closed_clients_.contains(id)) co_await _wait_auth_event();
        };
        // Whichever side succeeds first cancels the other: index 0 means the client closed, 1 that
        // the time ran out.
        const auto outcome = co_await (wait_closed() || deadline.async_wait(asio::use_awaitable));
        timed_out = outcome.index() == 1;
        if (timed_out) {
            client->clear_update_handler();
            throw RuntimeError("Telegram 客户端未能按时关闭");
        }
    }
    closed_clients_.erase(id);
    client->clear_update_handler();
}

void TelegramClientGateway::_release_session_guard() {
    session_guard_.reset();
}

// client_ is emptied before the first suspension, so new calls fail in _require_client() while the
// close is under way. A failed close is returned, not thrown, so the rest is released in either
// case.
awaitable<std::exception_ptr> TelegramClientGateway::_release_client() {
    auto client = std::exchange(client_, nullptr);
    std::exception_ptr failure;
    if (client) failure = co_await _run_to_end(_close_client(client));
    client.reset();
    // Comes after the wait for the close because the lock is what keeps other processes off the
    // session store.
    _release_session_guard();
    qr_login_.reset();
    password_required_ = false;
    event_callback_ = nullptr;
    runtime_.reset();
    co_return failure;
}

awaitable<void> TelegramClientGateway::connect() {
    if (client_) co_return;
    try {
        // Taken before TDLib is started, so that two processes do not open the same session store.
        // Any failure here is reported as a session in use, with the cause nested inside.
        session_guard_ =
            std::make_unique<SingleInstance>(paths_.telegram_client_lock(), SESSION_IN_USE_MESSAGE);
    } catch (...) {
        std::throw_with_nested(TelegramSessionInUseError(SESSION_IN_USE_MESSAGE));
    }
    std::exception_ptr failure;
    try {
        co_await _start_client();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // The failure may itself be a cancellation. Without this reset the next co_await would throw,
    // leaving client_ set and the lock held.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    (void)co_await _release_client();  // how the close went no longer matters
    _rethrow_mapped(failure);
}

// By the time a failed close is thrown, everything has been released, so connect() can be called
// again. Without a client it just clears the remaining state.
awaitable<void> TelegramClientGateway::disconnect() {
    const std::exception_ptr failure = co_await _release_client();
    if (failure) _rethrow_mapped(failure);
}

awaitable<bool> TelegramClientGateway::is_authorized() {
    _require_client();
    try {
        const json state = co_await _call(_td("getAuthorizationState"));
        co_return state.value("@type", "") == STATE_READY;
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
}

awaitable<void> TelegramClientGateway::send_login_code(std::string phone) {
    _require_client();
    try {
        co_await _call(_td("setAuthenticationPhoneNumber", "phone_number", phone, "settings", nullptr));
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
    // Reached once TDLib has accepted the number. A flag left from an earlier attempt would make
    // complete_login() skip the new code and ask for the password.
    password_required_ = false;
}

awaitable<void> TelegramClientGateway::complete_login(std::string /*phone*/, std::string code,
                                                      std::optional<std::string> password) {
    // TDLib remembers the phone number given with the code request; only the code is checked here.
    // A session that TDLib restored waiting for the password is as far as a code answered with
    // SESSION_PASSWORD_NEEDED.
    if (client_ && _auth_state() == STATE_WAIT_PASSWORD) password_required_ = true;
    // The code was accepted earlier, so it is not sent again. A first call with the code alone
    // ends in AuthenticationRequiredError; a second with the password added lands here and checks
    // just the password.
    if (password_required_) {
        co_await complete_password(password.value_or(""));
        co_return;
    }
    _require_client();
    std::string state;
    try {
        co_await _call(_td("checkAuthenticationCode", "code", code));
        state = (co_await _call(_td("getAuthorizationState"))).value("@type", "");
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
    // TDLib answers a correct code of an account with a two-step password by asking for the password.
    if (state != STATE_WAIT_PASSWORD) co_return;
    // Set before the throw, so that the caller's next attempt takes the password branch above.
    password_required_ = true;
    if (!password || password->empty()) throw AuthenticationRequiredError(PASSWORD_NEEDED_MESSAGE);
    co_await complete_password(*password);
}

// The flag is cleared on success alone: after a wrong password complete_login() still goes
// straight to the password.
awaitable<void> TelegramClientGateway::complete_password(std::string password) {
    if (password.empty()) throw AuthenticationRequiredError(PASSWORD_NEEDED_MESSAGE);
    _require_client();
    try {
        co_await _call(_td("checkAuthenticationPassword", "password", password));
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
    password_required_ = false;
}

// Notes which link version the caller is shown; refresh_qr_login() and wait_qr_login() compare
// against it. If the login moved on without a link, the challenge may hold an empty one, and
// wait_qr_login() then reports the actual state.
QrLoginChallenge TelegramClientGateway::_qr_challenge() {
    if (!qr_login_) throw ValidationError(QR_NOT_STARTED_MESSAGE);
    qr_login_->link_version = link_version_;
    return QrLoginChallenge{current_link_, current_link_expires_};
}

awaitable<QrLoginChallenge> TelegramClientGateway::start_qr_login() {
    _require_client();
    try {
        // TDLib keeps one QR login per client and renews its link by itself; a pending one is reused.
        if (_auth_state() != STATE_WAIT_QR) {
            // Read before the request, since the link may arrive while its answer is awaited. Read
            // afterwards, the loop would wait for the next renewal instead.
            const std::uint64_t before = link_version_;
            co_await _call(_td("requestQrCodeAuthentication", "other_user_ids", json::array()));
            while (link_version_ == before && _auth_state() != STATE_READY &&
                   _auth_state() != STATE_WAIT_PASSWORD && !_is_ending(_auth_state())) {
                co_await _wait_auth_event();
            }
        }
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
    qr_login_ = QrLogin{};
    co_return _qr_challenge();
}

// A link that is still valid is handed out again, and one that TDLib has already renewed is
// returned at once. If version 3 was shown and has expired, this waits until version 4 arrives or
// the state changes.
awaitable<QrLoginChallenge> TelegramClientGateway::refresh_qr_login() {
    if (!qr_login_) throw ValidationError(QR_NOT_STARTED_MESSAGE);
    _require_client();
    try {
        if (_auth_state() != STATE_WAIT_QR && _auth_state() != STATE_READY &&
            _auth_state() != STATE_WAIT_PASSWORD) {
            // The QR login is no longer pending in TDLib: start a new one.
            const std::uint64_t before = link_version_;
            co_await _call(_td("requestQrCodeAuthentication", "other_user_ids", json::array()));
            while (link_version_ == before && !_is_ending(_auth_state())) co_await _wait_auth_event();
        }
        // TDLib renews an expired link by itself: wait for that rather than hand out a dead one again.
        while (_auth_state() == STATE_WAIT_QR && link_version_ == qr_login_->link_version &&
               _utc_now() >= current_link_expires_) {
            co_await _wait_auth_event();
        }
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
    co_return _qr_challenge();
}

awaitable<void> TelegramClientGateway::wait_qr_login() {
    if (!qr_login_) throw ValidationError(QR_NOT_STARTED_MESSAGE);
    _require_client();
    try {
        for (;;) {
            const std::string state = _auth_state();
            if (state == STATE_READY) {
                password_required_ = false;
                co_return;
            }
            if (state == STATE_WAIT_PASSWORD) {
                // Lets a following complete_login() go directly to the password, as no code is
                // involved in a QR login.
                password_required_ = true;
                throw AuthenticationRequiredError(PASSWORD_NEEDED_MESSAGE);
            }
            if (_is_ending(state)) throw RuntimeError("Telegram 客户端意外关闭");
            // A renewed link means the one shown has expired; so does any state that left the QR login.
            if (state != STATE_WAIT_QR || link_version_ != qr_login_->link_version) {
                throw QrLoginExpiredError("二维码已过期");
            }
            // For a link expiring at 12:00:30, the grace moves the limit to 12:00:35, so at
            // 12:00:10 there are 25 seconds left to wait.
            const auto left = current_link_expires_ + QR_EXPIRY_GRACE - _utc_now();
            if (left <= Instant::duration::zero()) throw QrLoginExpiredError("二维码已过期");
            asio::steady_timer expiry(*executor_, left);
            // Index 0 just means that some authorization update came in, so the next round
            // examines the state again.
            const auto outcome = co_await (auth_event_->wait() || expiry.async_wait(asio::use_awaitable));
            if (outcome.index() == 1) throw QrLoginExpiredError("二维码已过期");
        }
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
}

// The session lock, the runtime and the message handler are kept throughout, so the gateway goes
// on with a new client that has to log in again.
awaitable<void> TelegramClientGateway::log_out() {
    _require_client();
    std::exception_ptr failure;
    // Separates two kinds of failure: before TDLib accepts the log-out the old client stays usable
    // and just the error is passed on; afterwards there may be no working client, so everything is
    // released.
    bool logged_out = false;
    try {
        const auto client = client_;
        co_await _call(_td("logOut"));
        logged_out = true;
        // TDLib closes a client once it has logged out; a fresh one on the same store keeps us connected.
        co_await _close_client(client);
        client_.reset();
        co_await _start_client();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !logged_out) _rethrow_mapped(failure);
    if (failure) {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        (void)co_await _release_client();  // how the close went no longer matters
        _rethrow_mapped(failure);
    }
    qr_login_.reset();
    password_required_ = false;
}

// An empty handler stops the delivery. _release_client() clears it, so it has to be set again
// after a disconnect and a new connect.
void TelegramClientGateway::set_new_message_handler(MessageHandler handler) {
    _require_client();
    event_callback_ = std::move(handler);
}

// The lambda keeps its own options and copies them into each gateway, so the factory can be called
// repeatedly.
GatewayFactory telegram_client_factory(TelegramClientOptions options) {
    return [options = std::move(options)](const ProjectPaths& paths, const Credentials& credentials) {
        return std::make_unique<TelegramClientGateway>(paths, credentials, options);
    };
}

}  // namespace corvane
