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
#include <QRectF>

class QPainter;

namespace ui::qt {

QColor toQColor(const Color& color, Appearance appearance);
QColor toQColor(const Rgba& rgba);
QFont toQFont(const Font& font);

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
