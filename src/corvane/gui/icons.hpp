// The tray's status icon, drawn in memory: no window, display or image file needed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QImage>

namespace corvane {

struct RgbaColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;

    bool operator==(const RgbaColor&) const = default;
};

inline constexpr RgbaColor RUNNING_COLOR{35, 165, 82, 255};
inline constexpr RgbaColor STARTING_COLOR{230, 170, 20, 255};
inline constexpr RgbaColor ERROR_COLOR{210, 55, 55, 255};
inline constexpr RgbaColor STOPPED_COLOR{125, 125, 125, 255};

inline constexpr int STATUS_ICON_SIZE = 64;

// A fresh 64 × 64 copy of the application logo, or absent when it cannot be had.
using LogoSource = std::function<std::optional<QImage>()>;

// A 64 × 64 RGBA image: the logo from `logo` with a status dot in its lower right corner, or, without a
// logo, a white downward arrow on a disc of `color`.
[[nodiscard]] QImage create_status_icon(RgbaColor color, const LogoSource& logo = {});

}  // namespace corvane
