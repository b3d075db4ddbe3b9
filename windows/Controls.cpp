/*
 * Builds the pieces that windows are assembled from: placement and focus order, labels, buttons,
 * segmented rows, typed combo-box data and painted symbols. Colours are resolved against the
 * application's current appearance, and palette-change events make labels and segmented controls
 * resolve them again. In a segmented control, Space goes through the SegmentKeys event filter to
 * the button's click(), so mouse and keyboard share one path: button group, selection, then
 * action. The buttons' checked state is the record of the selection, while SegmentKeys holds the
 * ring's position apart from it. The combo-box readers rely on the exact variant type that the
 * adding helpers store.
 */
#include "windows/Controls.h"

#include "duck/IconRenderer.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtStyle.h"
#include "windows/WindowGeometry.h"

#include <QButtonGroup>
#include <QEvent>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

namespace windowkit {

QFont font(const ui::Font& f) { return ui::qt::toQFont(f); }
// The bytes are read as UTF-8, which is what fromStdString expects.
QString qs(const std::string& text) { return QString::fromStdString(text); }

void presentCentred(QWidget& w) {
    const QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
    // The available geometry leaves out space reserved by the system, such as a menu bar or dock.
    // With no screen at all, a 1280 by 800 area stands in so the arithmetic still has a rectangle.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    const QSize size = w.frameGeometry().size();
    const ui::Rect r = WindowGeometry::centred(
        {double(available.x()), double(available.y()), double(available.width()), double(available.height())},
        {double(size.width()), double(size.height())});
    // Moved before it is shown, so a hidden window does not first appear at its old place and then
    // jump.
    w.move(static_cast<int>(r.x), static_cast<int>(r.y));
    w.show();
    // Offscreen there is no stacking order to change (and the platform says so on every call).
    if (QGuiApplication::platformName() != "offscreen") w.raise();
    w.activateWindow();
    ui::Application::shared().activate(true);
}

void closeOnCommandW(QWidget& window) {
    // Qt's Control is the Mac's Command, so this one sequence is Command-W there and Control-W here.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), &window);
    // The shortcut answers while this window is the active one. It is a child of the window and so
    // dies with it, which keeps the captured reference valid.
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, &window, [&window] { window.close(); });
}

// Collects the stops in a first pass and links them in a second. Hidden and disabled widgets are
// collected too: Tab passes over them while they are in that state, and they already have their
// place when it ends.
void orderFocusAsShown(QWidget& window) {
    std::vector<QWidget*> stops;
    std::function<void(QWidget&)> visit = [&](QWidget& view) {
        for (QObject* child : view.children()) {
            auto* w = qobject_cast<QWidget*>(child);
            // A dialog or other window parented here has a Tab order of its own, so its whole
            // subtree is left out.
            if (!w || w->isWindow()) continue;
            // Pushed before its children are visited, so a container that takes focus comes ahead
            // of what it holds.
            if (w->focusPolicy() & Qt::TabFocus) stops.push_back(w);
            visit(*w);
        }
    };
    visit(window);
    // Each call places one widget right after another, so the pairs must be linked front to back:
    // stops A, B, C give A-B, then B-C. With fewer than two stops nothing is linked.
    for (size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

namespace {

ui::Appearance appearance() { return ui::Application::shared().effectiveAppearance(); }

}  // namespace

// ---------------------------------------------------------------- Label

Label::Label(const std::string& text, QWidget* parent) : QLabel(qs(text), parent) {
    // Without this, QLabel guesses the format, and text that looks like markup would be rendered
    // as rich text.
    setTextFormat(Qt::PlainText);
    setModelFont(ui::Font::systemFont(0));
    applyColor();
}

// The namespace is spelled out because the inherited font() member would otherwise hide the free
// function.
void Label::setModelFont(const ui::Font& f) { setFont(windowkit::font(f)); }

void Label::setTextColor(const ui::Color& color) {
    // The semantic colour is what is kept; applyColor turns it into a concrete one, and can do so
    // again after an appearance change.
    color_ = color;
    applyColor();
}

void Label::setElided(bool elided) {
    elided_ = elided;
    // Eliding needs a single line. Turning it off later does not bring wrapping back; the caller
    // has to ask for that.
    if (elided) setWordWrap(false);
    // minimumSizeHint depends on the flag, so the layout has to ask for it again.
    updateGeometry();
    update();
}

QString Label::displayedText() const {
    if (!elided_) return text();
    // Measured against the same rectangle paintEvent draws in, so the cut matches the space. The
    // stored text is untouched, and a wider label shows more of it at the next paint.
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize Label::minimumSizeHint() const {
    // An elided label may shrink to its ellipsis; its height stays one line.
    if (elided_) return {fontMetrics().horizontalAdvance(QStringLiteral("…")), QLabel::minimumSizeHint().height()};
    return QLabel::minimumSizeHint();
}

void Label::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // The application's palette follows the appearance; the semantic colour must too. Setting the
    // palette here causes a palette change of its own, hence the guard.
    if (!applying_ && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        applyColor();
}

void Label::paintEvent(QPaintEvent* event) {
    if (!elided_) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    // Reads back the colour applyColor put in the palette, so elided and ordinary labels look
    // alike.
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(QLabel::font());
    p.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, displayedText());
}

void Label::applyColor() {
    // setPalette delivers its PaletteChange before it returns, so the flag must be up around the
    // call or changeEvent would come straight back here.
    applying_ = true;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, ui::qt::toQColor(color_, appearance()));
    setPalette(p);
    applying_ = false;
}

// ---------------------------------------------------------------- the About duck

QLabel* aboutDuckView(int side) {
    // Created without a parent: the caller owns it until it is put into a layout or given one.
    auto* view = new QLabel;
    view->setFixedSize(side, side);
    // A screen ratio of 1 still renders at 2, while a ratio of 3 renders at 3.
    const double scale = std::max(2.0, view->devicePixelRatioF());
    QPixmap pixmap = QPixmap::fromImage(IconRenderer::aboutIcon(side)->render(scale));
    // Tells Qt that the extra pixels are density, not size; otherwise the image would count as
    // larger in points.
    pixmap.setDevicePixelRatio(scale);
    view->setPixmap(pixmap);
    view->setScaledContents(true);
    return view;
}

// ---------------------------------------------------------------- PushButton

QSize PushButton::sizeHint() const {
    // Computed from the base hint on each call, so a new title is taken into account. A base hint
    // of 50 by 20 becomes 66 by 24.
    const QSize hint = QPushButton::sizeHint();
    return {hint.width() + 16, std::max(hint.height(), 24)};
}

// ---------------------------------------------------------------- SegmentKeys

SegmentKeys::SegmentKeys(QWidget& view, std::vector<QAbstractButton*> buttons, std::function<int()> selected)
    : QObject(&view), view_(view), buttons_(std::move(buttons)), selected_(std::move(selected)) {
    view_.setFocusPolicy(Qt::TabFocus);
    for (QAbstractButton* b : buttons_) b->setFocusPolicy(Qt::NoFocus);
    // The filter is a child of the view, so both go away together and the reference to the view
    // stays good.
    view_.installEventFilter(this);
    // Gives the style a ring target before the first focus arrives.
    focusOn(0);
}

void SegmentKeys::focusOn(int index) {
    // With no buttons the upper bound below would be -1, and std::clamp needs a range that is not
    // reversed.
    if (buttons_.empty()) return;
    // Clamping is what stops the ring at the ends: with three buttons and the ring on 2, Right
    // asks for 3 and gets 2.
    focused_ = std::clamp(index, 0, static_cast<int>(buttons_.size()) - 1);
    // The style's ring follows this property while the view has the focus.
    view_.setProperty(ui::qt::Style::focusRingTargetProperty,
                      QVariant::fromValue<QObject*>(buttons_[static_cast<size_t>(focused_)]));
}

bool SegmentKeys::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &view_) return false;
    if (event->type() == QEvent::FocusIn) {
        // Each arrival starts on the selected button, not on the one the ring left last time.
        const int selected = selected_ ? selected_() : -1;
        focusOn(selected >= 0 ? selected : 0);
        // Only observed: the view still handles its own focus event.
        return false;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Arrow keys may carry the keypad modifier, on the Mac for instance, so it is ignored. Any
    // other modifier leaves the key to other handlers.
    if ((key->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier)) != Qt::NoModifier) return false;
    // Left and Right mean directions on the screen, so in a right-to-left row Left moves to the
    // higher index.
    const bool reversed = view_.layoutDirection() == Qt::RightToLeft;
    switch (key->key()) {
    case Qt::Key_Left: focusOn(focused_ + (reversed ? 1 : -1)); return true;
    case Qt::Key_Right: focusOn(focused_ + (reversed ? -1 : 1)); return true;
    case Qt::Key_Space:
        // A held Space presses once; the repeats are swallowed rather than passed on.
        if (key->isAutoRepeat()) return true;
        if (focused_ < static_cast<int>(buttons_.size())) {
            QAbstractButton* b = buttons_[static_cast<size_t>(focused_)];
            // click() emits the same signals as the mouse, so the owner needs no separate keyboard
            // path.
            if (b->isEnabled()) b->click();
        }
        return true;
    default: return false;
    }
}

// ---------------------------------------------------------------- SegmentedControl

SegmentedControl::SegmentedControl(const std::vector<std::string>& labels, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_->setExclusive(false);  // none selected until told; exclusivity is kept by hand below
    for (size_t i = 0; i < labels.size(); ++i) {
        auto* b = new QPushButton(qs(labels[i]), this);
        b->setCheckable(true);
        b->setMinimumWidth(64);
        b->setObjectName(QStringLiteral("segment%1").arg(i));
        // The id equals the index in buttons_, which lets the click handler pass it on as a
        // segment index.
        group_->addButton(b, static_cast<int>(i));
        buttons_.push_back(b);
        row->addWidget(b);
    }
    QObject::connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        // Clicking the segment already selected has just unchecked it, since the group is not
        // exclusive; this checks it again. The action runs in that case too, and finds the
        // selection already up to date.
        setSelectedSegment(id);
        if (action) action();
    });
    // Made after the loop because the button list is handed over as it stands at this point.
    keys_ = new SegmentKeys(*this, buttons_, [this] { return selectedSegment(); });
    restyle();
}

int SegmentedControl::selectedSegment() const {
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->isChecked()) return static_cast<int>(i);
    return -1;
}

void SegmentedControl::setSelectedSegment(int index) {
    // An index that matches no button, such as -1, clears the selection. setChecked does not emit
    // clicked, so the action does not run.
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(static_cast<int>(i) == index);
}

QAbstractButton* SegmentedControl::segment(int index) const {
    return index >= 0 && index < segmentCount() ? buttons_[static_cast<size_t>(index)] : nullptr;
}

void SegmentedControl::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The segments' colours are fixed in their style sheets: made again for the new appearance.
    // A control inside a window hears of the application's new palette as a change of its own
    // palette; only windows get the application's event.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) restyle();
}

void SegmentedControl::restyle() {
    // Rounded ends on the outer segments, the selected one in the accent colour.
    const bool dark = appearance() == ui::Appearance::darkAqua;
    const QString base = dark ? "#4a4a4c" : "#ffffff";
    const QString border = dark ? "#5c5c5e" : "#c6c6c8";
    const QString text = dark ? "#ececec" : "#1d1d1f";
    const QString accent = ui::qt::chrome(appearance()).controlAccent.name();
    // A lone segment is both first and last and gets all four corners rounded. Segments after the
    // first drop their left border, so neighbours share one line instead of showing two.
    for (size_t i = 0; i < buttons_.size(); ++i) {
        const bool first = i == 0, last = i + 1 == buttons_.size();
        buttons_[i]->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %3; border: 1px solid %2; padding: 3px 12px;"
                           " border-top-left-radius: %4px; border-bottom-left-radius: %4px;"
                           " border-top-right-radius: %5px; border-bottom-right-radius: %5px; %6 }"
                           " QPushButton:checked { background: %7; color: white; border-color: %7; }")
                .arg(base, border, text)
                .arg(first ? 6 : 0)
                .arg(last ? 6 : 0)
                .arg(first ? QString() : QStringLiteral("border-left: none;"))
                .arg(accent));
    }
}

// ---------------------------------------------------------------- pop-ups

void addTaggedItem(QComboBox& popup, const std::string& title, long long tag, const QPixmap& image) {
    // Stored explicitly as qlonglong, the type the tag readers test for; a plain int would not be
    // recognised as a tag.
    popup.addItem(QIcon(image), qs(title), QVariant::fromValue<qlonglong>(tag));
}

void addItemWithObject(QComboBox& popup, const std::string& title, const std::string& object, const QPixmap& image) {
    popup.addItem(QIcon(image), qs(title), QVariant(qs(object)));
}

bool selectItemWithTag(QComboBox& popup, long long tag) {
    for (int i = 0; i < popup.count(); ++i) {
        const QVariant data = popup.itemData(i);
        // The type is checked before the value, so a string object "5" is not taken for tag 5.
        // With duplicate tags the first item wins.
        if (data.typeId() == QMetaType::LongLong && data.toLongLong() == tag) {
            popup.setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

std::optional<long long> selectedTag(const QComboBox& popup) {
    const int i = popup.currentIndex();
    // An index of -1 means nothing is selected.
    if (i < 0) return std::nullopt;
    const QVariant data = popup.itemData(i);
    if (data.typeId() != QMetaType::LongLong) return std::nullopt;
    return data.toLongLong();
}

std::optional<std::string> objectAt(const QComboBox& popup, int index) {
    // Also covers the -1 that selectedObject passes on when nothing is selected.
    if (index < 0 || index >= popup.count()) return std::nullopt;
    const QVariant data = popup.itemData(index);
    if (data.typeId() != QMetaType::QString) return std::nullopt;
    return data.toString().toStdString();
}

std::optional<std::string> selectedObject(const QComboBox& popup) { return objectAt(popup, popup.currentIndex()); }

// ---------------------------------------------------------------- symbol images

namespace {

// The outline has 32 points, four per tooth, whose radii run inner, outer, outer, inner. At s = 22
// the teeth reach 10.12 from the centre and the gaps 7.92.
QPainterPath gear(double s) {
    QPainterPath path;
    const QPointF c(s / 2, s / 2);
    const int teeth = 8;
    const double outer = 0.46 * s, inner = 0.36 * s;
    QPolygonF outline;
    for (int i = 0; i < teeth * 4; ++i) {
        const double a = (i / double(teeth * 4)) * 2 * std::numbers::pi;
        const double r = (i % 4 == 1 || i % 4 == 2) ? outer : inner;
        outline << c + QPointF(r * std::cos(a), r * std::sin(a));
    }
    path.addPolygon(outline);
    path.closeSubpath();
    path.addEllipse(c, 0.15 * s, 0.15 * s);
    // The hub circle lies inside the outline, so odd-even filling counts it twice and leaves it
    // open.
    path.setFillRule(Qt::OddEvenFill);
    return path;
}

// Four points joined by curves whose control points sit close to the centre, which pulls the sides
// inwards. For r = 10 they lie 1.12 from the centre on each axis.
QPainterPath star(QPointF c, double r) {
    QPainterPath p;
    const double w = r * 0.28;
    p.moveTo(c.x(), c.y() - r);
    p.quadTo(c.x() + w * 0.4, c.y() - w * 0.4, c.x() + r, c.y());
    p.quadTo(c.x() + w * 0.4, c.y() + w * 0.4, c.x(), c.y() + r);
    p.quadTo(c.x() - w * 0.4, c.y() + w * 0.4, c.x() - r, c.y());
    p.quadTo(c.x() - w * 0.4, c.y() - w * 0.4, c.x(), c.y() - r);
    p.closeSubpath();
    return p;
}

}  // namespace

QPixmap symbolImage(const std::string& name, const QColor& tint, int side, qreal dpr) {
    static const char* const known[] = {"gearshape", "sparkles", "figure.walk", "paintpalette", "info.circle"};
    // Unknown names leave before anything is painted, which is why the last branch below can take
    // info.circle for granted.
    if (std::find(std::begin(known), std::end(known), name) == std::end(known)) return {};
    // Rounded up so a fractional scale loses no edge: 22 points at 1.25 is 27.5, so 28 pixels.
    QPixmap pm(static_cast<int>(std::ceil(side * dpr)), static_cast<int>(std::ceil(side * dpr)));
    // Set before the painter is opened, so the drawing below is in points from 0 to side at any
    // density.
    pm.setDevicePixelRatio(dpr);
    // A new pixmap's contents are undefined until filled.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = side;
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    if (name == "gearshape") {
        p.drawPath(gear(s));
    } else if (name == "sparkles") {
        p.drawPath(star({0.42 * s, 0.58 * s}, 0.36 * s));
        p.drawPath(star({0.78 * s, 0.22 * s}, 0.17 * s));
        p.drawPath(star({0.80 * s, 0.80 * s}, 0.10 * s));
    } else if (name == "figure.walk") {
        p.drawEllipse(QPointF(0.56 * s, 0.14 * s), 0.09 * s, 0.09 * s);
        // The body and limbs are strokes, not filled shapes, so their thickness follows the size:
        // 2.42 points at 22. Round caps and joins hide the seams where the lines meet.
        QPen pen(tint, 0.11 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(0.53 * s, 0.30 * s), QPointF(0.46 * s, 0.58 * s));
        p.drawPolyline(QPolygonF{QPointF(0.46 * s, 0.58 * s), QPointF(0.36 * s, 0.74 * s), QPointF(0.28 * s, 0.92 * s)});
        p.drawPolyline(QPolygonF{QPointF(0.46 * s, 0.58 * s), QPointF(0.62 * s, 0.74 * s), QPointF(0.64 * s, 0.92 * s)});
        p.drawPolyline(QPolygonF{QPointF(0.52 * s, 0.34 * s), QPointF(0.36 * s, 0.44 * s), QPointF(0.30 * s, 0.56 * s)});
        p.drawPolyline(QPolygonF{QPointF(0.52 * s, 0.34 * s), QPointF(0.64 * s, 0.46 * s), QPointF(0.76 * s, 0.50 * s)});
    } else if (name == "paintpalette") {
        QPainterPath path;
        path.addEllipse(QRectF(0.06 * s, 0.14 * s, 0.88 * s, 0.72 * s));
        QPainterPath holes;
        holes.addEllipse(QPointF(0.66 * s, 0.64 * s), 0.10 * s, 0.10 * s);
        for (QPointF c : {QPointF(0.28, 0.40), QPointF(0.46, 0.28), QPointF(0.66, 0.34), QPointF(0.30, 0.62)})
            holes.addEllipse(QPointF(c.x() * s, c.y() * s), 0.07 * s, 0.07 * s);
        // The holes are cut out of the shape rather than painted over, so whatever lies behind the
        // image shows through.
        p.drawPath(path.subtracted(holes));
    } else {  // info.circle
        p.setPen(QPen(tint, 0.08 * s));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(s / 2, s / 2), 0.42 * s, 0.42 * s);
        // The ring needed a pen without a brush; the dot and bar need the reverse, or the outline
        // would thicken them.
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawEllipse(QPointF(s / 2, 0.31 * s), 0.06 * s, 0.06 * s);
        p.drawRoundedRect(QRectF(0.455 * s, 0.43 * s, 0.09 * s, 0.30 * s), 0.03 * s, 0.03 * s);
    }
    return pm;
}

}  // namespace windowkit
