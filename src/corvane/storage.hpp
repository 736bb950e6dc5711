// Download root rules and the partial-file folder inside each root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "corvane/models.hpp"
#include "corvane/paths.hpp"

namespace corvane {

inline constexpr std::uint32_t WINDOWS_HIDDEN_ATTRIBUTE = 2;
inline constexpr std::uint32_t WINDOWS_INVALID_ATTRIBUTES = 4294967295u;

// Trimmed, absolute, resolved; refuses UNC paths, relative paths and folders in the project's private ones.
[[nodiscard]] fs::path parse_download_root(const ProjectPaths& paths, std::string_view value);
// `config.download_root` when set, else `paths.downloads`.
[[nodiscard]] fs::path effective_download_root(const ProjectPaths& paths, const AppConfig& config);
// The resolved `path` when it is `root` or below it; else ValidationError "任务路径位于下载目录之外: {path}".
[[nodiscard]] fs::path assert_download_path(const fs::path& root, const fs::path& path);
// `{root}/.corvane/partial/{chat_id}_{message_id}.part`; creates nothing.
[[nodiscard]] fs::path build_part_path(const fs::path& root, std::int64_t chat_id, std::int64_t message_id);
// Creates `{root}/.corvane/partial` (hidden on Windows) and returns it.
fs::path ensure_partial_directory(const fs::path& root);
// parse_download_root, then proves the folder can be written with a short-lived probe file.
fs::path require_writable_download_root(const ProjectPaths& paths, std::string_view value);

}  // namespace corvane
