#pragma once
// The application's widget style: Fusion, with the controls the windows use drawn and driven as
// the platform draws and drives them, in colours that read in either appearance, taken from the
// appearance in force at every paint (so a live switch of the appearance shows at the next
// repaint):
//  - a check box: its box edged at 3:1 or more against the window, the accent fill with a white
//    check mark when ticked;
//  - a push button: a rounded bezel; the default button the same bezel, of the same size as its
//    neighbours, in the accent fill under white text (4.5:1 or more);
//  - a pop-up button (a combo box that is not editable): the push button's bezel with the double
//    chevron in an accent square at its right end; it opens the platform's menu (QtPopUpButton.h),
//    and the wheel does not change its choice;
//  - a scroll bar: a rounded thumb at 3:1 or more against its track, and no arrow buttons;
//  - keyboard focus: a ring in the accent colour around the focused control's bezel (a check
//    box's box), a pixel off its edge so that it reads at 3:1 or more against the window on either
//    side, drawn by one focus frame. It shows while the keyboard steers the window: from a press of
//    Tab or Backtab (or a control's shortcut) until the next click anywhere, following the focus
//    also where code moves it meanwhile, and in each window it steered until then (the window
//    under an alert has its ring back when the alert goes, whatever keys the alert was given); no
//    dotted box. Buttons, check boxes and pop-up buttons take the focus from the keyboard only, as
//    there: a click leaves it where it was. The keys agree with the ring: a window the keyboard
//    does not steer opens with the focus on none of its controls (its first Tab goes to its first
//    stop, Backtab to its last), and Space and the arrows reach no control until the keyboard
//    steers (Return and Escape still reach the default and cancel buttons); a check box and a push
//    button ignore the arrows at any time. A restyled control keeps its ring (a live switch of
//    the appearance). A control that is one stop for several buttons (a
//    segmented control) names the button the ring stands on in its focusRingTargetProperty, and
//    the ring follows that property; where the ring lies on a selected neighbour of that button,
//    a gap of the background keeps it apart from the neighbour's fill.
//
// Main thread only (it is a QStyle).

#include <QProxyStyle>
#include <QStyleOptionSlider>

class QScrollBar;

namespace ui::qt {

class PopUpMenus;

class Style : public QProxyStyle {
public:
    Style();
    ~Style() override;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sc,
                         const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

    // The bezel of a push button or pop-up button drawn in `rect`; the ring of focus stands around
    // it.
    static QRectF bezelIn(const QRect& rect);
    static constexpr double bezelRadius = 5;
    // A property (a QObject* to a child widget) of a focused control that puts the ring around
    // that child instead of the control itself.
    static constexpr const char* focusRingTargetProperty = "focusRingTarget";
    // The option `bar` paints itself with (its own initStyleOption is not public), to ask any style
    // where its parts stand.
    static QStyleOptionSlider optionOf(const QScrollBar& bar);

private:
    PopUpMenus* popUps_;
    QObject* focusRings_;
};

}  // namespace ui::qt
