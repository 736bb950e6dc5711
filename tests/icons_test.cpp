// The status icon drawn in memory, without any application object or display.
#include "corvane/gui/icons.hpp"

#include <gtest/gtest.h>

#include <QColor>

namespace corvane {
namespace {

QColor qt(RgbaColor color) {
    return QColor(color.red, color.green, color.blue, color.alpha);
}

TEST(StatusIconTest, DrawnArrowOnAColouredDisc) {
    for (const RgbaColor color : {RUNNING_COLOR, STARTING_COLOR, ERROR_COLOR, STOPPED_COLOR}) {
        const QImage icon = create_status_icon(color);
        ASSERT_EQ(icon.size(), QSize(64, 64));
        EXPECT_EQ(icon.format(), QImage::Format_RGBA8888);
        EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0);  // outside the disc
        EXPECT_EQ(icon.pixelColor(63, 63).alpha(), 0);
        EXPECT_EQ(icon.pixelColor(10, 32), qt(color));  // the disc
        EXPECT_EQ(icon.pixelColor(32, 20), Qt::white);  // the arrow's shaft
        EXPECT_EQ(icon.pixelColor(32, 40), Qt::white);  // its head
        EXPECT_EQ(icon.pixelColor(22, 20), qt(color));  // beside the shaft
    }
}

TEST(StatusIconTest, LogoGetsAStatusDotInItsLowerRightCorner) {
    const QColor logo_colour(10, 20, 200, 255);
    int copies = 0;
    const LogoSource logo = [&]() -> std::optional<QImage> {
        ++copies;
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(logo_colour);
        return image;
    };
    const QImage icon = create_status_icon(RUNNING_COLOR, logo);
    EXPECT_EQ(copies, 1);
    ASSERT_EQ(icon.size(), QSize(64, 64));
    EXPECT_EQ(icon.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(icon.pixelColor(10, 10), logo_colour);
    EXPECT_EQ(icon.pixelColor(52, 52), qt(RUNNING_COLOR));
    EXPECT_EQ(icon.pixelColor(52, 43), Qt::white);  // the outline at the dot's top
    EXPECT_EQ(icon.pixelColor(41, 52), logo_colour);

    // Without a usable logo the drawn icon stands in.
    const QImage fallback = create_status_icon(RUNNING_COLOR, [] { return std::optional<QImage>(); });
    EXPECT_EQ(fallback.pixelColor(32, 20), Qt::white);
    EXPECT_EQ(fallback.pixelColor(0, 0).alpha(), 0);
}

}  // namespace
}  // namespace corvane
