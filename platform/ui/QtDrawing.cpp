#include "platform/ui/QtDrawing.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace ui::qt {

QColor toQColor(const Rgba& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

QColor toQColor(const Color& color, Appearance appearance) { return toQColor(color.resolved(appearance)); }

QFont toQFont(const Font& font) {
    QFont f;
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pointSize()))));
    switch (font.weight()) {
        case FontWeight::regular: f.setWeight(QFont::Normal); break;
        case FontWeight::medium: f.setWeight(QFont::Medium); break;
        case FontWeight::semibold: f.setWeight(QFont::DemiBold); break;
        case FontWeight::bold: f.setWeight(QFont::Bold); break;
    }
    return f;
}

const Chrome& chrome(Appearance appearance) {
    static const Chrome light{
        QColor(236, 236, 236),     QColor(0, 0, 0, 217),      QColor(0, 0, 0, 38),   QColor(242, 242, 242),
        QColor(0, 0, 0, 46),       QColor(0, 0, 0, 217),      QColor(0, 0, 0, 66),   QColor(0, 0, 0, 128),
        QColor(0, 122, 255),       QColor(255, 255, 255),     QColor(0, 0, 0, 26),   QColor(246, 246, 246),
        QColor(0, 0, 0, 46),
    };
    static const Chrome dark{
        QColor(40, 40, 42),        QColor(255, 255, 255, 230), QColor(255, 255, 255, 51), QColor(44, 44, 46),
        QColor(255, 255, 255, 40), QColor(255, 255, 255, 230), QColor(255, 255, 255, 64), QColor(255, 255, 255, 140),
        QColor(10, 132, 255),      QColor(255, 255, 255),      QColor(255, 255, 255, 30), QColor(50, 50, 52),
        QColor(255, 255, 255, 40),
    };
    return appearance == Appearance::darkAqua ? dark : light;
}

QImage renderImage(const Image& image, double scale, const QColor& tint) {
    QImage pixels = image.render(scale);
    if (pixels.isNull()) return pixels;
    if (!image.isTemplate()) return pixels;
    // A template keeps only its alpha: paint the tint through it.
    QImage tinted = pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&tinted);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), tint);
    p.end();
    return tinted;
}

double textWidth(const AttributedString& text, const QFont& font) {
    double w = 0;
    for (const TextRun& r : text.runs()) {
        const QFont f = r.font ? toQFont(*r.font) : font;
        w += QFontMetricsF(f).horizontalAdvance(QString::fromStdString(r.text));
    }
    return w;
}

double drawText(QPainter& p, const AttributedString& text, double x, double baseline, const QFont& font,
                const QColor& color, Appearance appearance, const QColor& override) {
    for (const TextRun& r : text.runs()) {
        const QFont f = r.font ? toQFont(*r.font) : font;
        const QString s = QString::fromStdString(r.text);
        p.setFont(f);
        p.setPen(override.isValid() ? override : r.color ? toQColor(*r.color, appearance) : color);
        p.drawText(QPointF(x, baseline), s);
        x += QFontMetricsF(f).horizontalAdvance(s);
    }
    return x;
}

}  // namespace ui::qt
