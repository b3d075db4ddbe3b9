#pragma once
// What a user would see as wrong in a window as it is drawn now, found from its controls and from
// its pixels, for tovrel-shots and the tests of what is on screen:
//  - a label cut off: its text needs more room than it has (wrapped at its width, or on one line),
//    or it reaches past the window's edge. A label that cuts its own text at the tail with an
//    ellipsis is not cut off; a button whose title does not fit is;
//  - content left out: a view in a layout that is neither shown nor hidden on purpose, or a view
//    shorter than its layout needs; a card's detail line that wraps, or is cut other than at its
//    tail with an ellipsis;
//  - a character drawn as a box: no family of its text's font has a glyph for it;
//  - a window or panel that reaches past its screen's visible frame (qt::visibleFrame);
//  - too little contrast, measured on the window rendered at three times its size: text against
//    what is behind it under 4.5:1 (3:1 for large text); a check box's edge, or a scroll bar's
//    thumb against its track, under 3:1 (WCAG 2.1 AA); a focused check box against what lies
//    outside its focus ring. Disabled controls are not measured.
// Each finding is one line naming the control (its objectName, else its class and text).
//
// Main thread; the window must be shown (offscreen will do) and laid out.

#include <string>
#include <vector>

class QWidget;

namespace ui {
class MenuWindow;
}

namespace shots {

std::vector<std::string> inspect(QWidget& window);
// The same for a menu drawn by the simulated Mac: its window inside the visible frame, and the text
// of every row that can be chosen.
std::vector<std::string> inspectMenu(ui::MenuWindow& menu);

// WCAG 2.1 contrast ratio of two opaque colours given as 0xRRGGBB (1 to 21).
double contrastRatio(unsigned rgbA, unsigned rgbB);

}  // namespace shots
