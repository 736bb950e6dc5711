// Every runtime path under the project root, built once per process.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

namespace fs = std::filesystem;

// Paths to and from UTF-8 text, the encoding of every text the program shows or stores.
[[nodiscard]] fs::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const fs::path& path);

// Absolute, symbolic links resolved (also links whose target does not exist); the path need not exist.
// No trailing separator.
[[nodiscard]] fs::path resolve_path(const fs::path& path);

// True when `path` equals `root` or lies below it, by whole components (letter case ignored on Windows).
// Both must already be resolved.
[[nodiscard]] bool path_is_within(const fs::path& root, const fs::path& path);

struct ProjectPaths {
    fs::path root;
    fs::path runtime;
    fs::path cache;
    fs::path temp;
    fs::path logs;
    fs::path downloads;
    fs::path config;
    fs::path credentials;
    fs::path session;
    fs::path database;
    fs::path heartbeat;
    fs::path stop_flag;
    fs::path gui_lock;
    fs::path gui_activation;

    bool operator==(const ProjectPaths&) const = default;

    // Resolves `root` and derives every field; creates nothing.
    [[nodiscard]] static ProjectPaths from_root(const fs::path& root);

    [[nodiscard]] fs::path update_request() const { return runtime / "update-request.json"; }
    [[nodiscard]] fs::path update_result() const { return runtime / "update-result.json"; }
    [[nodiscard]] fs::path update_log() const { return logs / "update.log"; }
    [[nodiscard]] fs::path search_endpoint() const { return runtime / "search-endpoint.json"; }
    [[nodiscard]] fs::path telegram_client_lock() const { return runtime / "telegram-client.lock"; }
    [[nodiscard]] fs::path downloader_lock() const { return runtime / "downloader.lock"; }
    [[nodiscard]] fs::path supervisor_pid() const { return runtime / "supervisor.pid"; }
    [[nodiscard]] fs::path installer_update_lock() const { return runtime / "installer-update.lock"; }
    [[nodiscard]] std::array<fs::path, 5> writable_directories() const {
        return {runtime, cache, temp, logs, downloads};
    }

    // The resolved path when it lies within `root`; else ValidationError "路径位于项目目录之外: {path}".
    [[nodiscard]] fs::path assert_within_root(const fs::path& path) const;

    // Creates each writable directory (checked with assert_within_root first), in order.
    void ensure_directories() const;
};

}  // namespace corvane
