// TelegramGateway: everything the program asks of Telegram, as coroutines on one event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/instant.hpp"
#include "corvane/models.hpp"
#include "corvane/paths.hpp"

namespace corvane {

using boost::asio::awaitable;

// Size of every download request and chunk; resume offsets are multiples of it.
inline constexpr std::int64_t DOWNLOAD_CHUNK_SIZE = 524288;
inline constexpr std::int64_t SYNC_BYTES = 8388608;
inline constexpr double SYNC_SECONDS = 5.0;
inline constexpr double COLLECTION_LOOKUP_TIMEOUT = 10.0;

struct QrLoginChallenge {
    std::string url;
    Instant expires_at{};

    bool operator==(const QrLoginChallenge&) const = default;
};

// An async sequence of messages. The consumer may stop at any point by destroying it.
class MessageSequence {
public:
    virtual ~MessageSequence() = default;
    // The next message, or nullopt once the sequence has ended by itself.
    virtual awaitable<std::optional<MessageInfo>> next() = 0;
};

using MessageHandler = std::function<awaitable<void>(MessageInfo)>;
// Bytes now in the file (resume offset included) and the total size when known; called between chunks.
using DownloadProgressCallback = std::function<void(std::int64_t, std::optional<std::int64_t>)>;

class TelegramGateway {
public:
    virtual ~TelegramGateway() = default;

    virtual awaitable<void> connect() = 0;
    virtual awaitable<void> disconnect() = 0;
    virtual awaitable<bool> is_authorized() = 0;
    virtual awaitable<void> send_login_code(std::string phone) = 0;
    virtual awaitable<void> complete_login(std::string phone, std::string code,
                                           std::optional<std::string> password) = 0;
    virtual awaitable<QrLoginChallenge> start_qr_login() = 0;
    virtual awaitable<QrLoginChallenge> refresh_qr_login() = 0;
    virtual awaitable<void> wait_qr_login() = 0;
    virtual awaitable<void> complete_password(std::string password) = 0;
    virtual awaitable<void> log_out() = 0;
    virtual awaitable<std::vector<GroupTarget>> list_groups() = 0;
    // Instants are UTC; start ≤ date < end; newest first; at most `result_limit` hits.
    virtual awaitable<std::vector<VideoSearchResult>> search_videos(std::int64_t chat_id, std::string keyword,
                                                                    std::optional<Instant> start,
                                                                    std::optional<Instant> end,
                                                                    std::int64_t result_limit) = 0;
    virtual void set_new_message_handler(MessageHandler handler) = 0;
    virtual awaitable<std::int64_t> latest_message_id(std::int64_t chat_id) = 0;
    // Messages with id > min_id, oldest first.
    virtual std::unique_ptr<MessageSequence> iter_newer_messages(std::int64_t chat_id, std::int64_t min_id) = 0;
    // Messages with id < offset_id (from the newest when absent or 0), newest first.
    virtual std::unique_ptr<MessageSequence> iter_older_messages(std::int64_t chat_id,
                                                                 std::optional<std::int64_t> offset_id) = 0;
    // Writes the media from byte `offset` into `destination` (appending when offset > 0); returns the path.
    virtual awaitable<std::filesystem::path> download_message(std::int64_t chat_id, std::int64_t message_id,
                                                              std::filesystem::path destination,
                                                              std::int64_t offset,
                                                              DownloadProgressCallback progress) = 0;

    // The optional album-title lookup; a gateway without it returns the message unchanged.
    [[nodiscard]] virtual bool offers_resolve_collection() const { return false; }
    virtual awaitable<MessageInfo> resolve_collection(MessageInfo message) { co_return message; }
};

// (ProjectPaths, Credentials) → a new, unconnected gateway.
using GatewayFactory =
    std::function<std::unique_ptr<TelegramGateway>(const ProjectPaths&, const Credentials&)>;

}  // namespace corvane
