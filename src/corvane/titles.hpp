// Finds a series title in a message caption, conservatively: only when the caption names exactly one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// A found title that is one of these generic words counts as none.
inline constexpr std::array<std::string_view, 7> TITLE_STOP_WORDS{"合集",     "视频",     "高清",    "完整版",
                                                                  "今日精选", "剧情介绍", "新剧分享"};

[[nodiscard]] std::optional<std::string> extract_title(std::optional<std::string_view> caption);

}  // namespace corvane
