/*
 * Shows a menu as popup windows and runs a nested event loop until the user picks an item or
 * dismisses it. QtMenuPresenter::track makes a MenuSession, whose run() opens the root window,
 * blocks in the loop and returns the chosen item or null. A MenuWindow measures and paints one
 * menu and passes its mouse, key and hide events to the session. The session keeps the open
 * windows in a stack, root first, and opens, places and closes submenus on it; its finish() takes
 * effect once and ends the loop.
 */
#include "platform/ui/QtMenu.h"

#include "platform/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtGuard.h"

#include <QCursor>
#include <QEventLoop>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace ui {
namespace {

// The innermost running session, or null. A session keeps the one it replaced in previous_ and
// puts it back when destroyed, so sessions have to end in reverse order.
MenuSession* currentSession = nullptr;

QRect screenAreaAt(QPoint p) { return qt::visibleFrameAt(p); }

// The model's modifier flags of a key press: Command is Control or Meta here.
unsigned modifiersOf(const QKeyEvent& e) {
    unsigned m = 0;
    // As Control stands for Command, modifierControl is never set here: Ctrl+Shift+S gives
    // modifierCommand and modifierShift.
    if (e.modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) m |= modifierCommand;
    if (e.modifiers() & Qt::ShiftModifier) m |= modifierShift;
    if (e.modifiers() & Qt::AltModifier) m |= modifierOption;
    return m;
}

std::string keyOf(const QKeyEvent& e) {
    const int k = e.key();
    // Qt's codes for printable ASCII keys are the characters themselves, letters in upper case:
    // the A key is 0x41 and gives "a". Arrow and function keys lie far above this range.
    if (k < 0x20 || k > 0x7e) return "";
    return std::string(1, static_cast<char>(std::tolower(k)));
}

}  // namespace

// The modifiers come in a fixed order, whatever the mask: "s" with Command and Shift gives "⇧⌘S".
// layoutSize measures this string and paintEvent draws it.
std::string keyEquivalentText(const MenuItem& item) {
    if (item.keyEquivalent().empty()) return "";
    const unsigned m = item.keyEquivalentModifierMask();
    std::string s;
    if (m & modifierControl) s += "⌃";
    if (m & modifierOption) s += "⌥";
    if (m & modifierShift) s += "⇧";
    if (m & modifierCommand) s += "⌘";
    std::string key = item.keyEquivalent();
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s + key;
}

// ---- MenuWindow ----

MenuWindow::MenuWindow(std::shared_ptr<Menu> menu, MenuSession* session)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      menu_(std::move(menu)),
      session_(session) {
    setObjectName("menu");
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoMouseReplay);  // a click that closes the menu does nothing else
    setMouseTracking(true);
    // In a session a change can also move windows and replace an open submenu, so the session
    // handles it. The callback holds a bare `this`, so the destructor has to remove it.
    listener_ = menu_->addChangeListener([this] {
        if (session_)
            session_->menuChanged(*this);
        else
            relayout();
    });
    relayout();
}

MenuWindow::~MenuWindow() { menu_->removeChangeListener(listener_); }

// Worked out afresh at each call, so no stored layout goes stale. The padding and the two heights
// have to match layoutSize.
std::vector<MenuWindow::Row> MenuWindow::rows() const {
    std::vector<Row> out;
    int y = verticalPadding;
    for (const auto& item : menu_->visibleItems()) {
        const int h = item->isSeparatorItem() ? separatorHeight : rowHeight;
        out.push_back({item, QRect(0, y, width(), h)});
        y += h;
    }
    return out;
}

std::shared_ptr<MenuItem> MenuWindow::itemAt(QPoint local) const {
    for (const Row& r : rows())
        if (r.rect.contains(local)) return r.item;
    return nullptr;
}

QRect MenuWindow::rectOf(const MenuItem& item) const {
    for (const Row& r : rows())
        if (r.item.get() == &item) return r.rect;
    return {};
}

QFont MenuWindow::rowFont() const { return qt::toQFont(menu_->font().value_or(Font::menuFont(0))); }

// Counts for each row what paintEvent draws: image plus 4, title, shortcut, submenu arrow. A
// measure changed here has to change there too. The width is rounded up: with insets of 30 in all,
// content of 99.2 gives 130, unless minimumWidth is larger.
QSize MenuWindow::layoutSize() const {
    const QFont font = rowFont();
    const QFontMetricsF m(font);
    double content = 0;
    int height = 2 * verticalPadding;
    for (const auto& item : menu_->visibleItems()) {
        if (item->isSeparatorItem()) {
            height += separatorHeight;
            continue;
        }
        height += rowHeight;
        double w = item->attributedTitle() ? qt::textWidth(*item->attributedTitle(), font)
                                           : m.horizontalAdvance(QString::fromStdString(item->title()));
        if (item->image()) w += item->image()->size().width + 4;
        const std::string key = keyEquivalentText(*item);
        if (!key.empty()) w += keyGap + m.horizontalAdvance(QString::fromStdString(key));
        if (item->hasSubmenu()) w += keyGap + 8;
        content = std::max(content, w);
    }
    const int width = std::max(minimumWidth, static_cast<int>(std::ceil(leftInset + content + rightInset)));
    return {width, height};
}

void MenuWindow::relayout() {
    const QSize s = layoutSize();
    if (s != size()) resize(s);
    // An item removed or hidden while highlighted has no row any more; kept, it could still be
    // chosen with Return.
    if (highlighted_ && rectOf(*highlighted_).isEmpty()) highlighted_.reset();
    update();
}

// A disabled item clears the highlight. An item can still be disabled after it was highlighted, so
// paintEvent and chose() test again.
void MenuWindow::setHighlighted(std::shared_ptr<MenuItem> item) {
    if (item && !item->isEffectivelyEnabled()) item.reset();
    if (item == highlighted_) return;
    highlighted_ = std::move(item);
    update();
}

void MenuWindow::moveHighlight(int step) {
    std::vector<std::shared_ptr<MenuItem>> choosable;
    for (const Row& r : rows())
        if (!r.item->isSeparatorItem() && r.item->isEffectivelyEnabled()) choosable.push_back(r.item);
    if (choosable.empty()) return;
    auto it = std::find(choosable.begin(), choosable.end(), highlighted_);
    // With nothing highlighted the start lies just outside the list: of three rows, Down goes from
    // -1 to 0 and Up from 3 to 2. At the last row Down is clamped, so the highlight does not wrap.
    long i = it == choosable.end() ? (step > 0 ? -1 : static_cast<long>(choosable.size())) : it - choosable.begin();
    i = std::clamp(i + step, 0L, static_cast<long>(choosable.size()) - 1);
    setHighlighted(choosable[static_cast<std::size_t>(i)]);
}

QImage MenuWindow::render() { return grab().toImage(); }

QImage MenuWindow::renderMenu(const std::shared_ptr<Menu>& menu, const std::shared_ptr<MenuItem>& highlight) {
    MenuWindow window(menu, nullptr);
    window.setHighlighted(highlight);
    return window.render();
}

void MenuWindow::paintEvent(QPaintEvent*) {
    const Appearance appearance = Application::shared().effectiveAppearance();
    const qt::Chrome& c = qt::chrome(appearance);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(QPen(c.menuBorder, 1));
    p.setBrush(c.menuBackground);
    // A pen 1 wide is centred on its path, so the half-pixel inset keeps the whole border inside
    // the window.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);

    const QFont font = rowFont();
    const QFontMetricsF m(font);
    const double scale = devicePixelRatioF();
    for (const Row& r : rows()) {
        const MenuItem& item = *r.item;
        if (item.isSeparatorItem()) {
            const double y = r.rect.top() + r.rect.height() / 2.0;
            p.setPen(QPen(c.separator, 1));
            p.drawLine(QPointF(10, y), QPointF(width() - 10, y));
            continue;
        }
        const bool enabled = item.isEffectivelyEnabled();
        const bool lit = enabled && r.item == highlighted_;
        if (lit) {
            p.setPen(Qt::NoPen);
            p.setBrush(c.menuSelection);
            p.drawRoundedRect(QRectF(r.rect).adjusted(5, 0, -5, 0), 4, 4);
        }
        const QColor text = lit ? c.menuSelectedText : enabled ? c.menuText : c.menuDisabledText;
        // Centres the text in the row, then goes down to its baseline: a row 22 high with text
        // height 16 and ascent 12 gives 3 + 12 = 15 below the row's top.
        const double baseline = r.rect.top() + (rowHeight - m.height()) / 2.0 + m.ascent();
        p.setFont(font);
        p.setPen(text);
        if (item.state() != ControlState::off)
            p.drawText(QPointF(7, baseline), item.state() == ControlState::on ? QString::fromUtf8("✓") : QString::fromUtf8("–"));
        double x = leftInset;
        if (item.image()) {
            const Size size = item.image()->size();
            QImage pixels = qt::renderImage(*item.image(), scale, text);
            if (!pixels.isNull()) {
                // Without this ratio a 16-point image rendered as 32 pixels at scale 2 would be
                // drawn 32 wide.
                pixels.setDevicePixelRatio(scale);
                p.drawImage(QPointF(x, r.rect.top() + (rowHeight - size.height) / 2.0), pixels);
            }
            // Moves on even when the image could not be drawn, since layoutSize counted its width.
            x += size.width + 4;
        }
        if (item.attributedTitle()) {
            qt::drawText(p, *item.attributedTitle(), x, baseline, font, text, appearance,
                         lit ? c.menuSelectedText : QColor());
        } else {
            p.drawText(QPointF(x, baseline), QString::fromStdString(item.title()));
        }
        const std::string key = keyEquivalentText(item);
        if (!key.empty()) {
            const QString k = QString::fromStdString(key);
            // Set again, because drawing an attributed title leaves the painter with its last
            // run's font and pen.
            p.setFont(font);
            p.setPen(lit ? c.menuSelectedText : enabled ? c.menuSecondaryText : c.menuDisabledText);
            p.drawText(QPointF(width() - rightInset - m.horizontalAdvance(k), baseline), k);
        }
        if (item.hasSubmenu()) {
            const double cx = width() - rightInset, cy = r.rect.top() + rowHeight / 2.0;
            QPainterPath chevron;
            chevron.moveTo(cx - 4, cy - 4.5);
            chevron.lineTo(cx, cy);
            chevron.lineTo(cx - 4, cy + 4.5);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(text, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPath(chevron);
        }
    }
}

void MenuWindow::mouseMoveEvent(QMouseEvent* e) {
    // The position is global because a popup can receive mouse events that happen outside it, over
    // another menu window or over none; the session finds the window itself.
    if (session_) session_->mouse(QEvent::MouseMove, e->globalPosition().toPoint(), e->button());
}

void MenuWindow::mousePressEvent(QMouseEvent* e) {
    if (session_) session_->mouse(QEvent::MouseButtonPress, e->globalPosition().toPoint(), e->button());
}

void MenuWindow::mouseReleaseEvent(QMouseEvent* e) {
    if (session_) session_->mouse(QEvent::MouseButtonRelease, e->globalPosition().toPoint(), e->button());
}

void MenuWindow::keyPressEvent(QKeyEvent* e) {
    if (session_)
        session_->key(*e);
    else
        QWidget::keyPressEvent(e);
}

void MenuWindow::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    if (session_) session_->windowHidden(*this);
}

// ---- MenuSession ----

MenuSession::MenuSession(std::shared_ptr<Menu> root, const Rect& anchor)
    : root_(std::move(root)), anchor_(anchor), previous_(currentSession) {
    currentSession = this;
}

MenuSession::~MenuSession() {
    finished_ = true;  // hiding the windows below must not re-enter finish()
    // Deepest first, so a submenu goes before its parent. run()'s loop has returned by now, so no
    // handler of these windows is still running.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) delete *it;
    windows_.clear();
    currentSession = previous_;
}

MenuSession* MenuSession::current() { return currentSession; }

std::shared_ptr<MenuItem> MenuSession::run() {
    auto* window = new MenuWindow(root_, this);
    windows_.push_back(window);
    opener_ = anchor_.isEmpty() ? QCursor::pos()
                                : QPoint(static_cast<int>(anchor_.x), static_cast<int>(std::lround(anchor_.maxY())));
    if (const auto& item = root_->positioningItem()) {
        // Over the pop-up button: the row's content where the button's begins.
        const Point at = root_->positioningLocation();
        const QRect row = window->rectOf(*item);
        // Puts the middle of the item's row on positioningLocation: with the location at y 200 and
        // the row's centre 37 down the window, the top goes to 163. place() may still shift it to
        // fit the screen.
        opener_ = QPoint(static_cast<int>(std::lround(at.x)) - MenuWindow::leftInset,
                         static_cast<int>(std::lround(at.y)) - (row.isEmpty() ? 0 : row.center().y()));
        window->setHighlighted(item);
    }
    place(0);
    window->show();
    // The release that ends the click opening a menu over its opener lands on a row: it does not
    // choose that row unless the pointer left it first.
    if (root_->positioningItem()) underOpening_ = window->itemAt(window->mapFromGlobal(QCursor::pos()));
    // The session may already have finished while the window was being shown; loop_ was null then,
    // so nothing would quit a loop entered now.
    if (!finished_) {
        QEventLoop loop;
        loop_ = &loop;
        loop.exec();
        // The loop is about to go out of scope. If something other than finish() ended it, hiding
        // the root below leads to finish(), which must not find a dead pointer.
        loop_ = nullptr;
    }
    closeBelow(0);
    return chosen_;
}

// The first call wins. finished_ is set before anything is hidden, because hiding the root comes
// back through windowHidden, which would otherwise finish with null and lose the choice.
void MenuSession::finish(std::shared_ptr<MenuItem> chosen) {
    if (finished_) return;
    finished_ = true;
    chosen_ = std::move(chosen);
    closeBelow(0);
    if (loop_) loop_->quit();
}

int MenuSession::depthOf(const MenuWindow& window) const {
    for (std::size_t i = 0; i < windows_.size(); ++i)
        if (windows_[i] == &window) return static_cast<int>(i);
    return -1;
}

// Closes from the deepest window until `depth` are left, but never removes the root: with root, A
// and B open, 2 closes B, 1 closes B and A, and 0 also hides the root. The root stays in the stack
// because this can run inside its own event handler; the destructor deletes it.
void MenuSession::closeBelow(int depth) {
    if (depth < 0) return;
    while (static_cast<int>(windows_.size()) > std::max(depth, 1)) {
        MenuWindow* w = windows_.back();
        // Off the stack before it is hidden, so depthOf no longer finds it and its hide event
        // cannot start another round of closing.
        windows_.pop_back();
        w->detach();  // it may outlive the session until its deferred deletion
        w->hide();
        w->menu().notifyDidClose();
        w->deleteLater();
    }
    if (depth == 0 && !windows_.empty() && windows_.front()->isVisible()) windows_.front()->hide();
}

// Deepest first: a submenu overlaps its parent, and the pointer belongs to the one on top.
MenuWindow* MenuSession::windowAt(QPoint global) const {
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if ((*it)->isVisible() && (*it)->geometry().contains(global)) return *it;
    return nullptr;
}

void MenuSession::openSubmenu(MenuWindow& parent, const std::shared_ptr<MenuItem>& item) {
    const int depth = depthOf(parent);
    if (depth < 0 || !item || !item->hasSubmenu() || !item->isEffectivelyEnabled()) return;
    if (depth + 1 < static_cast<int>(windows_.size()) && windows_[depth + 1]->menuRef() == item->submenu()) return;
    closeBelow(depth + 1);
    std::shared_ptr<Menu> submenu = item->submenu();
    // Announced before the window is built, so items filled in now are measured from the start.
    submenu->notifyWillOpen();
    if (finished_ || parent.highlighted() != item || item->submenu() != submenu) return;  // the delegate changed it
    auto* child = new MenuWindow(submenu, this);
    windows_.push_back(child);
    place(depth + 1);
    child->show();
}

void MenuSession::place(int depth) {
    if (depth < 0 || depth >= static_cast<int>(windows_.size())) return;
    MenuWindow& window = *windows_[static_cast<std::size_t>(depth)];
    if (depth == 0) {
        // Under its opener, kept on the screen.
        const QRect area = screenAreaAt(opener_);
        // right() and bottom() are the last pixels inside, hence the + 1: on an area from 0 to
        // 1279, a menu 200 wide opened at 1200 moves to 1080. The inner max keeps the limits in
        // order for std::clamp when the menu is larger than the screen.
        window.move(std::clamp(opener_.x(), area.left(), std::max(area.left(), area.right() + 1 - window.width())),
                    std::clamp(opener_.y(), area.top(), std::max(area.top(), area.bottom() + 1 - window.height())));
        return;
    }
    // Beside the row that opened it: to the right of its menu, or to the left where the screen
    // ends; its top on the row's.
    const MenuWindow& parent = *windows_[static_cast<std::size_t>(depth - 1)];
    const QRect row = parent.highlighted() ? parent.rectOf(*parent.highlighted()) : QRect();
    const QPoint rowTop = parent.mapToGlobal(row.topLeft());
    const QRect area = screenAreaAt(rowTop);
    // Overlaps the parent slightly: a parent at 1100, 170 wide, has right() 1269, so x is 1267. If
    // a submenu 150 wide does not fit there, it goes to 1100 - 150 + 2 = 952.
    int x = parent.geometry().right() - 2;
    if (x + window.width() > area.right() + 1) x = parent.geometry().left() - window.width() + 2;
    x = std::max(x, area.left());  // with room on neither side, over its parent rather than off the screen
    int y = rowTop.y() - MenuWindow::verticalPadding;
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - window.height()));
    window.move(x, y);
}

// Deeper windows close unless they belong to the row under the pointer, so going back from a
// submenu to its own row leaves it open.
void MenuSession::hovered(MenuWindow& window, const std::shared_ptr<MenuItem>& item) {
    const int depth = depthOf(window);
    if (depth < 0) return;
    const bool childIsItsSubmenu = item && depth + 1 < static_cast<int>(windows_.size()) &&
                                   windows_[depth + 1]->menuRef() == item->submenu();
    if (!childIsItsSubmenu) closeBelow(depth + 1);
    // Has to come before openSubmenu, which gives up on an item not highlighted in its parent.
    window.setHighlighted(item && !item->isSeparatorItem() ? item : nullptr);
    if (item && item->hasSubmenu()) openSubmenu(window, item);
}

void MenuSession::chose(MenuWindow&, const std::shared_ptr<MenuItem>& item) {
    if (!item || item->isSeparatorItem() || item->hasSubmenu() || !item->isEffectivelyEnabled()) return;
    finish(item);
}

void MenuSession::mouse(QEvent::Type type, QPoint global, Qt::MouseButton button) {
    MenuWindow* w = windowAt(global);
    const auto item = w ? w->itemAt(w->mapFromGlobal(global)) : nullptr;
    switch (type) {
        case QEvent::MouseMove:
            // Once the pointer has been elsewhere the opening row loses its exemption for good, so
            // returning and releasing there chooses it.
            if (item != underOpening_) underOpening_.reset();
            if (w) hovered(*w, item);
            break;
        case QEvent::MouseButtonPress:
            if (!w) {
                finish(nullptr);  // outside every menu window
            } else if (item && item->hasSubmenu()) {
                // A press only opens a submenu; plain items wait for the release, so the user can
                // press, drag and let go on another row.
                hovered(*w, item);
            }
            break;
        case QEvent::MouseButtonRelease:
            if (item && item == underOpening_) break;
            if (w && button == Qt::LeftButton) chose(*w, item);
            break;
        default: break;
    }
}

void MenuSession::key(QKeyEvent& e) {
    if (windows_.empty()) return;
    MenuWindow& top = *windows_.back();
    const unsigned mods = modifiersOf(e);
    if (mods & modifierCommand) {
        // Looked up from the root, whichever submenu is open. A Command press that matches nothing
        // ends here and does not count as typing.
        if (auto item = root_->itemForKeyEquivalent(keyOf(e), mods)) finish(item);
        return;
    }
    switch (e.key()) {
        case Qt::Key_Escape:
            // As on the Mac: the whole menu closes, from whichever level; Left closes one.
            finish(nullptr);
            break;
        case Qt::Key_Down:
        case Qt::Key_Up:
            top.moveHighlight(e.key() == Qt::Key_Down ? 1 : -1);
            closeBelow(static_cast<int>(windows_.size()));
            break;
        case Qt::Key_Right:
            if (top.highlighted() && top.highlighted()->hasSubmenu()) {
                openSubmenu(top, top.highlighted());
                // A new last window means the submenu did open; its first choosable row is lit, so
                // the arrow keys go on from there.
                if (windows_.back() != &top) windows_.back()->moveHighlight(1);
            }
            break;
        case Qt::Key_Left:
            if (windows_.size() > 1) closeBelow(static_cast<int>(windows_.size()) - 1);
            break;
        case Qt::Key_Space:
            // A space inside a title being typed is part of it.
            if (!typed_.isEmpty() && platform::Clock::current().now() - typedAt_ <= typeSelectSecs) {
                // The time limit is the one typeSelect uses, so the space is added to typed_
                // rather than starting a new word.
                typeSelect(top, e.text());
                break;
            }
            [[fallthrough]];
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (auto item = top.highlighted()) {
                if (item->hasSubmenu()) {
                    openSubmenu(top, item);
                    if (windows_.back() != &top) windows_.back()->moveHighlight(1);
                } else {
                    chose(top, item);
                }
            }
            break;
        default:
            // Tab and Backspace carry control characters as their text, which are not printable
            // and so are not taken as typing.
            if (!e.text().isEmpty() && e.text().at(0).isPrint()) typeSelect(top, e.text());
            break;
    }
}

// Keys typed close together add up: "s" then "e" within typeSelectSecs looks for "se", after a
// longer pause for "e" alone. Without a match the highlight stays where it was.
void MenuSession::typeSelect(MenuWindow& window, const QString& text) {
    const double now = platform::Clock::current().now();
    if (typed_.isEmpty() || now - typedAt_ > typeSelectSecs) typed_.clear();
    typed_ += text;
    typedAt_ = now;
    for (const MenuWindow::Row& r : window.rows()) {
        const MenuItem& item = *r.item;
        if (item.isSeparatorItem() || !item.isEffectivelyEnabled()) continue;
        // The row's title, as the platform matches it; a row with an attributed title only is
        // matched on what it shows. A glyph in front of the words (a state dot, a warning sign)
        // is not what the user types: the title is matched from its first letter or digit.
        const QString title = QString::fromStdString(item.title().empty() ? item.displayedTitle() : item.title());
        // For "● Running" this stops at 2, so "ru" finds it. A title with no letter or digit
        // leaves nothing to compare and never matches.
        qsizetype first = 0;
        while (first < title.size() && !title.at(first).isLetterOrNumber()) ++first;
        if (QStringView(title).mid(first).startsWith(typed_, Qt::CaseInsensitive)) {
            window.setHighlighted(r.item);
            return;
        }
    }
}

void MenuSession::menuChanged(MenuWindow& window) {
    // Sized first, because place() works from the new size. A window outside the stack, or one in
    // a finished session, gets no more than this.
    window.relayout();
    const int depth = depthOf(window);
    if (depth < 0 || finished_) return;
    // A menu that grew or shrank stands where it would have opened at its new size, and so do the
    // submenus beside it: one on the left of its parent keeps its right edge at the parent's, and
    // none grows over the menu it came from or past the screen's edge.
    for (int d = depth; d < static_cast<int>(windows_.size()); ++d) place(d);
    // A submenu replaced while open: show the new one in its place.
    if (depth + 1 < static_cast<int>(windows_.size())) {
        const auto& lit = window.highlighted();
        if (!lit || lit->submenu() != windows_[depth + 1]->menuRef()) {
            // Also reached when the highlight is gone or its item has lost its submenu; the old
            // window then just closes.
            closeBelow(depth + 1);
            if (lit && lit->hasSubmenu()) openSubmenu(window, lit);
        }
    }
}

// Acts only on hides from outside: finished_ stops those made by finish(), and a submenu closed by
// closeBelow has left the stack and gets depth -1. A submenu hidden from outside takes the deeper
// ones with it.
void MenuSession::windowHidden(MenuWindow& window) {
    if (finished_) return;
    const int depth = depthOf(window);
    if (depth == 0)
        finish(nullptr);  // the window system closed the menu (a click elsewhere)
    else if (depth > 0 && depth < static_cast<int>(windows_.size()))
        closeBelow(depth);
}

// ---- QtMenuPresenter ----

std::shared_ptr<MenuItem> QtMenuPresenter::track(Menu& menu, const Rect& anchor) {
    // Holds the menu alive while it is open, which requires that a shared_ptr already owns it.
    MenuSession session(menu.shared_from_this(), anchor);
    return session.run();
}

namespace {

// The running session of `menu`, or nullptr.
MenuSession* sessionOf(const Menu& menu) {
    // Only the innermost session and its root menu count: a submenu, or the menu of a session that
    // another one was opened over, gives null.
    MenuSession* s = MenuSession::current();
    return s && !s->windows().empty() && &s->windows().front()->menu() == &menu ? s : nullptr;
}

}  // namespace

void QtMenuPresenter::cancel(Menu& menu) {
    if (MenuSession* s = sessionOf(menu)) s->finish(nullptr);
}

// Ends tracking as if the user had picked `chosen`, without the checks chose() makes. False means
// this menu is not being tracked and nothing was done.
bool QtMenuPresenter::finish(Menu& menu, std::shared_ptr<MenuItem> chosen) {
    MenuSession* s = sessionOf(menu);
    if (!s) return false;
    s->finish(std::move(chosen));
    return true;
}

}  // namespace ui
