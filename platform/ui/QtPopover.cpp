#include "platform/ui/QtPopover.h"

#include "platform/ui/Application.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtGuard.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace ui {

PopoverWindow::PopoverWindow(Popover& popover)
    : QWidget(nullptr, flagsFor(popover.behavior())), popover_(popover) {
    setObjectName("popover");
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    qApp->installEventFilter(this);
}

Qt::WindowFlags PopoverWindow::flagsFor(PopoverBehavior behavior) {
    const Qt::WindowFlags frameless = Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    // A transient popover is a popup: it takes the pointer while open, so a press anywhere on the
    // screen reaches it, also over other applications' windows, and a press outside it closes it.
    if (behavior == PopoverBehavior::transient) return Qt::Popup | frameless;
    return Qt::Tool | Qt::WindowStaysOnTopHint | frameless;
}

PopoverWindow::~PopoverWindow() {
    qApp->removeEventFilter(this);
    // The content belongs to the popover: take it back before this window deletes its children.
    if (QWidget* content = popover_.contentView(); content && content->parentWidget() == this) {
        content->hide();
        content->setParent(nullptr);
    }
}

void PopoverWindow::place(const Rect& anchor) {
    QWidget* content = popover_.contentView();
    Size size = popover_.contentSize();
    if (content) {
        if (content->parentWidget() != this) content->setParent(this);
        if (size.width <= 0 || size.height <= 0) {
            const QSize hint = content->sizeHint();
            size = {double(hint.width()), double(hint.height())};
        }
    }
    const QPoint anchorMid(static_cast<int>(std::lround(anchor.midX())), static_cast<int>(std::lround(anchor.maxY())));
    const QRect area = qt::visibleFrameAt(anchorMid);
    const QRect frame = frameFor(anchorMid, QSize(static_cast<int>(std::ceil(size.width)), static_cast<int>(std::ceil(size.height))), area);
    setGeometry(frame);
    if (content) {
        // Content taller than the room left is given the room: it scrolls what does not fit.
        content->setGeometry(0, arrowHeight, frame.width(), frame.height() - arrowHeight);
        content->show();
    }
    const int arrowX = std::clamp(anchorMid.x() - frame.x(), radius + arrowHeight,
                                  std::max(radius + arrowHeight, frame.width() - radius - arrowHeight));
    // Placed again at every change of the content's size, mostly where it stands: a new size
    // repaints the window itself, and the content repaints what of it changed, so only a moved
    // arrow asks for the whole window to be drawn again.
    if (arrowX != arrowX_) {
        arrowX_ = arrowX;
        update();
    }
}

QRect PopoverWindow::frameFor(QPoint anchor, QSize content, const QRect& area) {
    const int w = std::max(1, content.width());
    const int top = std::max(anchor.y(), area.top());
    const int room = area.bottom() + 1 - margin - top - arrowHeight;
    const int h = std::max(1, std::min(content.height(), room));
    const int x = std::clamp(anchor.x() - w / 2, area.left() + margin, std::max(area.left() + margin, area.right() + 1 - margin - w));
    return {x, top, w, h + arrowHeight};
}

void PopoverWindow::paintEvent(QPaintEvent*) {
    const qt::Chrome& c = qt::chrome(Application::shared().effectiveAppearance());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0.5, arrowHeight + 0.5, width() - 1, height() - arrowHeight - 1), radius, radius);
    QPainterPath arrow;
    arrow.moveTo(arrowX_ - arrowHeight, arrowHeight + 1);
    arrow.lineTo(arrowX_, 0.5);
    arrow.lineTo(arrowX_ + arrowHeight, arrowHeight + 1);
    arrow.closeSubpath();
    p.setPen(QPen(c.panelBorder, 1));
    p.setBrush(c.panelBackground);
    p.drawPath(shape.united(arrow));
}

bool PopoverWindow::eventFilter(QObject* watched, QEvent* event) {
    // A semitransient popover closes on a press in the application's own windows only.
    if (event->type() == QEvent::MouseButtonPress && popover_.behavior() == PopoverBehavior::semitransient &&
        isVisible()) {
        auto* e = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        const bool inside = widget && (widget == this || isAncestorOf(widget));
        if (!inside && !geometry().contains(e->globalPosition().toPoint()))
            qt::guarded("closing a popover", [this] { popover_.performClose(); });
    }
    return false;
}

void PopoverWindow::keyPressEvent(QKeyEvent* event) {
    // The popup keeps the keyboard itself (none of its views takes the focus): the content's scroll
    // view moves by the keys here, and what it does not use (Escape) goes on to the window.
    auto* view = findChild<QAbstractScrollArea*>();
    QScrollBar* bar = view ? view->verticalScrollBar() : nullptr;
    const bool plain = (event->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier)) == Qt::NoModifier;
    if (!bar || !plain) return QWidget::keyPressEvent(event);
    const int line = bar->singleStep();
    const int page = std::max(line, bar->pageStep() - line);
    switch (event->key()) {
    case Qt::Key_Up: bar->setValue(bar->value() - line); break;
    case Qt::Key_Down: bar->setValue(bar->value() + line); break;
    case Qt::Key_PageUp: bar->setValue(bar->value() - page); break;
    case Qt::Key_PageDown: bar->setValue(bar->value() + page); break;
    case Qt::Key_Home: bar->setValue(bar->minimum()); break;
    case Qt::Key_End: bar->setValue(bar->maximum()); break;
    default: return QWidget::keyPressEvent(event);
    }
    event->accept();
}

void PopoverWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The window system closed it (a press outside the popup, Escape): the popover is closed as if
    // the user had closed it, so its delegate hears of it.
    if (popover_.isShown()) qt::guarded("closing a popover", [this] { popover_.performClose(); });
}

// ---- QtPopoverPresenter ----

QtPopoverPresenter::~QtPopoverPresenter() {
    for (auto& [p, w] : windows_) delete w;
}

void QtPopoverPresenter::show(Popover& popover, const Rect& anchor, RectEdge) {
    PopoverWindow*& w = windows_[&popover];
    if (w && w->windowFlags() != PopoverWindow::flagsFor(popover.behavior())) {
        delete w;  // the behaviour changed since it was made
        w = nullptr;
    }
    if (!w) w = new PopoverWindow(popover);
    w->place(anchor);
    w->show();
    w->raise();
}

void QtPopoverPresenter::close(Popover& popover) {
    if (auto* w = windowOf(popover); w && w->isVisible()) w->hide();
}

void QtPopoverPresenter::resize(Popover& popover) {
    if (auto* w = windowOf(popover)) w->place(popover.anchor());
}

void QtPopoverPresenter::forget(Popover& popover) {
    auto it = windows_.find(&popover);
    if (it == windows_.end()) return;
    delete it->second;
    windows_.erase(it);
}

PopoverWindow* QtPopoverPresenter::windowOf(const Popover& popover) const {
    auto it = windows_.find(&popover);
    return it == windows_.end() ? nullptr : it->second;
}

}  // namespace ui
