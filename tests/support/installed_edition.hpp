// A throwaway installed-edition layout of the real program: the built executable, the supervisor script
// and the fake TDLib under the name the program loads, plus helpers to drive the fake's world and inbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/models.hpp"
#include "corvane/paths.hpp"
#include "corvane/platform/platform.hpp"
#include "support/temp_folder.hpp"

namespace corvane::testing {

inline constexpr std::int64_t FAKE_CHAT = -1001234567890;
inline constexpr const char* FAKE_CHAT_TITLE = "纪录片频道";

// A video message of the fake world; its content seed is `id` mod 251.
[[nodiscard]] nlohmann::json fake_video(std::int64_t id, const std::string& date, const std::string& text,
                                        const std::string& name, std::int64_t size);

// The fake TDLib's generated content: byte i of seed s is (i * 131 + s) mod 251.
[[nodiscard]] bool has_generated_content(const std::filesystem::path& path, std::int64_t size,
                                         std::int64_t seed);

// Polls `condition` every 10 ms of real time; false when `limit` passed first.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

class InstalledEdition {
public:
    // Copies the program, scripts/run-supervisor.sh and the fake TDLib; one watched channel, logged in.
    InstalledEdition();
    // Kills (SIGKILL) every started process that still runs.
    ~InstalledEdition();
    InstalledEdition(const InstalledEdition&) = delete;
    InstalledEdition& operator=(const InstalledEdition&) = delete;

    [[nodiscard]] const ProjectPaths& paths() const { return paths_; }

    // config.toml (poll 1 s, no idle-sleep guard) and valid credentials.
    void save_setup(std::vector<GroupTarget> groups = {GroupTarget{FAKE_CHAT, FAKE_CHAT_TITLE, true}});
    void save_config(std::vector<GroupTarget> groups);

    // The fake's world, read when a service connects: publish_world() before starting.
    nlohmann::json& world() { return world_; }
    nlohmann::json& messages() { return world_["chats"][0]["messages"]; }
    void throttle(std::optional<double> bytes_per_second);
    void publish_world();
    // A message posted to the watched channel while the service runs.
    void post(nlohmann::json message);

    platform::Process& start_service();
    // The exit code, or nullopt when it still runs after `limit`.
    static std::optional<int> wait_exit(platform::Process& process, std::chrono::milliseconds limit);

    // The heartbeat object; empty while missing or unreadable.
    [[nodiscard]] nlohmann::json heartbeat() const;
    [[nodiscard]] std::string status() const;

    // {downloads}/{title}_{chat id}/{folder}/{file} of the watched channel.
    [[nodiscard]] std::filesystem::path video_path(const std::string& folder, const std::string& file) const;
    [[nodiscard]] std::filesystem::path part_path(std::int64_t message_id) const;

    // Offsets of the downloadFile requests the fake received, in order.
    [[nodiscard]] std::vector<std::int64_t> download_offsets() const;
    // The first column of every row of `sql`, read with a connection of our own.
    [[nodiscard]] std::vector<std::string> query(const std::string& sql) const;

private:
    TempFolder temp_;
    ProjectPaths paths_;
    nlohmann::json world_;
    std::vector<std::unique_ptr<platform::Process>> processes_;
};

[[nodiscard]] std::int64_t size_or_minus_one(const std::filesystem::path& path);

}  // namespace corvane::testing
