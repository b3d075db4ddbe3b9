#include "platform/ui/QtStyle.h"

#include "platform/ui/Application.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtPopUpButton.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace ui::qt {
namespace {

const Chrome& colours() { return chrome(Application::shared().effectiveAppearance()); }

// The ring: a gap of the background off the control's edge, then the ring itself; the focus
// frame's margin holds both, and room for a gap outside the ring where it lies on a selected
// segment.
constexpr int ringGap = 1;
constexpr int ringWidth = 3;
constexpr int focusMargin = ringGap + ringWidth + ringGap;
constexpr int minimumThumb = 20;

bool isDefaultButton(const QStyleOption* option) {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    return button && (button->features & QStyleOptionButton::DefaultButton) &&
           !(button->features & QStyleOptionButton::Flat) && (button->state & QStyle::State_Enabled);
}

bool isPopUpButton(const QStyleOptionComplex* option) {
    const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    return combo && !combo->editable;
}

void drawCheckBox(const QStyleOption& option, QPainter& p) {
    const Chrome& c = colours();
    const bool enabled = option.state & QStyle::State_Enabled;
    const bool on = option.state & QStyle::State_On;
    const bool mixed = option.state & QStyle::State_NoChange;
    const QRectF box = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (on || mixed) {
        p.setPen(Qt::NoPen);
        p.setBrush(enabled ? c.controlAccent : c.disabledText);
        p.drawRoundedRect(box, 3, 3);
        p.setPen(QPen(Qt::white, std::max(1.5, box.width() / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        if (on) {
            QPainterPath tick;
            tick.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.53);
            tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.72);
            tick.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.30);
            p.drawPath(tick);
        } else {
            const double y = box.center().y();
            p.drawLine(QPointF(box.left() + box.width() * 0.27, y), QPointF(box.right() - box.width() * 0.27, y));
        }
    } else {
        p.setPen(QPen(enabled ? c.controlBorder : c.disabledText, 1));
        p.setBrush(option.palette.color(QPalette::Base));
        p.drawRoundedRect(box, 3, 3);
    }
    p.restore();
}

// The bezel of a push button or a pop-up button: the accent fill for the default button, else the
// palette's button colour inside a faint edge. Pressed, a shade deeper.
void drawBezel(const QStyleOption& option, QPainter& p, bool isDefault) {
    const Chrome& c = colours();
    const bool down = option.state & (QStyle::State_Sunken | QStyle::State_On);
    const bool dark = Application::shared().effectiveAppearance() == Appearance::darkAqua;
    const QRectF bezel = Style::bezelIn(option.rect);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (isDefault) {
        p.setPen(Qt::NoPen);
        p.setBrush(down ? c.controlAccent.darker(115) : c.controlAccent);
    } else {
        const QColor fill = option.palette.color(QPalette::Button);
        p.setPen(QPen(c.buttonBorder, 1));
        p.setBrush(down ? (dark ? fill.lighter(125) : fill.darker(110)) : fill);
    }
    p.drawRoundedRect(bezel, Style::bezelRadius, Style::bezelRadius);
    p.restore();
}

// The pop-up button's end: the double chevron, white in an accent square while enabled.
void drawPopUpArrow(const QRect& square, bool enabled, QPainter& p) {
    const Chrome& c = colours();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (enabled) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.controlAccent);
        p.drawRoundedRect(QRectF(square), 3.5, 3.5);
    }
    p.setPen(QPen(enabled ? QColor(Qt::white) : c.disabledText, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF mid = QRectF(square).center();
    const double w = square.width() * 0.2, h = square.height() * 0.13, gap = square.height() * 0.1;
    QPainterPath chevrons;
    chevrons.moveTo(mid.x() - w, mid.y() - gap);
    chevrons.lineTo(mid.x(), mid.y() - gap - h * 1.6);
    chevrons.lineTo(mid.x() + w, mid.y() - gap);
    chevrons.moveTo(mid.x() - w, mid.y() + gap);
    chevrons.lineTo(mid.x(), mid.y() + gap + h * 1.6);
    chevrons.lineTo(mid.x() + w, mid.y() + gap);
    p.drawPath(chevrons);
    p.restore();
}

// The ring of keyboard focus around `target`, drawn in a focus frame whose rectangle is `frame`
// (the target's own grown by the frame's margins). A gap of the background stands between the ring
// and the control's edge, so the ring reads against the window's colour on both of its sides, also
// around a ticked box or a default button in the accent colour. A segment's ring reaches over its
// neighbours: over a selected one, in the accent colour, a gap of the background lies outside the
// ring too.
void drawFocusRing(const QWidget& target, const QRect& frame, QPainter& p) {
    const QRect own(frame.topLeft() + QPoint(focusMargin, focusMargin), target.size());
    QRectF shape = QRectF(own).adjusted(0.5, 0.5, -0.5, -0.5);
    double radius = 4;
    if (const auto* box = qobject_cast<const QCheckBox*>(&target)) {
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        shape = QRectF(indicator.translated(own.topLeft())).adjusted(0.5, 0.5, -0.5, -0.5);
        radius = 3;
    } else if (const auto* button = qobject_cast<const QPushButton*>(&target);
               (button && !button->isFlat() && button->styleSheet().isEmpty()) || qobject_cast<const QComboBox*>(&target)) {
        shape = Style::bezelIn(own);
        radius = Style::bezelRadius;
    }
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // `shape` runs through the middle of the control's edge pixels: the ring's middle stands half
    // a pixel, the gap and half the ring further out, so that it covers whole pixels.
    const double centre = 0.5 + ringGap + ringWidth / 2.0;
    const QRectF ringPath = shape.adjusted(-centre, -centre, centre, centre);
    QRegion selectedNeighbours;
    const QWidget* parent = target.parentWidget();
    if (parent && parent->property(Style::focusRingTargetProperty).value<QObject*>() == &target) {
        const QPoint offset = own.topLeft() - target.pos();
        for (const QObject* child : parent->children()) {
            const auto* b = qobject_cast<const QAbstractButton*>(child);
            if (b && b != &target && b->isVisible() && b->isChecked()) selectedNeighbours += b->geometry().translated(offset);
        }
    }
    if (!selectedNeighbours.isEmpty()) {
        p.save();
        p.setClipRegion(selectedNeighbours);
        p.setPen(QPen(target.window()->palette().color(QPalette::Window), ringWidth + 2 * ringGap));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(ringPath, radius + centre, radius + centre);
        p.restore();
    }
    p.setPen(QPen(colours().focusRing, ringWidth));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(ringPath, radius + centre, radius + centre);
    p.restore();
}

QWidget* ringTargetOf(QWidget* w) {
    if (!w) return nullptr;
    auto* target = qobject_cast<QWidget*>(w->property(Style::focusRingTargetProperty).value<QObject*>());
    return target && w->isAncestorOf(target) ? target : w;
}

bool takesRing(const QWidget* w) {
    return w && (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) ||
                 qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
                 w->property(Style::focusRingTargetProperty).isValid());
}

// Shows the one focus frame on the focused control while the keyboard is steering its window: from
// a press of Tab or Backtab in it (or a control's shortcut) until the next click anywhere. While it
// steers, the ring stays on whatever control has that window's focus, also when code moves the
// focus there (a list rebuilt under the user's row hands it to the row's new box) and when the
// window becomes active again, also after an alert above it that the keyboard steered as well. The
// focus moved by other means shows no ring: to the first control when a window opens, or on to the
// next one when a click hides the focused control (a tab switched away); the mouse, not the
// keyboard, moved it then.
class FocusRings : public QObject {
public:
    explicit FocusRings(QObject* parent) : QObject(parent) {
        if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
    }
    ~FocusRings() override { delete frame_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent*>(event)->key();
            auto* w = qobject_cast<QWidget*>(watched);
            // Seen before the widget moves the focus on, so the control it reaches shows the ring.
            if (w && (key == Qt::Key_Tab || key == Qt::Key_Backtab)) steer(w->window());
            return w && w == QApplication::focusWidget() && ignoresKey(*w, key);
        }
        case QEvent::KeyRelease: {
            // Tab where the focus has nowhere else to go (an alert's one button) moves no focus,
            // yet the keyboard steers from now on.
            const int key = static_cast<QKeyEvent*>(event)->key();
            QWidget* focused = QApplication::focusWidget();
            if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && focused && watched == focused && takesRing(focused) &&
                steers(focused->window()))
                ring(ringTargetOf(focused));
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TabletPress:
        case QEvent::TouchBegin:
            keyboardWindows_.clear();
            ring(nullptr);
            break;
        case QEvent::FocusIn: {
            auto* w = qobject_cast<QWidget*>(watched);
            if (!takesRing(w)) break;
            if (static_cast<QFocusEvent*>(event)->reason() == Qt::ShortcutFocusReason) steer(w->window());
            ring(steers(w->window()) ? ringTargetOf(w) : nullptr);
            break;
        }
        case QEvent::DynamicPropertyChange: {
            // A segmented control moved its ring to another segment.
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && w->hasFocus() &&
                static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == Style::focusRingTargetProperty)
                ring(steers(w->window()) ? ringTargetOf(w) : nullptr);
            break;
        }
        case QEvent::FocusOut:
            // An inactive window shows no ring; it comes back with the window, or on the control
            // the focus goes to next in it.
            if (takesRing(qobject_cast<QWidget*>(watched)) && frame_) frame_->setWidget(nullptr);
            break;
        case QEvent::StyleChange:
            // The focus frame hides when its control is restyled (a segment's colours made again for
            // a new appearance): the ring stands there again once the new style is in force.
            if (frame_ && watched == frame_->widget()) placeAgainLater(frame_->widget());
            break;
        case QEvent::Show: {
            // A window the keyboard does not steer opens with the focus on itself, in none of its
            // controls: a key reaches no control until Tab has shown where the keys go, and the
            // first Tab (Backtab) goes to the first (last) stop of the window.
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && w->isWindow() && (w->windowType() == Qt::Window || w->windowType() == Qt::Dialog) && !steers(w))
                w->setFocus(Qt::OtherFocusReason);
            break;
        }
        default: break;
        }
        return false;
    }

private:
    void steer(QWidget* window) {
        if (!steers(window)) keyboardWindows_.emplace_back(window);
    }
    bool steers(QWidget* window) {
        // Windows gone since are forgotten here.
        std::erase_if(keyboardWindows_, [](const QPointer<QWidget>& w) { return w.isNull(); });
        return std::any_of(keyboardWindows_.begin(), keyboardWindows_.end(),
                           [window](const QPointer<QWidget>& w) { return w == window; });
    }

    void ring(QWidget* w) {
        if (!w) {
            if (frame_) frame_->setWidget(nullptr);
            return;
        }
        // The frame belongs to the control's parent, so it goes with that window.
        if (!frame_) frame_ = new QFocusFrame(w);
        frame_->setWidget(w);
        // A list that scrolls the control into view does so after it took the focus: placed again
        // once that is done, the ring stands around the control where it now is.
        placeAgainLater(w);
    }

    void placeAgainLater(QWidget* w) {
        QTimer::singleShot(0, frame_, [frame = frame_, control = QPointer<QWidget>(w)] {
            if (!frame || !control || frame->widget() != control) return;
            frame->setWidget(nullptr);
            frame->setWidget(control);
        });
    }

    // The keys a focused control does not take. Space and the arrows act only where the ring
    // shows: in a window the keyboard does not steer they reach no control (Return and Escape
    // still reach the default and cancel buttons; text is still typed where the user clicked to
    // type it). A check box and a push button ignore the arrows; only the controls that choose
    // among several (a segmented control, a toolbar, a pop-up, a list) move by them.
    bool ignoresKey(QWidget& w, int key) {
        const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
        if (!arrow && key != Qt::Key_Space) return false;
        if (qobject_cast<QLineEdit*>(&w) || qobject_cast<QAbstractSpinBox*>(&w)) return false;
        if (takesRing(&w) && !steers(w.window())) return true;
        return arrow && (qobject_cast<QCheckBox*>(&w) || qobject_cast<QPushButton*>(&w));
    }

    QPointer<QFocusFrame> frame_;
    // The windows the keyboard steers, until the next click.
    std::vector<QPointer<QWidget>> keyboardWindows_;
};

}  // namespace

Style::Style()
    : QProxyStyle(QStyleFactory::create("Fusion")), popUps_(new PopUpMenus(this)), focusRings_(new FocusRings(this)) {}

Style::~Style() = default;

QRectF Style::bezelIn(const QRect& rect) { return QRectF(rect).adjusted(1.5, 1.5, -1.5, -2.5); }

QStyleOptionSlider Style::optionOf(const QScrollBar& bar) {
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar.orientation();
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.sliderPosition = bar.sliderPosition();
    option.sliderValue = bar.value();
    option.singleStep = bar.singleStep();
    option.pageStep = bar.pageStep();
    if (bar.orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
    return option;
}

void Style::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                          const QWidget* widget) const {
    if (element == PE_IndicatorCheckBox && option && painter) {
        drawCheckBox(*option, *painter);
        return;
    }
    // The focus ring stands around the control, drawn by the focus frame.
    if (element == PE_FrameFocusRect) return;
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void Style::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                        const QWidget* widget) const {
    if (!option || !painter) return QProxyStyle::drawControl(element, option, painter, widget);
    if (element == CE_FocusFrame) {
        if (const auto* frame = qobject_cast<const QFocusFrame*>(widget); frame && frame->widget())
            drawFocusRing(*frame->widget(), option->rect, *painter);
        return;
    }
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (element == CE_PushButtonBevel && button && !(button->features & QStyleOptionButton::Flat)) {
        drawBezel(*option, *painter, isDefaultButton(option));
        return;
    }
    if (element == CE_PushButtonLabel && isDefaultButton(option)) {
        QStyleOptionButton label = *button;
        label.palette.setColor(QPalette::ButtonText, Qt::white);
        QProxyStyle::drawControl(element, &label, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void Style::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                               const QWidget* widget) const {
    if (!option || !painter) return QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control == CC_ComboBox && isPopUpButton(option)) {
        drawBezel(*option, *painter, false);
        drawPopUpArrow(subControlRect(control, option, SC_ComboBoxArrow, widget), option->state & State_Enabled,
                       *painter);
        return;
    }
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) return QProxyStyle::drawComplexControl(control, option, painter, widget);
    const Chrome& c = colours();
    painter->fillRect(bar->rect, c.scrollTrack);
    if (!(bar->subControls & SC_ScrollBarSlider) || bar->minimum == bar->maximum) return;
    const QRect slider = subControlRect(control, option, SC_ScrollBarSlider, widget);
    const bool vertical = bar->orientation == Qt::Vertical;
    const double across = (vertical ? slider.width() : slider.height()) / 4.0;
    const QRectF thumb = QRectF(slider).adjusted(vertical ? across : 2, vertical ? 2 : across, vertical ? -across : -2,
                                                 vertical ? -2 : -across);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush((bar->state & State_Enabled) ? c.scrollThumb : c.disabledText);
    const double radius = std::min(thumb.width(), thumb.height()) / 2;
    painter->drawRoundedRect(thumb, radius, radius);
    painter->restore();
}

QRect Style::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sc,
                            const QWidget* widget) const {
    if (control == CC_ComboBox && isPopUpButton(option)) {
        const QRect bezel = bezelIn(option->rect).toAlignedRect();
        const int side = std::max(1, bezel.height() - 4);
        const QRect arrow(bezel.right() - 2 - side + 1, bezel.top() + 2, side, side);
        switch (sc) {
        case SC_ComboBoxArrow: return arrow;
        case SC_ComboBoxEditField: return QRect(QPoint(bezel.left() + 7, bezel.top()), QPoint(arrow.left() - 5, bezel.bottom()));
        default: return option->rect;
        }
    }
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) return QProxyStyle::subControlRect(control, option, sc, widget);
    // No arrow buttons: the track is the whole bar, the thumb's length the share of the content
    // in view.
    const bool vertical = bar->orientation == Qt::Vertical;
    const QRect r = bar->rect;
    const int length = vertical ? r.height() : r.width();
    const int range = bar->maximum - bar->minimum;
    int thumb = range > 0 ? static_cast<int>(static_cast<long long>(length) * bar->pageStep / (range + bar->pageStep)) : length;
    thumb = std::clamp(thumb, std::min(minimumThumb, length), length);
    const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - thumb, bar->upsideDown);
    auto span = [&](int from, int size) { return vertical ? QRect(r.x(), r.y() + from, r.width(), size) : QRect(r.x() + from, r.y(), size, r.height()); };
    switch (sc) {
    case SC_ScrollBarSlider: return span(start, thumb);
    case SC_ScrollBarSubPage: return span(0, start);
    case SC_ScrollBarAddPage: return span(start + thumb, length - start - thumb);
    case SC_ScrollBarGroove: return r;
    case SC_ScrollBarAddLine:
    case SC_ScrollBarSubLine:
    case SC_ScrollBarFirst:
    case SC_ScrollBarLast: return {};
    default: return QProxyStyle::subControlRect(control, option, sc, widget);
    }
}

int Style::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    if (metric == PM_FocusFrameHMargin || metric == PM_FocusFrameVMargin) return focusMargin;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

int Style::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                     QStyleHintReturn* returnData) const {
    switch (hint) {
    case SH_Button_FocusPolicy: return Qt::TabFocus;
    case SH_ComboBox_AllowWheelScrolling: return 0;
    case SH_FocusFrame_AboveWidget: return 1;
    case SH_FocusFrame_Mask: return 0;
    default: return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

void Style::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    if (auto* popup = qobject_cast<QComboBox*>(widget)) {
        popup->installEventFilter(popUps_);
        popup->setFocusPolicy(Qt::TabFocus);
    }
}

void Style::unpolish(QWidget* widget) {
    if (qobject_cast<QComboBox*>(widget)) widget->removeEventFilter(popUps_);
    QProxyStyle::unpolish(widget);
}

}  // namespace ui::qt
