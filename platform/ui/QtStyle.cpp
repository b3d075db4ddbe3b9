#include "platform/ui/QtStyle.h"

#include "platform/ui/Application.h"
#include "platform/ui/QtDrawing.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

namespace ui::qt {
namespace {

const Chrome& colours() { return chrome(Application::shared().effectiveAppearance()); }

bool isDefaultButton(const QStyleOption* option) {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    return button && (button->features & QStyleOptionButton::DefaultButton) &&
           !(button->features & QStyleOptionButton::Flat) && (button->state & QStyle::State_Enabled);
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

void drawDefaultBevel(const QStyleOption& option, QPainter& p) {
    const Chrome& c = colours();
    const bool down = option.state & (QStyle::State_Sunken | QStyle::State_On);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(down ? c.controlAccent.darker(115) : c.controlAccent);
    p.drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), 4, 4);
    p.restore();
}

}  // namespace

Style::Style() : QProxyStyle(QStyleFactory::create("Fusion")) {}

void Style::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                          const QWidget* widget) const {
    if (element == PE_IndicatorCheckBox && option && painter) {
        drawCheckBox(*option, *painter);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void Style::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                        const QWidget* widget) const {
    if (option && painter && isDefaultButton(option)) {
        if (element == CE_PushButtonBevel) {
            drawDefaultBevel(*option, *painter);
            return;
        }
        if (element == CE_PushButtonLabel) {
            QStyleOptionButton label = *qstyleoption_cast<const QStyleOptionButton*>(option);
            label.palette.setColor(QPalette::ButtonText, Qt::white);
            QProxyStyle::drawControl(element, &label, painter, widget);
            return;
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void Style::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                               const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar || !painter) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const Chrome& c = colours();
    painter->fillRect(bar->rect, c.scrollTrack);
    // The arrows as Fusion draws them; the track and the thumb our own.
    QStyleOptionSlider arrows = *bar;
    arrows.subControls &= SC_ScrollBarAddLine | SC_ScrollBarSubLine;
    QProxyStyle::drawComplexControl(control, &arrows, painter, widget);
    if (!(bar->subControls & SC_ScrollBarSlider) || bar->minimum == bar->maximum) return;
    const QRect slider = subControlRect(control, option, SC_ScrollBarSlider, widget);
    const bool vertical = bar->orientation == Qt::Vertical;
    const QRectF thumb = QRectF(slider).adjusted(vertical ? 4 : 1, vertical ? 1 : 4, vertical ? -4 : -1, vertical ? -1 : -4);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush((bar->state & State_Enabled) ? c.scrollThumb : c.disabledText);
    const double radius = std::min(thumb.width(), thumb.height()) / 2;
    painter->drawRoundedRect(thumb, radius, radius);
    painter->restore();
}

}  // namespace ui::qt
