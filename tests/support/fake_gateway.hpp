// An in-process TelegramGateway for engine tests: a scripted world of chats and messages, generated file
// content, injected failures, throttled or stalled transfers and a record of every call.
//
// Use it from one event loop, like the real gateway. Typical set-up:
//
//     fakes::FakeGateway gateway;                       // steady clock; pass Options for a test clock
//     gateway.add_chat(-1001, "纪录片频道");
//     gateway.add_video(-1001, 41, 3'000'000);           // size known to Telegram and delivered, seed 41
//     gateway.add_fault(fakes::FakeFault::on(fakes::FakeOperation::download, TransientTelegramError("x"))
//                           .in_chat(-1001).repeat(2));
//     gateway.transfer().stall_after_bytes = 600'000;   // downloads deliver nothing past this file position
//
// File content follows the fake TDLib's rule: the byte at offset i of a file with seed s is (i*131+s) mod
// 251, so a test checks a downloaded file with `file_has_content` without storing it.
//
// Waiting inside the fake (throttles, stalls, an exhausted byte budget) polls its clock every `poll_interval`
// of real time, so a test that advances a manual clock from another task drives them in milliseconds.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/gateway/contract.hpp"

namespace corvane::fakes {

enum class FakeOperation {
    connect,
    disconnect,
    is_authorized,
    send_login_code,
    complete_login,
    start_qr_login,
    refresh_qr_login,
    wait_qr_login,
    complete_password,
    log_out,
    list_groups,
    search_videos,
    latest_message_id,
    newer_messages,
    older_messages,
    download,
    resolve_collection,
};

[[nodiscard]] std::string_view to_text(FakeOperation operation);

// One call the gateway received, in order.
struct FakeCall {
    FakeOperation operation{};
    std::optional<std::int64_t> chat_id;
    std::optional<std::int64_t> message_id;
    // newer_messages: min_id; older_messages: offset_id (absent from the newest); download: offset.
    std::optional<std::int64_t> argument;
    std::optional<std::filesystem::path> destination;  // download only
};

// An injected failure: the first matching fault with times left fires and uses up one time.
struct FakeFault {
    FakeOperation operation{};
    std::optional<std::int64_t> chat_id;     // absent: any chat
    std::optional<std::int64_t> message_id;  // absent: any message (download, resolve_collection)
    std::exception_ptr error;
    int times = 1;  // negative: every time
    // Sequences: messages yielded before the failure. Downloads: bytes written in this transfer first.
    std::int64_t after = 0;

    // Builders: FakeFault::on(FakeOperation::download,
    // error).in_chat(c).for_message(m).repeat(-1).after_items(n)
    [[nodiscard]] static FakeFault on(FakeOperation operation, std::exception_ptr error) {
        FakeFault fault;
        fault.operation = operation;
        fault.error = std::move(error);
        return fault;
    }
    template <class Error>
    [[nodiscard]] static FakeFault on(FakeOperation operation, Error error) {
        return on(operation, std::make_exception_ptr(std::move(error)));
    }
    FakeFault& in_chat(std::int64_t id) {
        chat_id = id;
        return *this;
    }
    FakeFault& for_message(std::int64_t id) {
        message_id = id;
        return *this;
    }
    FakeFault& repeat(int count) {
        times = count;
        return *this;
    }
    FakeFault& after_items(std::int64_t count) {
        after = count;
        return *this;
    }
};

// How downloads deliver bytes; may be changed while a download runs (it is read before every piece).
struct FakeTransfer {
    // Bytes per second on the gateway's clock; absent: as fast as possible.
    std::optional<double> bytes_per_second;
    // No byte past this file position is delivered, without failing (a stall).
    std::optional<std::int64_t> stall_after_bytes;
    // Total bytes all downloads may still deliver (explicit steps); absent: unlimited. Use `grant_bytes`.
    std::optional<std::int64_t> byte_budget;
    // While waiting for bytes, report the unchanged position every poll, as a client library may do.
    bool report_while_waiting = false;
    std::int64_t chunk_size = DOWNLOAD_CHUNK_SIZE;
    // The destination is written unbuffered and forced to disk after every this many bytes and at the end,
    // as the TDLib adapter does; `sync_to_disk` false skips the forcing.
    std::int64_t flush_bytes = SYNC_BYTES;
    bool sync_to_disk = true;
};

struct FakeMessage {
    MessageInfo info;               // what Telegram reports; info.size is the metadata size
    std::int64_t content_size = 0;  // bytes a download really delivers
    std::int64_t seed = 0;
    bool has_media = true;
    std::string caption;
    std::optional<std::int64_t> duration_seconds;
};

struct FakeChat {
    std::int64_t chat_id = 0;
    std::string title;
    bool is_private = false;                       // left out of list_groups
    std::map<std::int64_t, FakeMessage> messages;  // by message id
};

struct FakeAccount {
    bool authorized = true;
    std::string code = "12345";
    std::optional<std::string> password;  // the two-step password, absent when the account has none
    enum class Qr { accept, expire, password } qr = Qr::accept;
};

class FakeGateway : public TelegramGateway {
public:
    struct Options {
        MonotonicClock clock;  // default: the steady clock
        std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(1);
        // When set, operations other than connect/disconnect fail "Telegram 客户端尚未连接" before connect.
        bool require_connection = false;
        bool offers_resolve_collection = true;
    };

    FakeGateway();
    explicit FakeGateway(Options options);

    // ---- the world
    FakeChat& add_chat(std::int64_t chat_id, std::string title);
    [[nodiscard]] FakeChat& chat(std::int64_t chat_id);
    // Adds (or replaces) a message in its chat's history; the chat must exist.
    const MessageInfo& add_message(FakeMessage message);
    // A downloadable MP4 video; `size` is both the metadata and the content size (content 0 when absent).
    const MessageInfo& add_video(std::int64_t chat_id, std::int64_t message_id,
                                 std::optional<std::int64_t> size, std::int64_t seed = -1);
    void remove_message(std::int64_t chat_id, std::int64_t message_id);
    // A downloadable video record (not added to any chat); the seed of add_video defaults to the message id.
    [[nodiscard]] static MessageInfo video_info(std::int64_t chat_id, std::int64_t message_id,
                                                std::optional<std::int64_t> size);
    FakeAccount& account() { return account_; }

    // ---- behaviour
    void add_fault(FakeFault fault);
    void clear_faults() { faults_.clear(); }
    FakeTransfer& transfer() { return transfer_; }
    void grant_bytes(std::int64_t bytes);
    // Called after every piece a download writes, with the file position reached.
    void set_download_observer(
        std::function<void(std::int64_t chat_id, std::int64_t message_id, std::int64_t position)> observer);

    // ---- live messages
    // Adds the message to its chat's history (when the chat exists) and awaits the registered handler.
    awaitable<void> push_live(FakeMessage message);
    awaitable<void> push_live_video(std::int64_t chat_id, std::int64_t message_id, std::int64_t size);
    [[nodiscard]] bool has_handler() const { return static_cast<bool>(handler_); }

    // ---- records
    [[nodiscard]] const std::vector<FakeCall>& calls() const { return calls_; }
    [[nodiscard]] std::vector<FakeCall> calls_of(FakeOperation operation) const;
    [[nodiscard]] std::size_t count(FakeOperation operation) const;
    // How often a message has been yielded by the two message sequences.
    [[nodiscard]] int times_yielded(std::int64_t chat_id, std::int64_t message_id) const;
    // Message ids in the order the sequences yielded them, across all sequences.
    [[nodiscard]] const std::vector<std::pair<std::int64_t, std::int64_t>>& yielded() const {
        return yielded_;
    }
    [[nodiscard]] int active_downloads() const { return active_downloads_; }
    // Downloads that ended by cancellation.
    [[nodiscard]] int cancelled_downloads() const { return cancelled_downloads_; }
    [[nodiscard]] bool connected() const { return connected_; }

    // ---- generated content
    [[nodiscard]] static std::uint8_t byte_at(std::int64_t offset, std::int64_t seed);
    // Writes `size` bytes of seed `seed` into a new file (a partial file made by an earlier attempt).
    static void write_content(const std::filesystem::path& path, std::int64_t size, std::int64_t seed);
    [[nodiscard]] static bool file_has_content(const std::filesystem::path& path, std::int64_t size,
                                               std::int64_t seed);

    // ---- TelegramGateway
    awaitable<void> connect() override;
    awaitable<void> disconnect() override;
    awaitable<bool> is_authorized() override;
    awaitable<void> send_login_code(std::string phone) override;
    awaitable<void> complete_login(std::string phone, std::string code,
                                   std::optional<std::string> password) override;
    awaitable<QrLoginChallenge> start_qr_login() override;
    awaitable<QrLoginChallenge> refresh_qr_login() override;
    awaitable<void> wait_qr_login() override;
    awaitable<void> complete_password(std::string password) override;
    awaitable<void> log_out() override;
    awaitable<std::vector<GroupTarget>> list_groups() override;
    // A plain case-sensitive substring match of the caption, not Telegram's search.
    awaitable<std::vector<VideoSearchResult>> search_videos(std::int64_t chat_id, std::string keyword,
                                                            std::optional<Instant> start,
                                                            std::optional<Instant> end,
                                                            std::int64_t result_limit) override;
    void set_new_message_handler(MessageHandler handler) override;
    awaitable<std::int64_t> latest_message_id(std::int64_t chat_id) override;
    std::unique_ptr<MessageSequence> iter_newer_messages(std::int64_t chat_id, std::int64_t min_id) override;
    std::unique_ptr<MessageSequence> iter_older_messages(std::int64_t chat_id,
                                                         std::optional<std::int64_t> offset_id) override;
    awaitable<std::filesystem::path> download_message(std::int64_t chat_id, std::int64_t message_id,
                                                      std::filesystem::path destination, std::int64_t offset,
                                                      DownloadProgressCallback progress) override;
    [[nodiscard]] bool offers_resolve_collection() const override {
        return options_.offers_resolve_collection;
    }
    awaitable<MessageInfo> resolve_collection(MessageInfo message) override;

    class Sequence;

private:
    void _record(FakeOperation operation, std::optional<std::int64_t> chat_id = std::nullopt,
                 std::optional<std::int64_t> message_id = std::nullopt,
                 std::optional<std::int64_t> argument = std::nullopt,
                 std::optional<std::filesystem::path> destination = std::nullopt) {
        calls_.push_back(FakeCall{operation, chat_id, message_id, argument, std::move(destination)});
    }
    void _require_connection() const;
    // The matching fault with times left, used up by one; nullopt when none matches.
    std::optional<FakeFault> _take_fault(FakeOperation operation, std::optional<std::int64_t> chat_id,
                                         std::optional<std::int64_t> message_id);
    void _raise_fault(FakeOperation operation, std::optional<std::int64_t> chat_id,
                      std::optional<std::int64_t> message_id = std::nullopt);
    MessageInfo _resolved(const MessageInfo& message) const;
    awaitable<void> _poll_wait();
    awaitable<void> _transfer(std::int64_t chat_id, std::int64_t message_id,
                              const std::filesystem::path& destination, std::int64_t offset,
                              const DownloadProgressCallback& progress);
    QrLoginChallenge _new_qr_token();

    Options options_;
    std::map<std::int64_t, FakeChat> chats_;
    FakeAccount account_;
    std::vector<FakeFault> faults_;
    FakeTransfer transfer_;
    std::function<void(std::int64_t, std::int64_t, std::int64_t)> download_observer_;
    MessageHandler handler_;
    std::vector<FakeCall> calls_;
    std::map<std::pair<std::int64_t, std::int64_t>, int> yield_counts_;
    std::vector<std::pair<std::int64_t, std::int64_t>> yielded_;
    int active_downloads_ = 0;
    int cancelled_downloads_ = 0;
    bool connected_ = false;
    bool password_due_ = false;
    bool code_sent_ = false;
    int qr_serial_ = 0;
    bool qr_pending_ = false;
};

}  // namespace corvane::fakes
