#pragma once
// DuckImage: an image of the duck defined by a drawing handler rather than by pixels, like the
// platform's images with drawing handlers. The handler runs whenever pixels are needed, so it draws
// with the skin and the menu-bar appearance of that moment; only the template flag is fixed when the
// image is made. Callers keep images by shared pointer, so a cache can hand out the same object.
//
// Guarantees: render() always returns an image of size × scale pixels (rounded), fully transparent
// where nothing was drawn; when no painter can be opened on it the handler is told so (nullptr) and
// the image stays transparent. Thread: main thread only (the handlers read process-wide drawing state).

#include <QImage>
#include <QSizeF>

#include <functional>

class QPainter;

class DuckImage {
public:
    // Draws in points with the origin at the top left, y down; `painter` is nullptr when no context
    // could be made. Returns whether it drew.
    using Handler = std::function<bool(QPainter* painter)>;

    DuckImage(QSizeF size, bool isTemplate, Handler handler);

    QSizeF size() const { return size_; }
    // The menu bar draws a template image in its own colour, using only the image's alpha.
    bool isTemplate() const { return isTemplate_; }

    // Runs the handler now on a transparent bitmap with `scale` pixels per point.
    QImage render(double scale = 1.0) const;

private:
    QSizeF size_;
    bool isTemplate_;
    Handler handler_;
};
