/*
 * Turns the model's colours, fonts, images and attributed text into Qt values, and measures and
 * draws text with them. Fonts go through toQFont, whose family list is worked out once from the
 * installed fonts and the system locale and then kept. textWidth and drawText walk the runs in the
 * same way, so what one measures fits what the other paints. Alongside these are the area of the
 * screen that windows may use and a fixed palette for each appearance.
 */
#include "platform/ui/QtDrawing.h"

#include "platform/ui/MenuBarWindow.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <cmath>

namespace ui::qt {

QColor toQColor(const Rgba& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

QColor toQColor(const Color& color, Appearance appearance) { return toQColor(color.resolved(appearance)); }

QString systemFontFamilyAmong(const QStringList& installed) {
    return installed.contains(QStringLiteral("Inter")) ? QStringLiteral("Inter") : QStringLiteral("DejaVu Sans");
}

QString systemFontFamily() {
    // Read at the first call and then kept, so that call has to come after the Qt application
    // object exists, and a font installed later is not noticed.
    static const QString family = systemFontFamilyAmong(QFontDatabase::families());
    return family;
}

QStringList systemFontFamiliesAmong(const QStringList& installed, const QLocale& locale) {
    // One Noto Sans CJK family holds every CJK glyph; the family names which regional forms its
    // shared ideographs take.
    QString cjk = QStringLiteral("Noto Sans CJK JP");
    if (locale.language() == QLocale::Korean) {
        cjk = QStringLiteral("Noto Sans CJK KR");
    } else if (locale.language() == QLocale::Chinese) {
        const QLocale::Territory t = locale.territory();
        // The territory is tested before the script, because Hong Kong also writes Traditional
        // Chinese and would otherwise get the TC forms. So zh_HK gives HK, zh_TW gives TC, and
        // zh_CN passes neither test and gives SC.
        if (t == QLocale::HongKong || t == QLocale::Macao) cjk = QStringLiteral("Noto Sans CJK HK");
        else if (locale.script() == QLocale::TraditionalChineseScript || t == QLocale::Taiwan) cjk = QStringLiteral("Noto Sans CJK TC");
        else cjk = QStringLiteral("Noto Sans CJK SC");
    }
    // The first family goes in without a look at `installed` here, so the list is never empty; the
    // two fallbacks join it only when present.
    QStringList families{systemFontFamilyAmong(installed)};
    for (const QString& fallback : {cjk, QStringLiteral("Noto Color Emoji")})
        if (installed.contains(fallback)) families << fallback;
    return families;
}

QStringList systemFontFamilies() {
    static const QStringList families = systemFontFamiliesAmong(QFontDatabase::families(), QLocale::system());
    return families;
}

// Lays the character out as drawing would, because only a layout applies the fallbacks: the QFont
// alone names the family asked for, not the one that supplied the glyph.
QString familyDrawing(char32_t ucs4, const QFont& font) {
    QTextLayout layout(QString::fromUcs4(&ucs4, 1), font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QString family;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 glyph : run.glyphIndexes())
            if (glyph == 0) return {};  // the font's "no glyph" box
        if (!run.glyphIndexes().isEmpty()) family = run.rawFont().familyName();
    }
    return family;
}

QFont toQFont(const Font& font) {
    QFont f;
    f.setFamilies(systemFontFamilies());
    // Qt needs a pixel size above zero, hence the floor: 12.6 rounds to 13, while 0.3 rounds to 0
    // and is raised to 1.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pointSize()))));
    switch (font.weight()) {
        case FontWeight::regular: f.setWeight(QFont::Normal); break;
        case FontWeight::medium: f.setWeight(QFont::Medium); break;
        case FontWeight::semibold: f.setWeight(QFont::DemiBold); break;
        case FontWeight::bold: f.setWeight(QFont::Bold); break;
    }
    return f;
}

QRect visibleFrame(const QScreen* screen) {
    QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    // setTop moves the top edge alone, so the height shrinks. The larger top wins: under a bar 24
    // high on a screen starting at 0, an available top of 0 becomes 24 and one of 30 stays 30.
    if (screen && screen == QGuiApplication::primaryScreen())
        area.setTop(std::max(area.top(), screen->geometry().top() + MenuBarWindow::height));
    return area;
}

QRect visibleFrameAt(QPoint point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    return visibleFrame(screen ? screen : QGuiApplication::primaryScreen());
}

// Both palettes are statics, so the reference stays valid. A new field needs a value in each: one
// left out would be an invalid QColor.
const Chrome& chrome(Appearance appearance) {
    static const Chrome light{
        .barBackground = QColor(236, 236, 236),
        .barText = QColor(0, 0, 0, 217),
        .barHighlight = QColor(0, 0, 0, 38),
        .menuBackground = QColor(242, 242, 242),
        .menuBorder = QColor(0, 0, 0, 46),
        .menuText = QColor(0, 0, 0, 217),
        .menuDisabledText = QColor(0, 0, 0, 66),
        .menuSecondaryText = QColor(0, 0, 0, 153),
        .menuSelection = QColor(0, 102, 214),
        .menuSelectedText = QColor(255, 255, 255),
        .separator = QColor(0, 0, 0, 26),
        .panelBackground = QColor(246, 246, 246),
        .panelBorder = QColor(0, 0, 0, 46),
        .controlAccent = QColor(0, 102, 214),
        .controlBorder = QColor(128, 128, 132),
        .buttonBorder = QColor(0, 0, 0, 56),
        .focusRing = QColor(0, 102, 214),
        .scrollTrack = QColor(250, 250, 250),
        .scrollThumb = QColor(128, 128, 132),
        .disabledText = QColor(0, 0, 0, 77),
    };
    static const Chrome dark{
        .barBackground = QColor(40, 40, 42),
        .barText = QColor(255, 255, 255, 230),
        .barHighlight = QColor(255, 255, 255, 51),
        .menuBackground = QColor(44, 44, 46),
        .menuBorder = QColor(255, 255, 255, 40),
        .menuText = QColor(255, 255, 255, 230),
        .menuDisabledText = QColor(255, 255, 255, 64),
        .menuSecondaryText = QColor(255, 255, 255, 153),
        .menuSelection = QColor(0, 96, 220),
        .menuSelectedText = QColor(255, 255, 255),
        .separator = QColor(255, 255, 255, 30),
        .panelBackground = QColor(50, 50, 52),
        .panelBorder = QColor(255, 255, 255, 40),
        .controlAccent = QColor(0, 96, 220),
        .controlBorder = QColor(142, 142, 147),
        .buttonBorder = QColor(255, 255, 255, 40),
        .focusRing = QColor(60, 150, 255),
        .scrollTrack = QColor(38, 38, 40),
        .scrollThumb = QColor(142, 142, 147),
        .disabledText = QColor(255, 255, 255, 71),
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
    // SourceIn takes the tint's colour and multiplies its alpha by the pixel's: a half-transparent
    // pixel under an opaque tint becomes the tint at half strength.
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

// Each run starts where the advance of the one before ended, so the x returned is the x passed in
// plus textWidth of the same text and font.
double drawText(QPainter& p, const AttributedString& text, double x, double baseline, const QFont& font,
                const QColor& color, Appearance appearance, const QColor& override) {
    for (const TextRun& r : text.runs()) {
        const QFont f = r.font ? toQFont(*r.font) : font;
        const QString s = QString::fromStdString(r.text);
        p.setFont(f);
        // A valid override beats the run's own colour, which beats the default.
        p.setPen(override.isValid() ? override : r.color ? toQColor(*r.color, appearance) : color);
        p.drawText(QPointF(x, baseline), s);
        x += QFontMetricsF(f).horizontalAdvance(s);
    }
    return x;
}

}  // namespace ui::qt
