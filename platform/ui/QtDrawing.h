#pragma once
// How the Qt side draws the model: semantic colours and fonts as Qt values, the colours of the
// simulated Mac's menu bar and menus in each appearance, template tinting, and attributed text.
// Fonts are set by pixel size, so a point of the model is a pixel at scale 1, as on the Mac.
//
// Thread: main thread (a Qt application object must exist for fonts).

#include "platform/ui/AttributedString.h"
#include "platform/ui/Image.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLocale>
#include <QRect>
#include <QRectF>
#include <QStringList>

class QPainter;
class QScreen;

namespace ui::qt {

QColor toQColor(const Color& color, Appearance appearance);
QColor toQColor(const Rgba& rgba);
// The system font and the menu font are Inter, whose widths are close to the Mac's system font, so
// that a text laid out in points fits as it does there; DejaVu Sans where Inter is not installed.
// Like the Mac's system font they fall back, character by character, to Noto Sans CJK for Chinese,
// Japanese and Korean and to Noto Color Emoji, so a folder or title in any script is drawn, not boxed.
QFont toQFont(const Font& font);
QString systemFontFamily();
// The family chosen from the installed ones.
QString systemFontFamilyAmong(const QStringList& installed);
// The families a text in the system font is drawn from, in the order they are tried: the system
// font, Noto Sans CJK in the regional forms of `locale`'s language (Japanese for any other
// language), Noto Color Emoji. Families that are not installed are left out.
QStringList systemFontFamilies();
QStringList systemFontFamiliesAmong(const QStringList& installed, const QLocale& locale);
// The family whose glyph draws `ucs4` in `font`, its fallbacks included; empty when none has one,
// so a box would be drawn.
QString familyDrawing(char32_t ucs4, const QFont& font);

// The screen's visible frame, as the platform's: its available area less the menu bar along the
// top of the main screen. Windows, menus and popovers stay inside it. Without a screen, a
// 1280 x 800 one.
QRect visibleFrame(const QScreen* screen);
QRect visibleFrameAt(QPoint point);

// The colours of the menu bar, the menus and the panels, per appearance.
struct Chrome {
    QColor barBackground;
    QColor barText;        // also the tint of template images in the bar
    QColor barHighlight;   // behind a status item whose menu is open
    QColor menuBackground;
    QColor menuBorder;
    QColor menuText;
    QColor menuDisabledText;
    QColor menuSecondaryText;  // key equivalents
    QColor menuSelection;      // behind the highlighted row
    QColor menuSelectedText;
    QColor separator;
    QColor panelBackground;
    QColor panelBorder;
    // Controls: the fill behind white text (the default button, a selected segment, a selection),
    // the edge of a check box, and a scroll bar's track and thumb. Each reads at 3:1 or more against
    // what is next to it, the accent at 4.5:1 under white text.
    QColor controlAccent;
    QColor controlBorder;
    // A push button's and a pop-up button's bezel edge (their titles carry the contrast), and the
    // ring around the control that has the keyboard focus: opaque, at 3:1 or more against the
    // window's background.
    QColor buttonBorder;
    QColor focusRing;
    QColor scrollTrack;
    QColor scrollThumb;
    // Text of a control that is disabled: faint on purpose, as it cannot be used.
    QColor disabledText;
};
const Chrome& chrome(Appearance appearance);

// The image at `scale`, a template tinted in `tint` from its alpha. A null image when it cannot be
// drawn.
QImage renderImage(const Image& image, double scale, const QColor& tint);

// Width in pixels of `text`, and drawing it from the baseline at `x` with each run in its font
// (default `font`) and colour (default `color`, or `override` for every run when valid). Answers the
// x after the text.
double textWidth(const AttributedString& text, const QFont& font);
double drawText(QPainter& p, const AttributedString& text, double x, double baseline, const QFont& font,
                const QColor& color, Appearance appearance, const QColor& override = QColor());

}  // namespace ui::qt
