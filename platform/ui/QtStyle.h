#pragma once
// The application's widget style: Fusion, with the few controls drawn as the platform draws them
// and in colours that read in either appearance, taken from the appearance in force at every
// paint (so a live switch of the appearance shows at the next repaint):
//  - a check box: its box edged at 3:1 or more against the window, the accent fill with a white
//    check mark when ticked;
//  - a scroll bar: a rounded thumb at 3:1 or more against its track;
//  - the default push button: the accent fill under white text (4.5:1 or more).
//
// Main thread only (it is a QStyle).

#include <QProxyStyle>

namespace ui::qt {

class Style : public QProxyStyle {
public:
    Style();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
};

}  // namespace ui::qt
