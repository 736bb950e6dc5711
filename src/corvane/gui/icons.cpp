// Status icons drawn with QPainter on a QImage, which needs no application object.
#include "corvane/gui/icons.hpp"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>

namespace corvane {

namespace {

QColor _qt(RgbaColor color) {
    return QColor(color.red, color.green, color.blue, color.alpha);
}

// Shapes are given by two corner pixels that both belong to the shape, so a box covers last - first + 1.
QRectF _box(int left, int top, int right, int bottom) {
    return QRectF(left, top, right - left + 1, bottom - top + 1);
}

void _draw_dot(QImage& image, RgbaColor color) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The white outline lies inside the box: the pen runs along a path inset by half its width.
    painter.setPen(QPen(QColor(255, 255, 255, 255), 2.0));
    painter.setBrush(_qt(color));
    painter.drawEllipse(_box(42, 42, 63, 63).adjusted(1, 1, -1, -1));
}

void _draw_arrow_disc(QImage& image, RgbaColor color) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(_qt(color));
    painter.drawEllipse(_box(4, 4, 60, 60));
    painter.setBrush(QColor(255, 255, 255, 255));
    painter.drawRoundedRect(_box(29, 13, 35, 38), 2.0, 2.0);
    painter.drawPolygon(QPolygonF({QPointF(20, 34), QPointF(44, 34), QPointF(32, 50)}));
}

}  // namespace

QImage create_status_icon(RgbaColor color, const LogoSource& logo) {
    if (logo) {
        if (std::optional<QImage> picture = logo();
            picture && picture->width() == STATUS_ICON_SIZE && picture->height() == STATUS_ICON_SIZE) {
            QImage image = picture->convertToFormat(QImage::Format_RGBA8888);
            _draw_dot(image, color);
            return image;
        }
    }
    QImage image(STATUS_ICON_SIZE, STATUS_ICON_SIZE, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    _draw_arrow_disc(image, color);
    return image;
}

}  // namespace corvane
