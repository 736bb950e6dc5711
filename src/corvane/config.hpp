// config.toml and .runtime/credentials.toml: validated reading, fixed-layout atomic writing, change watching.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/models.hpp"
#include "corvane/paths.hpp"

namespace corvane {

class ConfigReloader;

class ConfigStore {
public:
    explicit ConfigStore(ProjectPaths paths) : paths_(std::move(paths)) {}

    [[nodiscard]] const ProjectPaths& paths() const { return paths_; }

    // Reads and validates config.toml. A missing file is std::filesystem::filesystem_error (no defaults);
    // broken rules are ValidationError, KeyError or TypeError with the user-facing message.
    [[nodiscard]] AppConfig load_config() const;
    // The same validation applied to text already read.
    [[nodiscard]] AppConfig parse_config(std::string_view text) const;
    // Writes config.toml in the fixed layout, atomically; validates nothing.
    void save_config(const AppConfig& config) const;

    // Reads credentials.toml; the result has passed validate_api().
    [[nodiscard]] Credentials load_credentials() const;
    // validate_api() first (nothing written when it fails), then an atomic, owner-only write.
    void save_credentials(const Credentials& credentials) const;

    [[nodiscard]] ConfigReloader reloader() const;

private:
    ProjectPaths paths_;
};

// Notices changes of config.toml by comparing its raw bytes with those seen at the last look.
class ConfigReloader {
public:
    explicit ConfigReloader(ConfigStore store) : store_(std::move(store)) {}

    // The new configuration when the file's bytes changed and load; absent when unchanged; the last valid
    // configuration (possibly absent) when reading or loading failed, with last_error() set.
    [[nodiscard]] std::optional<AppConfig> load_if_changed();

    [[nodiscard]] const std::optional<std::string>& last_error() const { return last_error_; }

private:
    ConfigStore store_;
    std::optional<std::string> observed_content_;
    bool initialized_ = false;
    std::optional<AppConfig> last_valid_;
    std::optional<std::string> last_error_;
};

// A TOML basic string: JSON string escapes, non-ASCII characters kept as they are.
[[nodiscard]] std::string quote_toml_string(std::string_view text);
// The exact text save_config writes.
[[nodiscard]] std::string render_config(const AppConfig& config);
// The exact text save_credentials writes.
[[nodiscard]] std::string render_credentials(const Credentials& credentials);

}  // namespace corvane
