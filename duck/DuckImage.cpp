/*
 * Turns a drawing handler into a bitmap: the constructor only stores its arguments, and each
 * render() call sizes and clears a new image and runs the handler again, so no pixels are kept
 * between calls.
 */
#include "duck/DuckImage.h"

#include <QPainter>

#include <cmath>

DuckImage::DuckImage(QSizeF size, bool isTemplate, Handler handler)
    : size_(size), isTemplate_(isTemplate), handler_(std::move(handler)) {}

QImage DuckImage::render(double scale) const {
    const int w = static_cast<int>(std::lround(size_.width() * scale));
    const int h = static_cast<int>(std::lround(size_.height() * scale));
    // Premultiplied ARGB so that the destination-out blend cuts true holes into the alpha.
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        if (handler_) handler_(nullptr);
        return image;
    }
    // A new QImage holds uninitialised memory, so without this the undrawn pixels would be
    // garbage.
    image.fill(Qt::transparent);
    QPainter painter;
    if (!painter.begin(&image)) {
        if (handler_) handler_(nullptr);
        return image;
    }
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.scale(scale, scale);
    if (handler_) handler_(&painter);
    painter.end();
    return image;
}
