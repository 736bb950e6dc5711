// Where a downloaded video goes: safe Windows names, the collection folder and the final path.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/models.hpp"
#include "corvane/paths.hpp"

namespace corvane {

// Device names Windows refuses as a file or folder name, whatever follows the first dot.
inline constexpr std::array<std::string_view, 22> WINDOWS_RESERVED{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

inline constexpr std::size_t DEFAULT_NAME_LENGTH = 120;

// A name Windows accepts: forbidden characters to "_", no trailing spaces or dots, no device name, at most
// `max_length` code points; never empty.
[[nodiscard]] std::string sanitize_windows_name(std::string_view value,
                                                std::size_t max_length = DEFAULT_NAME_LENGTH);

// The series title made safe (with a digest suffix when it had to change or looks like a month), else the
// message's month in Asia/Shanghai as YYYY-MM.
[[nodiscard]] std::string collection_directory(const MessageInfo& message);

// {root}/{title}_{chat_id}/{collection}/{message_id}_{name}, resolved and checked to lie inside the root.
// ValidationError "任务路径位于下载目录之外: {path}" otherwise. Absent root: `paths.downloads`.
[[nodiscard]] fs::path build_final_path(const ProjectPaths& paths, const std::string& group_title,
                                        const MessageInfo& message,
                                        const std::optional<fs::path>& download_root = std::nullopt);

}  // namespace corvane
