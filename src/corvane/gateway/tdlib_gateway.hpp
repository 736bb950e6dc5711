// TelegramClientGateway: the TelegramGateway contract fulfilled by TDLib's JSON client, loaded at run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "corvane/clock.hpp"
#include "corvane/gateway/contract.hpp"

namespace corvane {

namespace platform {
class OutputFile;
}

class AsyncEvent;
class SingleInstance;
class TdClient;
class TdRuntime;

struct TelegramClientOptions {
    // The TDLib JSON library to load; empty: beside the executable first, then where the setup script
    // installs it under the project root.
    std::filesystem::path library;
    // Flood waits of up to this many seconds are waited out and the request repeated.
    std::int64_t flood_sleep_threshold = 60;
    // How a flood wait is waited out; empty: a timer on the gateway's event loop.
    std::function<awaitable<void>(std::chrono::seconds)> sleep;
    // The flush rule's clock; empty: the steady clock.
    MonotonicClock monotonic_clock;
    // The clock of QR expiries; empty: the system clock.
    std::function<Instant()> utc_clock;
    // How long Telegram keeps a QR login token; TDLib renews the link by itself when it runs out.
    std::chrono::seconds qr_token_lifetime{30};
};

class TelegramClientGateway final : public TelegramGateway {
public:
    // Creates the project's writable folders and checks the API credentials; no network activity.
    TelegramClientGateway(const ProjectPaths& paths, const Credentials& credentials,
                          TelegramClientOptions options = {});
    ~TelegramClientGateway() override;
    TelegramClientGateway(const TelegramClientGateway&) = delete;
    TelegramClientGateway& operator=(const TelegramClientGateway&) = delete;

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
    [[nodiscard]] bool offers_resolve_collection() const override { return true; }
    awaitable<MessageInfo> resolve_collection(MessageInfo message) override;

    // TDLib's database directory (the session store) and the files directory inside it.
    [[nodiscard]] std::filesystem::path session_directory() const;
    [[nodiscard]] std::filesystem::path files_directory() const;

    // Used by the message sequences; public so that they need no friendship.
    awaitable<nlohmann::json> _call(nlohmann::json request);
    awaitable<void> _ensure_chat(std::int64_t chat_id);
    void _require_client() const;

private:
    struct QrLogin {
        std::uint64_t link_version = 0;  // the link last handed out
    };

    awaitable<void> _start_client();
    awaitable<void> _close_client(std::shared_ptr<TdClient> client);
    // Closes the client, frees the session and forgets any login; returns how the close went.
    awaitable<std::exception_ptr> _release_client();
    void _release_session_guard();
    void _on_update(const nlohmann::json& update);
    awaitable<void> _wait_auth_event();
    [[nodiscard]] std::string _auth_state() const;
    [[nodiscard]] QrLoginChallenge _qr_challenge();
    awaitable<void> _sleep(std::chrono::seconds duration);
    awaitable<void> _load_all_chats();
    awaitable<void> _transfer(std::int64_t file_id, platform::OutputFile& destination, std::int64_t offset,
                              std::optional<std::int64_t> total, const DownloadProgressCallback& progress);
    awaitable<void> _copy_range(std::int64_t file_id, std::int64_t from, std::int64_t count,
                                std::vector<std::byte>& buffer);
    [[nodiscard]] Instant _utc_now() const;
    [[nodiscard]] MonotonicTime _monotonic_now() const;

    ProjectPaths paths_;
    Credentials credentials_;
    TelegramClientOptions options_;

    std::shared_ptr<TdRuntime> runtime_;
    std::shared_ptr<TdClient> client_;
    std::unique_ptr<SingleInstance> session_guard_;
    std::optional<boost::asio::any_io_executor> executor_;
    std::shared_ptr<AsyncEvent> auth_event_;
    std::shared_ptr<AsyncEvent> file_event_;
    MessageHandler event_callback_;
    bool password_required_ = false;
    std::optional<QrLogin> qr_login_;

    // What TDLib last told about the current client.
    nlohmann::json auth_state_;
    std::set<int> closed_clients_;
    std::string current_link_;
    Instant current_link_expires_{};
    std::uint64_t link_version_ = 0;
    std::set<std::int64_t> known_chats_;
    std::map<std::int64_t, nlohmann::json> watched_files_;  // files being downloaded, as last reported
    std::uint64_t file_updates_ = 0;
};

// The program's gateway factory: a new, unconnected TelegramClientGateway.
[[nodiscard]] GatewayFactory telegram_client_factory(TelegramClientOptions options = {});

}  // namespace corvane
