#pragma once
// An image for a status bar button or a menu row: a size in points, whether it is a template, and
// a renderer that draws it at a given scale (pixels per point) when it is shown.
//
// A template image is drawn by whoever shows it in that place's own text colour, from the image's
// alpha only; so the same duck is dark on a light menu bar and light on a dark one. The renderer
// runs at every drawing, so an image made by a drawing handler follows the appearance of the
// moment. A renderer that gives a null image, or throws, draws nothing: the place stays empty.
//
// Image::wrap() adapts any drawable the system already has (a type with size() answering
// width()/height(), isTemplate() and render(double scale) answering a QImage), keeping it alive;
// source() then answers the wrapped object, so tests can tell which image a button shows.
//
// Images are shared and immutable (ImageRef). Thread: main thread (renderers draw with the state of
// the main thread).

#include "platform/ui/Geometry.h"

#include <QImage>

#include <functional>
#include <memory>

namespace ui {

class Image;
using ImageRef = std::shared_ptr<const Image>;

class Image {
public:
    using Renderer = std::function<QImage(double scale)>;

    Image(Size size, bool isTemplate, Renderer renderer, std::shared_ptr<const void> source = nullptr)
        : size_(size), isTemplate_(isTemplate), renderer_(std::move(renderer)), source_(std::move(source)) {}

    template <class Drawable>
    static ImageRef wrap(std::shared_ptr<const Drawable> drawable) {
        if (!drawable) return nullptr;
        const auto s = drawable->size();
        return std::make_shared<Image>(Size{s.width(), s.height()}, drawable->isTemplate(),
                                       [d = drawable.get()](double scale) { return d->render(scale); },
                                       std::static_pointer_cast<const void>(drawable));
    }
    template <class Drawable>
    static ImageRef wrap(std::shared_ptr<Drawable> drawable) {
        return wrap(std::shared_ptr<const Drawable>(std::move(drawable)));
    }
    // A fixed bitmap shown at `size` points.
    static ImageRef fromBitmap(QImage bitmap, Size size, bool isTemplate);

    Size size() const { return size_; }
    bool isTemplate() const { return isTemplate_; }
    // The wrapped object, or nullptr.
    const void* source() const { return source_.get(); }

    // The pixels at `scale`; a null image when it cannot be drawn (never throws).
    QImage render(double scale) const;

private:
    Size size_;
    bool isTemplate_;
    Renderer renderer_;
    std::shared_ptr<const void> source_;
};

}  // namespace ui
