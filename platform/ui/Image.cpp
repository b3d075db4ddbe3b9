#include "platform/ui/Image.h"

#include <cmath>

namespace ui {

ImageRef Image::fromBitmap(QImage bitmap, Size size, bool isTemplate) {
    return std::make_shared<Image>(size, isTemplate, [bitmap = std::move(bitmap), size](double scale) {
        const QSize want(static_cast<int>(std::lround(size.width * scale)), static_cast<int>(std::lround(size.height * scale)));
        if (bitmap.isNull() || want.isEmpty()) return QImage();
        return bitmap.size() == want ? bitmap : bitmap.scaled(want, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    });
}

QImage Image::render(double scale) const {
    if (!renderer_ || !(scale > 0)) return QImage();
    try {
        return renderer_(scale);
    } catch (...) {
        // An image that cannot be drawn leaves its place empty; drawing must not fail.
        return QImage();
    }
}

}  // namespace ui
