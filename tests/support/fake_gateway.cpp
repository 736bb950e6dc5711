// The in-process fake gateway: world, faults, transfers and records (see fake_gateway.hpp).
#include "support/fake_gateway.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <span>
#include <stdexcept>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/errors.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/platform/transfer_file.hpp"
#include "corvane/stop_signal.hpp"

namespace corvane::fakes {

namespace fs = std::filesystem;

namespace {

// Answers gateway calls from an in-memory world of chats, messages and one account, and records
// the calls for later checks. A typical operation records itself, yields to the event loop, checks
// the connection, raises a matching fault and only then reads or changes the world. Message
// histories are walked by Sequence objects that look at the live world on each step. Downloads
// write bytes computed from a seed and an offset, so a finished file can be checked without a
// stored original. No locks guard the shared state, so calls belong on one event loop.
constexpr std::int64_t PATTERN_PERIOD = 251;

// Bytes of a seed from offset 0 on, long enough that any piece of `length` bytes starts inside it.
std::vector<char> _pattern(std::int64_t seed, std::int64_t length) {
    // The bytes repeat every 251 positions, so the piece for file offset pos can start at index
    // pos % 251, at most 250. One extra period is therefore enough: for length 10 the buffer has
    // 261 bytes, and a piece from index 250 ends exactly there.
    std::vector<char> bytes(static_cast<std::size_t>(PATTERN_PERIOD + length));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(FakeGateway::byte_at(static_cast<std::int64_t>(i), seed));
    }
    return bytes;
}

// Operations report an unknown chat as a Telegram error for the code under test to handle, while
// the setup helper chat() throws std::out_of_range.
[[noreturn]] void _chat_not_found() {
    throw TransientTelegramError("Chat not found");
}

// Keeps the count raised for as long as the object lives, so it falls again on return, on an
// exception and when a suspended coroutine is destroyed. Copying is deleted because a copy would
// lower the count a second time.
class _ActiveCount {
public:
    explicit _ActiveCount(int& count) : count_(count) { ++count_; }
    ~_ActiveCount() { --count_; }
    _ActiveCount(const _ActiveCount&) = delete;
    _ActiveCount& operator=(const _ActiveCount&) = delete;

private:
    int& count_;
};

std::string _lower_ascii(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of UTF-8 titles can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string_view to_text(FakeOperation operation) {
    switch (operation) {
        case FakeOperation::connect:
            return "connect";
        case FakeOperation::disconnect:
            return "disconnect";
        case FakeOperation::is_authorized:
            return "is_authorized";
        case FakeOperation::send_login_code:
            return "send_login_code";
        case FakeOperation::complete_login:
            return "complete_login";
        case FakeOperation::start_qr_login:
            return "start_qr_login";
        case FakeOperation::refresh_qr_login:
            return "refresh_qr_login";
        case FakeOperation::wait_qr_login:
            return "wait_qr_login";
        case FakeOperation::complete_password:
            return "complete_password";
        case FakeOperation::log_out:
            return "log_out";
        case FakeOperation::list_groups:
            return "list_groups";
        case FakeOperation::search_videos:
            return "search_videos";
        case FakeOperation::latest_message_id:
            return "latest_message_id";
        case FakeOperation::newer_messages:
            return "newer_messages";
        case FakeOperation::older_messages:
            return "older_messages";
        case FakeOperation::download:
            return "download";
        case FakeOperation::resolve_collection:
            return "resolve_collection";
    }
    // Reached only for a value outside the enumerators. Without a default case, compilers can warn
    // when a new enumerator has no text.
    return "?";
}

// Walks a chat's live history from a cursor, so messages added meanwhile are seen too.
class FakeGateway::Sequence : public MessageSequence {
public:
    Sequence(FakeGateway& gateway, std::int64_t chat_id, bool newer, std::optional<std::int64_t> cursor,
             std::optional<FakeFault> fault)
        : gateway_(gateway), chat_id_(chat_id), newer_(newer), cursor_(cursor), fault_(std::move(fault)) {}

    // Looks up the chat and searches from the cursor again on each call instead of keeping an
    // iterator, so changes to the history between calls cannot leave it dangling. Once the end has
    // been reported the sequence stays ended, even if messages are added later.
    awaitable<std::optional<MessageInfo>> next() override {
        co_await yield_to_loop();
        gateway_._require_connection();
        if (ended_) co_return std::nullopt;
        // With after = 2, two messages are handed out and the third call throws. The fault is then
        // cleared, so a further call goes on from the same cursor.
        if (fault_ && yielded_ >= fault_->after) _fire();
        const auto chat = gateway_.chats_.find(chat_id_);
        if (chat == gateway_.chats_.end()) _chat_not_found();
        const auto& messages = chat->second.messages;
        const FakeMessage* found = nullptr;
        if (newer_) {
            // Finds the smallest id above the cursor: with ids 3, 5, 9 and cursor 5 this is 9. A
            // missing cursor counts as 0.
            const auto it = messages.upper_bound(cursor_.value_or(0));
            if (it != messages.end()) found = &it->second;
        } else {
            // Finds the largest id below the cursor by stepping back from the first id not below
            // it: with ids 3, 5, 9 and cursor 9 this is 5. A missing or zero cursor starts at the
            // newest message.
            auto it = (!cursor_ || *cursor_ == 0) ? messages.end() : messages.lower_bound(*cursor_);
            if (it != messages.begin()) found = &std::prev(it)->second;
        }
        if (found == nullptr) {
            // Set before the fault can fire, so the call after that exception returns the normal
            // end.
            ended_ = true;
            if (fault_) _fire();  // a fault set further than the history reaches fires at its end
            co_return std::nullopt;
        }
        cursor_ = found->info.message_id;
        ++yielded_;
        // Counted only when a message is really handed out, both per message and in order, so
        // tests can detect repeated reads.
        gateway_.yield_counts_[{chat_id_, *cursor_}] += 1;
        gateway_.yielded_.emplace_back(chat_id_, *cursor_);
        co_return gateway_._resolved(found->info);
    }

private:
    [[noreturn]] void _fire() {
        // The pointer is copied out first because reset() destroys the fault that holds it.
        const std::exception_ptr error = fault_->error;
        fault_.reset();
        std::rethrow_exception(error);
    }

    // A reference, so the gateway must outlive the sequences it hands out.
    FakeGateway& gateway_;
    std::int64_t chat_id_;
    bool newer_;
    std::optional<std::int64_t> cursor_;
    std::optional<FakeFault> fault_;
    std::int64_t yielded_ = 0;
    bool ended_ = false;
};

FakeGateway::FakeGateway() : FakeGateway(Options{}) {}

FakeGateway::FakeGateway(Options options) : options_(std::move(options)) {
    // A clock passed in the options lets a test control the time that the bytes_per_second limit
    // is measured by.
    if (!options_.clock) options_.clock = steady_clock_function();
}

// For an id that already exists, this changes the title and keeps the messages.
FakeChat& FakeGateway::add_chat(std::int64_t chat_id, std::string title) {
    FakeChat& chat = chats_[chat_id];
    chat.chat_id = chat_id;
    chat.title = std::move(title);
    return chat;
}

FakeChat& FakeGateway::chat(std::int64_t chat_id) {
    const auto it = chats_.find(chat_id);
    if (it == chats_.end()) throw std::out_of_range("fake gateway: no chat " + std::to_string(chat_id));
    return it->second;
}

// The chat must have been added before. A message with the same id is replaced, and the returned
// reference points into the stored copy, so it ends when that message is removed.
const MessageInfo& FakeGateway::add_message(FakeMessage message) {
    FakeChat& owner = chat(message.info.chat_id);
    const std::int64_t id = message.info.message_id;
    owner.messages.insert_or_assign(id, std::move(message));
    return owner.messages.at(id).info;
}

MessageInfo FakeGateway::video_info(std::int64_t chat_id, std::int64_t message_id,
                                    std::optional<std::int64_t> size) {
    using namespace std::chrono;
    MessageInfo info;
    info.chat_id = chat_id;
    info.message_id = message_id;
    // Dates rise with the ids: message 90 is dated 01:30 UTC on the first of May 2024.
    info.date = Instant(sys_days(year(2024) / May / 1)) + minutes(message_id);
    info.mime_type = "video/mp4";
    info.original_name = "video-" + std::to_string(message_id) + ".mp4";
    info.extension = ".mp4";
    info.size = size;
    info.is_video = true;
    return info;
}

const MessageInfo& FakeGateway::add_video(std::int64_t chat_id, std::int64_t message_id,
                                          std::optional<std::int64_t> size, std::int64_t seed) {
    FakeMessage message;
    message.info = video_info(chat_id, message_id, size);
    // An unknown size leaves info.size unset and the content empty. To get content with an
    // unannounced size, a test has to build the FakeMessage itself.
    message.content_size = size.value_or(0);
    // A negative seed selects the message id, so different videos get different bytes by default.
    message.seed = seed >= 0 ? seed : message_id;
    return add_message(std::move(message));
}

// The chat must exist; removing an id it does not hold changes nothing.
void FakeGateway::remove_message(std::int64_t chat_id, std::int64_t message_id) {
    chat(chat_id).messages.erase(message_id);
}

void FakeGateway::add_fault(FakeFault fault) {
    faults_.push_back(std::move(fault));
}

// Without a budget transfers are not limited by it, so the first grant also switches the limit on.
// A grant of 0 therefore halts transfers until more is granted, and later grants add to what is
// left.
void FakeGateway::grant_bytes(std::int64_t bytes) {
    transfer_.byte_budget = transfer_.byte_budget.value_or(0) + bytes;
}

void FakeGateway::set_download_observer(
    std::function<void(std::int64_t, std::int64_t, std::int64_t)> observer) {
    download_observer_ = std::move(observer);
}

awaitable<void> FakeGateway::push_live(FakeMessage message) {
    // Copied before the message is moved into the chat, because the handler still needs it.
    const MessageInfo info = message.info;
    const auto chat = chats_.find(info.chat_id);
    // Stored before the handler runs, so the handler can already find or download the message. For
    // an unknown chat nothing is stored, but the handler is still called.
    if (chat != chats_.end()) chat->second.messages.insert_or_assign(info.message_id, std::move(message));
    if (handler_) co_await handler_(info);
}

awaitable<void> FakeGateway::push_live_video(std::int64_t chat_id, std::int64_t message_id,
                                             std::int64_t size) {
    FakeMessage message;
    message.info = video_info(chat_id, message_id, size);
    message.content_size = size;
    message.seed = message_id;
    co_await push_live(std::move(message));
}

std::vector<FakeCall> FakeGateway::calls_of(FakeOperation operation) const {
    std::vector<FakeCall> result;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(result),
                 [operation](const FakeCall& call) { return call.operation == operation; });
    return result;
}

std::size_t FakeGateway::count(FakeOperation operation) const {
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(),
                      [operation](const FakeCall& call) { return call.operation == operation; }));
}

// Looks the pair up without inserting it; a message not handed out gives 0.
int FakeGateway::times_yielded(std::int64_t chat_id, std::int64_t message_id) const {
    const auto it = yield_counts_.find({chat_id, message_id});
    return it == yield_counts_.end() ? 0 : it->second;
}

std::uint8_t FakeGateway::byte_at(std::int64_t offset, std::int64_t seed) {
    // Both inputs are reduced before the arithmetic, so large offsets cannot overflow. Offset 2
    // with seed 5 gives (262 + 5) % 251 = 16. As 251 is prime, the bytes within one period all
    // differ, so a piece written at a wrong offset shows unless it is off by a multiple of 251.
    const std::int64_t value = (offset % PATTERN_PERIOD * 131 + seed % PATTERN_PERIOD) % PATTERN_PERIOD;
    // C++ remainders keep the sign of the dividend: seed -3 at offset 0 gives -3, which becomes
    // 248.
    return static_cast<std::uint8_t>(value < 0 ? value + PATTERN_PERIOD : value);
}

void FakeGateway::write_content(const fs::path& path, std::int64_t size, std::int64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::int64_t piece = 1 << 20;
    // One buffer serves each piece by shifting its start: the second piece begins at position
    // 1048576, which is index 149 of the pattern.
    const std::vector<char> pattern = _pattern(seed, piece);
    for (std::int64_t pos = 0; pos < size;) {
        const std::int64_t n = std::min(piece, size - pos);
        out.write(pattern.data() + pos % PATTERN_PERIOD, static_cast<std::streamsize>(n));
        pos += n;
    }
    // Stream errors stay set, so one check after the loop also covers a failed open.
    if (!out) throw std::runtime_error("fake gateway: cannot write " + path.string());
}

bool FakeGateway::file_has_content(const fs::path& path, std::int64_t size, std::int64_t seed) {
    std::error_code ec;
    // The size is compared first, so a file with extra bytes after correct content fails. If the
    // size cannot be read, the cast value is -1, which matches no valid size.
    if (!fs::is_regular_file(path, ec) || static_cast<std::int64_t>(fs::file_size(path, ec)) != size)
        return false;
    std::ifstream in(path, std::ios::binary);
    const std::int64_t piece = 1 << 20;
    const std::vector<char> pattern = _pattern(seed, piece);
    std::vector<char> buffer(static_cast<std::size_t>(piece));
    for (std::int64_t pos = 0; pos < size;) {
        const std::int64_t n = std::min(piece, size - pos);
        in.read(buffer.data(), static_cast<std::streamsize>(n));
        // The file may have become shorter since its size was read.
        if (in.gcount() != n) return false;
        if (!std::equal(buffer.begin(), buffer.begin() + n, pattern.begin() + pos % PATTERN_PERIOD))
            return false;
        pos += n;
    }
    return true;
}

void FakeGateway::_require_connection() const {
    if (options_.require_connection && !connected_) throw RuntimeError(NOT_CONNECTED_MESSAGE);
}

// The first matching fault in the order of adding wins. Positive times count down, so times = 2
// fires twice; at 0 the fault stays in the list but is skipped, and a negative value does not run
// out. An unset chat or message id in the fault matches any call, while a set one does not match a
// call that passes none.
std::optional<FakeFault> FakeGateway::_take_fault(FakeOperation operation,
                                                  std::optional<std::int64_t> chat_id,
                                                  std::optional<std::int64_t> message_id) {
    for (auto& fault : faults_) {
        if (fault.operation != operation || fault.times == 0) continue;
        if (fault.chat_id && fault.chat_id != chat_id) continue;
        if (fault.message_id && fault.message_id != message_id) continue;
        if (fault.times > 0) --fault.times;
        return fault;
    }
    return std::nullopt;
}

// Throws at once and ignores the fault's after value, which only Sequence and _transfer take into
// account.
void FakeGateway::_raise_fault(FakeOperation operation, std::optional<std::int64_t> chat_id,
                               std::optional<std::int64_t> message_id) {
    if (auto fault = _take_fault(operation, chat_id, message_id)) std::rethrow_exception(fault->error);
}

// Fills in a missing album title from another message of the same chat and group. If messages 7, 8
// and 9 share a group and only 7 has a title, 9 is returned with the title of 7. The change is
// made on a copy, so the stored message keeps its empty title.
MessageInfo FakeGateway::_resolved(const MessageInfo& message) const {
    if ((message.collection_title && !message.collection_title->empty()) || !message.grouped_id)
        return message;
    const auto chat = chats_.find(message.chat_id);
    if (chat == chats_.end()) return message;
    for (const auto& [id, other] : chat->second.messages) {
        if (other.info.grouped_id == message.grouped_id && other.info.collection_title &&
            !other.info.collection_title->empty()) {
            MessageInfo resolved = message;
            resolved.collection_title = other.info.collection_title;
            return resolved;
        }
    }
    return message;
}

awaitable<void> FakeGateway::_poll_wait() {
    co_await sleep_for(options_.poll_interval);
}

QrLoginChallenge FakeGateway::_new_qr_token() {
    qr_pending_ = true;
    ++qr_serial_;
    // The serial makes each token different, so a refresh can be told from the token before. The
    // expiry time is only reported: wait_qr_login follows account_.qr and does not look at it.
    return {"tg://login?token=fake-" + std::to_string(qr_serial_), utc_now() + std::chrono::seconds(30)};
}

awaitable<void> FakeGateway::connect() {
    _record(FakeOperation::connect);
    co_await yield_to_loop();
    // The call is already recorded here, so failed attempts count too, and a fault leaves
    // connected_ as it was.
    _raise_fault(FakeOperation::connect, std::nullopt);
    connected_ = true;
}

awaitable<void> FakeGateway::disconnect() {
    _record(FakeOperation::disconnect);
    // The state is cleared before a fault can be raised, so a failing disconnect still ends the
    // connection and the pending login steps. The authorized flag is kept, as a saved session
    // would be.
    connected_ = false;
    password_due_ = false;
    qr_pending_ = false;
    code_sent_ = false;
    co_await yield_to_loop();
    _raise_fault(FakeOperation::disconnect, std::nullopt);
}

awaitable<bool> FakeGateway::is_authorized() {
    _record(FakeOperation::is_authorized);
    co_await yield_to_loop();
    _require_connection();
    _raise_fault(FakeOperation::is_authorized, std::nullopt);
    co_return account_.authorized;
}

awaitable<void> FakeGateway::send_login_code(std::string /*phone*/) {
    _record(FakeOperation::send_login_code);
    co_await yield_to_loop();
    _require_connection();
    _raise_fault(FakeOperation::send_login_code, std::nullopt);
    code_sent_ = true;
    // Starts the login afresh: a password step left from before is dropped, and complete_login
    // checks the code again.
    password_due_ = false;
}

// Can take two calls. With a correct code but no password for an account that has one, the first
// call throws and remembers that the password is due; the next call then skips the code check and
// needs only the password.
awaitable<void> FakeGateway::complete_login(std::string /*phone*/, std::string code,
                                            std::optional<std::string> password) {
    _record(FakeOperation::complete_login);
    co_await yield_to_loop();
    _require_connection();
    _raise_fault(FakeOperation::complete_login, std::nullopt);
    if (!password_due_) {
        if (code != account_.code) throw TransientTelegramError("PHONE_CODE_INVALID");
        if (account_.password && !password) {
            password_due_ = true;
            throw AuthenticationRequiredError(PASSWORD_NEEDED_MESSAGE);
        }
    } else if (!password || password->empty()) {
        throw AuthenticationRequiredError(PASSWORD_NEEDED_MESSAGE);
    }
    if (account_.password && password != account_.password) {
        // A wrong password leaves the password step open, so a retry need not repeat the code.
        // This line is also reached by a first call that brings code and password together.
        password_due_ = true;
        throw AuthenticationRequiredError(PASSWORD_INVALID_MESSAGE);
    }
    account_.authorized = true;
    password_due_ = false;
}

awaitable<QrLoginChallenge> FakeGateway::start_qr_login() {
    _record(FakeOperation::start_qr_login);
    co_await yield_to_loop();
    _require_connection();
    _raise_fault(FakeOperation::start_qr_login, std::nullopt);
    co_return _new_qr_token();
}

awaitable<QrLoginChallenge> FakeGateway::refresh_qr_login() {
    _record(FakeOperation::refresh_qr_login);
    co_await yield_to_loop();
    _require_connection();
    // Checked before the fault is taken, so a call without a started QR login does not use one up.
    if (!qr_pending_) throw ValidationError(QR_NOT_STARTED_MESSAGE);
    _raise_fault(FakeOperation::refresh_qr_login, std::nullopt);
    co_return _new_qr_token();
}

awaitable<void> FakeGateway::wait_qr_login() {
    _record(FakeOperation::wait_qr_login);
    co_await yield_to_loop();
    _require_connection();
    if (!qr_pending_) throw ValidationError(QR_NOT_STARTED_MESSAGE);
    _raise_fault(FakeOperation::wait_qr_login, std::nullopt);
    // An accepted or password-protected login consumes the pending QR state. An expired one keeps
    // it, so refresh_qr_login can follow without a new start.
    switch (account_.qr) {
        case FakeAccount::Qr::accept:
            qr_pending_ = false;
            account_.authorized = true;
            co_return;
        case FakeAccount::Qr::expire:
            throw QrLoginExpiredError("二维码已过期");
        case FakeAccount::Qr::password:
            qr_pending_ = false;
            password_due_ = true;
            throw AuthenticationRequiredError(PASSWORD_NEEDED_MESSAGE);
    }
}

// A missing or wrong password changes no state, so the caller can simply try again. For an account
// without a password, any text that is not empty is accepted.
awaitable<void> FakeGateway::complete_password(std::string password) {
    _record(FakeOperation::complete_password);
    co_await yield_to_loop();
    _require_connection();
    _raise_fault(FakeOperation::complete_password, std::nullopt);
    if (password.empty()) throw AuthenticationRequiredError(PASSWORD_NEEDED_MESSAGE);
    if (account_.password && password != *account_.password)
        throw AuthenticationRequiredError(PASSWORD_INVALID_MESSAGE);
    account_.authorized = true;
    password_due_ = false;
}

awaitable<void> FakeGateway::log_out() {
    _record(FakeOperation::log_out);
    co_await yield_to_loop();
    _require_connection();
    _raise_fault(FakeOperation::log_out, std::nullopt);
    // The connection stays up; only the account and the pending login steps are reset.
    account_.authorized = false;
    password_due_ = false;
    qr_pending_ = false;
}

awaitable<std::vector<GroupTarget>> FakeGateway::list_groups() {
    _record(FakeOperation::list_groups);
    co_await yield_to_loop();
    _require_connection();
    _raise_fault(FakeOperation::list_groups, std::nullopt);
    std::vector<GroupTarget> groups;
    for (const auto& [id, chat] : chats_) {
        if (!chat.is_private) groups.push_back({id, chat.title, false});
    }
    // Titles are compared without regard to ASCII case, and the stable sort keeps equal titles in
    // the order of chats_.
    std::stable_sort(groups.begin(), groups.end(), [](const GroupTarget& a, const GroupTarget& b) {
        return _lower_ascii(a.title) < _lower_ascii(b.title);
    });
    co_return groups;
}

awaitable<std::vector<VideoSearchResult>> FakeGateway::search_videos(std::int64_t chat_id,
                                                                     std::string keyword,
                                                                     std::optional<Instant> start,
                                                                     std::optional<Instant> end,
                                                                     std::int64_t result_limit) {
    _record(FakeOperation::search_videos, chat_id);
    co_await yield_to_loop();
    _require_connection();
    _raise_fault(FakeOperation::search_videos, chat_id);
    const auto chat = chats_.find(chat_id);
    if (chat == chats_.end()) _chat_not_found();
    std::vector<VideoSearchResult> results;
    // A blank keyword means no caption filter; otherwise the caption must contain the keyword with
    // the same case.
    const bool any = is_blank(keyword);
    // Goes from the highest id down, so a limit keeps the newest matches: limit 2 over ids 3, 5, 9
    // gives 9 and 5.
    for (auto it = chat->second.messages.rbegin(); it != chat->second.messages.rend(); ++it) {
        if (static_cast<std::int64_t>(results.size()) >= result_limit) break;
        const FakeMessage& message = it->second;
        if (!is_downloadable_video(message.info)) continue;
        if (start && message.info.date < *start) continue;
        // The start is inclusive and the end exclusive, so adjoining time ranges do not return a
        // message twice.
        if (end && message.info.date >= *end) continue;
        if (!any && message.caption.find(keyword) == std::string::npos) continue;
        results.push_back({_resolved(message.info), message.duration_seconds, message.caption});
    }
    co_return results;
}

void FakeGateway::set_new_message_handler(MessageHandler handler) {
    handler_ = std::move(handler);
}

awaitable<std::int64_t> FakeGateway::latest_message_id(std::int64_t chat_id) {
    _record(FakeOperation::latest_message_id, chat_id);
    co_await yield_to_loop();
    _require_connection();
    _raise_fault(FakeOperation::latest_message_id, chat_id);
    const auto chat = chats_.find(chat_id);
    if (chat == chats_.end()) _chat_not_found();
    // An empty chat gives 0, which iter_newer_messages can take as the position before the first
    // message.
    co_return chat->second.messages.empty() ? 0 : chat->second.messages.rbegin()->first;
}

// The call is recorded and its fault taken here, when the sequence is made, so a fault is used up
// even if next() is not called. The connection is checked later, on each step.
std::unique_ptr<MessageSequence> FakeGateway::iter_newer_messages(std::int64_t chat_id, std::int64_t min_id) {
    _record(FakeOperation::newer_messages, chat_id, std::nullopt, min_id);
    return std::make_unique<Sequence>(*this, chat_id, true, min_id,
                                      _take_fault(FakeOperation::newer_messages, chat_id, std::nullopt));
}

std::unique_ptr<MessageSequence> FakeGateway::iter_older_messages(std::int64_t chat_id,
                                                                  std::optional<std::int64_t> offset_id) {
    _record(FakeOperation::older_messages, chat_id, std::nullopt, offset_id);
    return std::make_unique<Sequence>(*this, chat_id, false, offset_id,
                                      _take_fault(FakeOperation::older_messages, chat_id, std::nullopt));
}

// Works without a connection, unlike the other lookups: it answers from the world alone.
awaitable<MessageInfo> FakeGateway::resolve_collection(MessageInfo message) {
    _record(FakeOperation::resolve_collection, message.chat_id, message.message_id);
    co_await yield_to_loop();
    _raise_fault(FakeOperation::resolve_collection, message.chat_id, message.message_id);
    co_return _resolved(message);
}

// Destination and callback are taken by value and live in this coroutine's frame, so the
// references passed to _transfer stay valid while it is suspended.
awaitable<fs::path> FakeGateway::download_message(std::int64_t chat_id, std::int64_t message_id,
                                                  fs::path destination, std::int64_t offset,
                                                  DownloadProgressCallback progress) {
    _record(FakeOperation::download, chat_id, message_id, offset, destination);
    co_await _transfer(chat_id, message_id, destination, offset, progress);
    co_return destination;
}

// GCC 12 pairs Asio's aligned frame allocation with its matching delete across inlining and warns wrongly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> FakeGateway::_transfer(std::int64_t chat_id, std::int64_t message_id,
                                       const fs::path& destination, std::int64_t offset,
                                       const DownloadProgressCallback& progress) {
    // Counts the transfer until the coroutine ends, including the time it spends waiting for a
    // limit to loosen.
    _ActiveCount active(active_downloads_);
    try {
        co_await yield_to_loop();
        _require_connection();
        std::optional<FakeFault> fault = _take_fault(FakeOperation::download, chat_id, message_id);
        // Fires before the destination is opened, so an existing partial file is left as it was.
        if (fault && fault->after <= 0) std::rethrow_exception(fault->error);
        const auto chat = chats_.find(chat_id);
        if (chat == chats_.end()) _chat_not_found();
        const auto found = chat->second.messages.find(message_id);
        if (found == chat->second.messages.end()) throw PermanentMessageError("消息不存在或已被删除");
        const FakeMessage message = found->second;  // a copy: the world may change during the transfer
        if (!message.has_media) throw PermanentMessageError("消息没有可下载的媒体");

        if (offset > 0) {
            std::error_code ec;
            const auto existing = fs::file_size(destination, ec);
            // Resuming must continue a file cut exactly at the offset; anything else is a caller bug.
            if (ec || static_cast<std::int64_t>(existing) != offset) {
                throw std::logic_error("fake gateway: resume offset " + std::to_string(offset) +
                                       " does not match the file " + destination.string());
            }
        }
        // Written as the adapter writes: unbuffered, forced to disk every flush_bytes and at the end.
        const auto out =
            platform::OutputFile::open(destination, offset > 0 ? platform::OutputFile::Mode::APPEND
                                                               : platform::OutputFile::Mode::TRUNCATE);

        // At least one byte, since a chunk of zero would keep the loop from advancing.
        std::int64_t chunk = std::max<std::int64_t>(1, transfer_.chunk_size);
        std::vector<char> pattern = _pattern(message.seed, chunk);
        // The fault's after value counts bytes of this attempt, not file positions: resumed at
        // 1000 with after = 500, the fault fires at 1500.
        const std::optional<std::int64_t> fault_at =
            fault ? std::optional<std::int64_t>(offset + fault->after) : std::nullopt;
        const MonotonicTime started = options_.clock();
        std::int64_t pos = offset;
        std::int64_t flushed = pos;
        // The limits in transfer_ are read again on each pass, so a test can slow, halt or release
        // a transfer that is already running.
        while (pos < message.content_size) {
            if (fault_at && pos >= *fault_at) std::rethrow_exception(fault->error);
            // A larger chunk needs a longer pattern, so both change together.
            if (transfer_.chunk_size != chunk) {
                chunk = std::max<std::int64_t>(1, transfer_.chunk_size);
                pattern = _pattern(message.seed, chunk);
            }
            // The smallest limit decides how far this pass may write. stall_after_bytes is a
            // position in the file, while the budget counts from pos. At pos 1000 with a stall at
            // 1200, a fault at 1500 and a budget of 100, allowed is 1100.
            std::int64_t allowed = message.content_size;
            if (transfer_.stall_after_bytes) allowed = std::min(allowed, *transfer_.stall_after_bytes);
            if (fault_at) allowed = std::min(allowed, *fault_at);
            if (transfer_.byte_budget) allowed = std::min(allowed, pos + *transfer_.byte_budget);
            if (transfer_.bytes_per_second) {
                // Measured over the whole attempt, so time spent waiting earns bytes too: resumed
                // at 1000 with 200 bytes per second, 1.5 seconds allow writing up to 1300.
                const double due = *transfer_.bytes_per_second * seconds_between(started, options_.clock());
                allowed = std::min(allowed, offset + static_cast<std::int64_t>(std::floor(due)));
            }
            // Can also be below pos, for example when resuming past the stall position. The
            // transfer then polls until a limit loosens or it is cancelled.
            if (allowed <= pos) {
                if (transfer_.report_while_waiting && progress) progress(pos, message.info.size);
                co_await _poll_wait();
                continue;
            }
            // Never goes past allowed, so pos lands exactly on a fault or stall position even when
            // that is not a multiple of the chunk.
            const std::int64_t n = std::min(chunk, allowed - pos);
            out->write(
                std::as_bytes(std::span(pattern.data() + pos % PATTERN_PERIOD, static_cast<std::size_t>(n))));
            // The budget is shared by all transfers. Nothing suspends between reading it and this
            // subtraction, so two transfers on one loop cannot spend the same bytes.
            if (transfer_.byte_budget) *transfer_.byte_budget -= n;
            pos += n;
            if (pos - flushed >= transfer_.flush_bytes) {
                if (transfer_.sync_to_disk) out->sync();
                flushed = pos;
            }
            if (progress) progress(pos, message.info.size);
            if (download_observer_) download_observer_(chat_id, message_id, pos);
            // Lets other coroutines run between chunks, which is also where a test can change the
            // limits or cancel.
            co_await yield_to_loop();
        }
        // Also reached when after equals the remaining size, because the loop ends before its own
        // check sees that position.
        if (fault) std::rethrow_exception(fault->error);  // set past the end: fires once all is written
        if (transfer_.sync_to_disk) out->sync();
    } catch (const boost::system::system_error& error) {
        // Only cancellation is counted; each system error is passed on unchanged.
        if (error.code() == boost::asio::error::operation_aborted) ++cancelled_downloads_;
        throw;
    }
}
#pragma GCC diagnostic pop

}  // namespace corvane::fakes
