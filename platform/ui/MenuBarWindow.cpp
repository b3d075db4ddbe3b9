/*
 * Draws the status bar's items as a strip and turns presses on them into button clicks. Painting,
 * hit testing, tooltips and frame queries each call layout(), which works out the slots anew from
 * the bar's current items, so no stored geometry can go stale. The constructor makes the window
 * the bar's view and a change listener, and the destructor undoes both. The bar is held by
 * reference and must outlive the window.
 */
#include "platform/ui/MenuBarWindow.h"

#include "platform/ui/Application.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtGuard.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolTip>

#include <cmath>

namespace ui {
namespace {

QFont barFont() { return qt::toQFont(Font::systemFont(14)); }

bool showsImage(const StatusBarButton& b) { return b.image() && b.imagePosition() != ImagePosition::noImage; }
// An empty title counts as no title, so neither measuring nor painting reserves the gap beside the
// image for it.
bool showsTitle(const StatusBarButton& b) {
    return !b.title().empty() && b.imagePosition() != ImagePosition::imageOnly;
}
// Title first, image after it.
bool titleLeads(ImagePosition p) { return p == ImagePosition::imageRight || p == ImagePosition::imageTrailing; }

}  // namespace

MenuBarWindow::MenuBarWindow(StatusBar& bar) : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::X11BypassWindowManagerHint),
      bar_(bar) {
    setObjectName("menuBar");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setMouseTracking(true);
    bar_.setView(this);
    listener_ = bar_.addChangeListener([this] { update(); });
    placeOnScreen();
}

MenuBarWindow::~MenuBarWindow() {
    bar_.removeChangeListener(listener_);
    // Another view may have been set since the constructor ran; clearing it unconditionally would
    // take that one away.
    if (bar_.view() == this) bar_.setView(nullptr);
}

void MenuBarWindow::placeOnScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen the strip is 1280 wide at the origin. The area's height is not used: the
    // strip keeps its own 24.
    const QRect area = screen ? screen->geometry() : QRect(0, 0, 1280, 800);
    setGeometry(area.x(), area.y(), area.width(), height);
}

// A length of zero or more is the whole slot width, with no padding added: 30.4 gives 30.
// Otherwise the content is measured and padded: an image 18 wide and a title 40.2 wide give 18 + 3
// + 40.2 = 61.2, rounded up to 62, plus 12 for a slot of 74.
int MenuBarWindow::contentWidth(const StatusItem& item) const {
    if (item.length() >= 0) return static_cast<int>(std::lround(item.length()));
    const StatusBarButton& b = *item.button();
    double w = 0;
    if (showsImage(b)) w += b.image()->size().width;
    if (showsTitle(b)) {
        if (w > 0) w += imageTitleGap;
        w += QFontMetricsF(barFont()).horizontalAdvance(QString::fromStdString(b.title()));
    }
    // The square length drops the measured width for the bar's height: 24 + 12 makes a slot 36
    // wide.
    if (item.length() == StatusItem::squareLength) w = height;
    return static_cast<int>(std::ceil(w)) + 2 * itemPadding;
}

// In a window 1280 wide the first slot ends at 1268. Items 74 and 36 wide then start at 1194 and
// 1158, touching each other.
std::vector<MenuBarWindow::Slot> MenuBarWindow::layout() const {
    std::vector<Slot> placed;
    int right = width() - rightMargin;
    // The newest item stands leftmost: lay out from the oldest, right to left.
    for (StatusItem* item : bar_.items()) {
        // A hidden item gets no slot, so the others close up and itemRect() answers an empty
        // rectangle for it.
        if (!item->isVisible()) continue;
        const int w = contentWidth(*item);
        placed.push_back({item, QRect(right - w, 0, w, height)});
        right -= w;
    }
    return placed;
}

QRect MenuBarWindow::itemRect(const StatusItem& item) const {
    for (const Slot& s : layout())
        if (s.item == &item) return s.rect;
    return {};
}

Rect MenuBarWindow::frameOf(const StatusItem& item) const {
    const QRect r = itemRect(item);
    if (r.isEmpty() || !isVisible()) return {};
    const QPoint global = mapToGlobal(r.topLeft());
    return {double(global.x()), double(global.y()), double(r.width()), double(r.height())};
}

StatusItem* MenuBarWindow::itemAt(QPoint p) const {
    for (const Slot& s : layout())
        if (s.rect.contains(p)) return s.item;
    return nullptr;
}

void MenuBarWindow::paintEvent(QPaintEvent*) {
    const Appearance appearance = Application::shared().effectiveAppearance();
    const qt::Chrome& c = qt::chrome(appearance);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.fillRect(rect(), c.barBackground);
    const double scale = devicePixelRatioF();
    for (const Slot& s : layout()) {
        const StatusBarButton& b = *s.item->button();
        if (b.isHighlighted()) {
            p.setPen(Qt::NoPen);
            p.setBrush(c.barHighlight);
            p.drawRoundedRect(QRectF(s.rect).adjusted(1, 2, -1, -2), 4, 4);
        }
        // Content starts at the left padding whatever the slot's width, so a fixed length wider
        // than the content leaves its spare room on the right.
        double x = s.rect.x() + itemPadding;
        const bool image = showsImage(b);
        const bool title = showsTitle(b);
        // Both lambdas share x and move it past what they draw, so the order of the calls below is
        // the order on screen.
        auto drawImage = [&] {
            const Size size = b.image()->size();
            QImage pixels = qt::renderImage(*b.image(), scale, c.barText);
            if (!pixels.isNull()) {
                // Tells the painter how many pixels make one unit: at a scale of 2, an image of 36
                // pixels is drawn 18 wide.
                pixels.setDevicePixelRatio(scale);
                p.drawImage(QPointF(x, (height - size.height) / 2.0), pixels);
            }
            // Advances even when no pixels came back, which keeps the title where contentWidth()
            // made room for it.
            x += size.width;
        };
        auto drawTitle = [&] {
            const QFont f = barFont();
            const QFontMetricsF m(f);
            p.setFont(f);
            p.setPen(c.barText);
            // Centres the line of text, then goes down to its baseline: a height of 17 with an
            // ascent of 13 gives 3.5 + 13 = 16.5.
            const double baseline = (height - m.height()) / 2.0 + m.ascent();
            const QString text = QString::fromStdString(b.title());
            p.drawText(QPointF(x, baseline), text);
            x += m.horizontalAdvance(text);
        };
        if (image && title && titleLeads(b.imagePosition())) {
            drawTitle();
            x += imageTitleGap;
            drawImage();
        } else {
            if (image) drawImage();
            if (image && title) x += imageTitleGap;
            if (title) drawTitle();
        }
    }
}

void MenuBarWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    StatusItem* item = itemAt(event->position().toPoint());
    if (!item) return;
    event->accept();
    // Kept as the last step: a click can run a whole menu before it returns, and the slots found
    // above may be out of date by then.
    qt::guarded("a click on a status item", [item] { item->button()->performClick(); });
}

// A widget has one tooltip of its own, so the item's text is looked up here and the base class is
// not asked. Where no item or no text is found, a tip still showing from a neighbour is hidden.
bool MenuBarWindow::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        StatusItem* item = itemAt(help->pos());
        if (item && !item->button()->toolTip().empty())
            QToolTip::showText(help->globalPos(), QString::fromStdString(item->button()->toolTip()), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

}  // namespace ui
