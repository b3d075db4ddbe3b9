// SettingsWindow: the frame (window, toolbar, tab switching and resizing), the layout operations the
// tab builders use, and the whole-window sync.

#include "windows/SettingsWindow.h"

#include "duck/WalkDetector.h"
#include "engine/Settings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtDrawing.h"
#include "windows/Controls.h"
#include "windows/UpdateController.h"
#include "windows/WindowGeometry.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cstdlib>

using windowkit::Label;
using windowkit::qs;

namespace {

struct TabRow {
    const char* identifier;
    const char* label;
    const char* symbol;
};

constexpr TabRow kTabs[] = {
    {SettingsWindow::tovrelGeneral, "General", "gearshape"},
    {SettingsWindow::tovrelAdvanced, "Auto", "sparkles"},
    {SettingsWindow::tovrelWalk, "Walk", "figure.walk"},
    {SettingsWindow::tovrelLook, "Look", "paintpalette"},
    {SettingsWindow::tovrelAbout, "About", "info.circle"},
};

const TabRow* tabRow(const std::string& identifier) {
    for (const TabRow& row : kTabs)
        if (identifier == row.identifier) return &row;
    return nullptr;
}

ui::Rect toRect(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }
QRect toQRect(const ui::Rect& r) {
    return {int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.width)), int(std::lround(r.height))};
}

}  // namespace

// The window itself: the toolbar strip on top, the shown tab's page below; it tells its owner when
// it becomes key and when it closes, and redraws the toolbar's images when the appearance changes.
class SettingsWindow::Frame : public QWidget {
public:
    explicit Frame(SettingsWindow& owner)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
          owner_(owner) {}

    QWidget* toolbar = nullptr;
    QVariantAnimation* animation = nullptr;

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::WindowActivate) owner_.windowDidBecomeKey();
        if (e->type() == QEvent::Close) owner_.windowWillClose();
        if (e->type() == QEvent::ApplicationPaletteChange) owner_.restyleToolbar();
        return QWidget::event(e);
    }
    void resizeEvent(QResizeEvent*) override {
        if (toolbar) toolbar->setGeometry(0, 0, width(), toolbarHeight);
        if (owner_.pages) owner_.pages->setGeometry(0, toolbarHeight, width(), std::max(0, height() - toolbarHeight));
    }
    void paintEvent(QPaintEvent*) override {
        // The toolbar's lower edge.
        QPainter p(this);
        p.setPen(ui::qt::toQColor(ui::Color::separatorColor(), ui::Application::shared().effectiveAppearance()));
        p.drawLine(0, toolbarHeight - 1, width(), toolbarHeight - 1);
    }

private:
    SettingsWindow& owner_;
};

// ---------------------------------------------------------------- constants

const std::vector<long long>& SettingsWindow::dontDiePctOptions() {
    static const std::vector<long long> options{5, 10, 20};
    return options;
}

const std::vector<SettingsWindow::GraceOption>& SettingsWindow::autoGraceOptions() {
    static const std::vector<GraceOption> options{
        {"5 min", 300}, {"15 min", 900}, {"30 min", 1800}, {"1 hour", 3600}, {"3 hours", 10800}};
    return options;
}

long long SettingsWindow::snapToNearest(long long value, const std::vector<long long>& options) {
    // The distance in unsigned arithmetic, exact for any two 64-bit integers, so no stored value,
    // however extreme, can overflow the comparison.
    auto distance = [](long long a, long long b) {
        return a >= b ? static_cast<unsigned long long>(a) - static_cast<unsigned long long>(b)
                      : static_cast<unsigned long long>(b) - static_cast<unsigned long long>(a);
    };
    long long best = options.front();
    for (long long option : options)
        if (distance(value, option) < distance(value, best)) best = option;  // strict: ties keep the earlier
    return best;
}

// ---------------------------------------------------------------- life

SettingsWindow::SettingsWindow()
    : tabIDs{tovrelGeneral, tovrelAdvanced, tovrelWalk, tovrelLook, tovrelAbout} {}

SettingsWindow::~SettingsWindow() {
    // The window goes first, while every field its controls' actions could reach still exists.
    window_.reset();
}

std::string SettingsWindow::shownTab() const {
    if (!pages) return {};
    for (const auto& [id, view] : sectionViews)
        if (view == pages->currentWidget()) return id;
    return {};
}

QWidget* SettingsWindow::sectionView(const std::string& identifier) const {
    auto it = sectionViews.find(identifier);
    return it == sectionViews.end() ? nullptr : it->second;
}

bool SettingsWindow::isResizing() const {
    auto* frame = static_cast<Frame*>(window_.get());
    return frame && frame->animation && frame->animation->state() == QAbstractAnimation::Running;
}

// ---------------------------------------------------------------- show and build

void SettingsWindow::show() {
    if (!window_) window_ = build();
    windowkit::presentCentred(*window_);
    sync();
}

bool SettingsWindow::isOpen() const { return window_ && window_->isVisible(); }

std::unique_ptr<QWidget> SettingsWindow::build() {
    auto frame = std::make_unique<Frame>(*this);
    frame->setObjectName("window");
    frame->setWindowTitle("Tovrel Settings");
    frame->setFont(windowkit::font(ui::Font::systemFont(0)));
    frame->resize(contentWidth, windowHeightFor(360));
    windowkit::closeOnCommandW(*frame);

    // The toolbar: the five tabs, icon above label, centred, one selected at a time.
    auto* toolbar = new QWidget(frame.get());
    toolbar->setObjectName(toolbarIdentifier);
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(2);
    row->addStretch();
    auto* group = new QButtonGroup(toolbar);
    group->setExclusive(true);
    for (const std::string& id : tabIDs) {
        const TabRow* tab = tabRow(id);
        if (!tab) continue;  // the toolbar makes items for the five identifiers only
        auto* item = new QToolButton(toolbar);
        item->setObjectName(qs(id));
        item->setText(tab->label);
        item->setToolTip(tab->label);
        item->setAccessibleName(tab->label);
        item->setCheckable(true);
        item->setAutoRaise(true);
        item->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        item->setIconSize(QSize(22, 22));
        item->setMinimumWidth(64);
        item->setFont(windowkit::font(ui::Font::systemFont(11)));
        group->addButton(item);
        QObject::connect(item, &QToolButton::clicked, item, [this, id] { tabSelected(id); });
        tabItems[id] = item;
        row->addWidget(item);
    }
    row->addStretch();
    // The toolbar is one stop of the keyboard's order, its ring starting on the tab shown.
    std::vector<QAbstractButton*> items;
    for (const std::string& id : tabIDs)
        if (auto it = tabItems.find(id); it != tabItems.end()) items.push_back(it->second);
    new windowkit::SegmentKeys(*toolbar, items, [items] {
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i]->isChecked()) return static_cast<int>(i);
        return -1;
    });
    frame->toolbar = toolbar;
    restyleToolbar();

    pages = new QStackedWidget(frame.get());
    pages->setObjectName("pages");
    using Builder = QWidget* (SettingsWindow::*)();
    const std::pair<const char*, Builder> builders[] = {
        {tovrelGeneral, &SettingsWindow::buildGeneralView}, {tovrelAdvanced, &SettingsWindow::buildAdvancedView},
        {tovrelWalk, &SettingsWindow::buildWalkView},       {tovrelLook, &SettingsWindow::buildLookView},
        {tovrelAbout, &SettingsWindow::buildAboutView},
    };
    for (const std::string& id : tabIDs) {
        for (const auto& [builderId, builder] : builders) {
            if (id != builderId) continue;
            QWidget* section = (this->*builder)();
            section->setObjectName(qs(id) + ".section");
            section->setFixedWidth(contentWidth);
            pages->addWidget(section);
            sectionViews[id] = section;
        }
    }

    frame->animation = new QVariantAnimation(frame.get());
    frame->animation->setDuration(180);
    frame->animation->setEasingCurve(QEasingCurve::InOutQuad);
    QWidget* raw = frame.get();
    QObject::connect(frame->animation, &QVariantAnimation::valueChanged, raw, [raw](const QVariant& value) {
        const QRect r = value.toRect();
        raw->setFixedSize(r.size());
        raw->setGeometry(r);
    });

    windowkit::orderFocusAsShown(*frame);
    tabItems[tovrelGeneral]->setChecked(true);
    window_ = std::move(frame);  // resizeWindow needs the window
    QWidget* general = sectionViews[tovrelGeneral];
    pages->setCurrentWidget(general);
    resizeWindow(general);
    return std::move(window_);
}

void SettingsWindow::restyleToolbar() {
    const ui::Appearance a = ui::Application::shared().effectiveAppearance();
    const QColor tint = ui::qt::toQColor(ui::Color::labelColor(), a);
    const QColor selected = ui::qt::toQColor(ui::Color::systemBlueColor(), a);
    const bool dark = a == ui::Appearance::darkAqua;
    for (auto& [id, item] : tabItems) {
        const TabRow* tab = tabRow(id);
        const qreal dpr = item->devicePixelRatioF();
        QIcon icon;
        icon.addPixmap(windowkit::symbolImage(tab->symbol, tint, 22, dpr), QIcon::Normal, QIcon::Off);
        icon.addPixmap(windowkit::symbolImage(tab->symbol, selected, 22, dpr), QIcon::Normal, QIcon::On);
        item->setIcon(icon);
        // The selected tab shows its icon in the accent colour on a pill; its title stays in the
        // label colour, which reads on the pill where the accent would not.
        item->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 6px; padding: 3px 6px; color: %1; }"
                                           " QToolButton:checked { background: %2; }")
                                .arg(tint.name(QColor::HexArgb), dark ? "rgba(255,255,255,0.12)" : "rgba(0,0,0,0.08)"));
    }
}

// ---------------------------------------------------------------- tabs and resizing

void SettingsWindow::tabSelected(const std::string& identifier) {
    if (auto it = tabItems.find(identifier); it != tabItems.end()) it->second->setChecked(true);
    showTab(identifier);
}

void SettingsWindow::showTab(const std::string& identifier) {
    QWidget* view = sectionView(identifier);
    if (!view || !window_) return;
    pages->setCurrentWidget(view);  // the previous page stays in the stack with all its state
    resizeWindow(view);
}

int SettingsWindow::fittingHeight(QWidget* section) {
    if (QLayout* layout = section->layout()) layout->activate();
    return section->hasHeightForWidth() ? section->heightForWidth(contentWidth) : section->sizeHint().height();
}

void SettingsWindow::resizeWindow(QWidget* toFit) {
    if (!window_) return;
    auto* frame = static_cast<Frame*>(window_.get());
    const int height = windowHeightFor(fittingHeight(toFit));
    const ui::Rect target =
        WindowGeometry::resizedKeepingTopLeft(toRect(frame->geometry()), {double(contentWidth), double(height)});
    frame->animation->stop();
    if (!frame->isVisible()) {
        frame->setFixedSize(toQRect(target).size());
        frame->setGeometry(toQRect(target));
        return;
    }
    // Grows or shrinks downwards from the fixed top edge.
    frame->animation->setStartValue(frame->geometry());
    frame->animation->setEndValue(toQRect(target));
    frame->animation->start();
}

// ---------------------------------------------------------------- layout operations

std::pair<QWidget*, QVBoxLayout*> SettingsWindow::sectionContainer() {
    auto* section = new QWidget;
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(insetX, insetY, insetX, insetY);
    stack->setSpacing(rowSpacing);
    // Rows start at the top; a section taller than its rows leaves the space below them.
    stack->setAlignment(Qt::AlignTop);
    return {section, stack};
}

void SettingsWindow::addGap(QVBoxLayout* in, int height) {
    auto* gap = new QWidget;
    gap->setFixedHeight(height);
    in->addWidget(gap);
}

Label* SettingsWindow::addDesc(const std::string& text, QVBoxLayout* in) {
    auto* label = new Label(text);
    label->setModelFont(ui::Font::systemFont(11));
    label->setTextColor(ui::Color::secondaryLabelColor());
    label->setWordWrap(true);
    in->addWidget(label);  // across the column's full width, wrapping inside it
    return label;
}

void SettingsWindow::addIndentedPopupRow(const std::string& label, QComboBox* popup, QVBoxLayout* in) {
    auto* wrapper = new QWidget;
    auto* row = new QHBoxLayout(wrapper);
    row->setContentsMargins(20, 0, 0, 0);
    row->setSpacing(8);
    auto* text = new Label(label);
    text->setModelFont(ui::Font::systemFont(11));
    text->setTextColor(ui::Color::secondaryLabelColor());
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addWidget(popup, 0, Qt::AlignVCenter);
    row->addStretch();
    in->addWidget(wrapper);
}

Label* SettingsWindow::addHeading(const std::string& text, QVBoxLayout* in, double size) {
    auto* heading = new Label(text);
    heading->setModelFont(ui::Font::systemFont(size, ui::FontWeight::semibold));
    addLeading(heading, in);
    return heading;
}

QCheckBox* SettingsWindow::makeCheckbox(const std::string& title, const char* objectName) {
    auto* box = new QCheckBox(qs(title));
    box->setObjectName(objectName);
    return box;
}

QPushButton* SettingsWindow::makePushButton(const std::string& title, const char* objectName) {
    auto* button = new windowkit::PushButton(qs(title));
    if (objectName) button->setObjectName(objectName);
    button->setAutoDefault(false);
    return button;
}

void SettingsWindow::addLeading(QWidget* control, QVBoxLayout* in) { in->addWidget(control, 0, Qt::AlignLeft); }

// ---------------------------------------------------------------- sync

void SettingsWindow::sync() {
    dontDieCheck->setChecked(Settings::dontDieEnabled());

    const long long storedPct = Settings::dontDiePct();
    const long long pct = snapToNearest(storedPct, dontDiePctOptions());
    windowkit::selectItemWithTag(*dontDiePopup, pct);
    if (pct != storedPct) Settings::setDontDiePct(pct);

    dontDiePopup->setEnabled(Settings::dontDieEnabled());
    roastCheck->setChecked(Settings::roastEnabled());
    loginCheck->setChecked(loginIsEnabled ? loginIsEnabled() : false);
    screenLockCheck->setChecked(Settings::virtualDisplayEnabled());
    if (autoUpdateCheck) autoUpdateCheck->setChecked(UpdateController::shared().automaticChecksEnabled());

    // Asked once per sync: the walk box, its note and the roast box all follow the same answer.
    const bool hardware = WalkDetector::isHardwareAvailable();
    walkCheck->setEnabled(hardware);
    walkCheck->setChecked(hardware && Settings::walkEnabled());
    walkHardwareNote->setVisible(!hardware);
    roastCheck->setEnabled(hardware);

    const std::string skin = Settings::skinId();
    for (int i = 0; i < skinPopUp->count(); ++i) {
        if (windowkit::objectAt(*skinPopUp, i) == skin) {
            skinPopUp->setCurrentIndex(i);
            break;
        }
    }  // no item carries it: the selection stays as it was

    syncSources();
    syncHelper();
    // The note's visibility changes the Walk tab's height; keep the window fitted to what it shows.
    if (pages && pages->currentWidget() == sectionView(tovrelWalk)) resizeWindow(pages->currentWidget());
}

void SettingsWindow::windowWillClose() {
    // A note tells of an action just done; a window opened again later starts without one.
    setSourceNote("");
}

void SettingsWindow::stateChanged() {
    // Under an alert too: the refresh only rewrites what the controls show (a rebuilt source list
    // keeps the window's focus widget), so the alert keeps the focus and nothing else opens.
    if (!window_ || !window_->isVisible()) return;
    windowDidBecomeKey();
}

void SettingsWindow::windowDidBecomeKey() {
    if (!helperStatus) return;
    syncSources();
    syncHelper();
}
