// SettingsWindow: the Auto tab. The grace period, the summary line and the list of configured
// sources, one row per source with its trust box, its hook-health dot (built-in AI tools only), its
// name and status, "Connect" where its hooks need connecting and "Delete"; the buttons under the
// list and the note line. What the controls do is in SettingsWindowSourceActions.cpp.
//
// The list has no state of its own: every rebuild throws all rows away and reads the sources
// folder, the trusted set and each tool's hook files again, so the rows always show what was true at
// the last rebuild. A rebuild leaves the list where the user had it, as a scroll view does: the same
// scroll offset, and the keyboard focus on the same control of the same source while its row is
// still listed (on the source's box when that control went), so the next click or key lands on the
// row it was aimed at. The new rows' controls take their place in the keyboard order between the
// grace pop-up above the list and the buttons below it.

#include "windows/SettingsWindow.h"

#include "engine/Settings.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "windows/Controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include <iterator>

using windowkit::Label;
using windowkit::qs;
using Info = ExternalSourceWatcher::ConfiguredSourceInfo;
namespace Hooks = ActivitySourceHookInstaller;

namespace {

constexpr int kListHeight = 206;
constexpr int kRowButtonWidth = 72;

// The note under the buttons: at most two lines, the second cut at its tail when the text needs
// more. Its height is always two lines, so a new note never moves the rows above it.
class NoteLabel : public Label {
public:
    NoteLabel() {
        setWordWrap(true);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    void fitHeight() { setFixedHeight(2 * fontMetrics().lineSpacing() + 2); }

protected:
    void changeEvent(QEvent* event) override {
        Label::changeEvent(event);
        if (event->type() == QEvent::FontChange) fitHeight();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.setFont(font());
        const QRect area = contentsRect();
        const QFontMetrics metrics = fontMetrics();
        QTextLayout layout(text(), font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int y = area.top();
        for (int n = 0; n < 2; ++n) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(area.width());
            QString piece = text().mid(line.textStart(), line.textLength());
            // The second line takes the rest of the text, cut at its tail.
            if (n == 1) piece = metrics.elidedText(text().mid(line.textStart()).simplified(), Qt::ElideRight, area.width());
            p.drawText(QPoint(area.left(), y + metrics.ascent()), piece.trimmed());
            y += metrics.lineSpacing();
        }
        layout.endLayout();
    }
};

// The scrolling area of the list. The keyboard's focus entering a row from outside the list (Tab
// from the control above it, Backtab from the one below) brings that row into view, as it does
// moving from row to row; the focus given by code (a rebuild) leaves the list where it is.
class SourceListScroll : public QScrollArea {
public:
    // Watches the focus of the rows' controls made since the last call.
    void watchRows() {
        for (QWidget* control : widget()->findChildren<QWidget*>())
            if (control->focusPolicy() & Qt::TabFocus) control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            auto* row = qobject_cast<QWidget*>(watched);
            while (row && row->parentWidget() != widget()) row = row->parentWidget();
            if (row && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)) ensureWidgetVisible(row, 0, 0);
        }
        return QScrollArea::eventFilter(watched, event);
    }
};

// A label of one line, cut at its tail, that gives up its width before the buttons beside it do.
Label* oneLineLabel(const std::string& text, const ui::Font& font, const ui::Color& color, const QString& name) {
    auto* label = new Label(text);
    label->setObjectName(name);
    label->setModelFont(font);
    label->setTextColor(color);
    label->setElided(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return label;
}

// The hook dot's width. A row without a dot keeps an empty slot this wide, so every name starts at
// the same x.
int hookDotWidth() {
    Label probe("\u25CF");
    probe.setModelFont(ui::Font::systemFont(9));
    return probe.sizeHint().width();
}

// The source key of the row that holds `control`; empty for a control outside the rows.
QString rowKeyOf(QWidget* control, const QWidget* list) {
    static const QString prefix = QStringLiteral("sourceRow.");
    for (QWidget* w = control; w && w != list; w = w->parentWidget())
        if (w->objectName().startsWith(prefix)) return w->objectName().mid(prefix.size());
    return {};
}

struct DotLook {
    ui::Color color;
    const char* toolTip;
};

DotLook hookDot(const Info& source, bool trusted) {
    if (!trusted) return {ui::Color::tertiaryLabelColor(), "Source not selected for Auto"};
    switch (Hooks::hookHealth(source.key)) {
        case Hooks::HookHealth::connected: return {ui::Color::systemGreenColor(), "Hooks connected"};
        case Hooks::HookHealth::needsRepair:
            return {ui::Color::systemOrangeColor(), "Hooks need repair \u2014 use Connect"};
        case Hooks::HookHealth::off: break;
    }
    return {ui::Color::tertiaryLabelColor(), "Disconnected while Auto is off"};
}

// A tooltip that looks like markup would be drawn as rich text; one holding a name from a recipe
// must show that name as written.
QString plainToolTip(const std::string& text) {
    const QString tip = qs(text);
    return Qt::mightBeRichText(tip) ? Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal) : tip;
}

bool isManaged(const Info& source) { return source.isReported() && Hooks::canManageHooks(source.key); }

std::string counted(size_t n, const char* word) { return std::to_string(n) + " " + word; }

}  // namespace

QWidget* SettingsWindow::buildAdvancedView() {
    auto [section, stack] = sectionContainer();
    addHeading("Activity Sources", stack);
    addDesc("Auto trusts selected local work signals.", stack);

    sourceSummary = new Label();
    sourceSummary->setObjectName("sourceSummary");
    sourceSummary->setModelFont(ui::Font::systemFont(11, ui::FontWeight::medium));
    sourceSummary->setTextColor(ui::Color::secondaryLabelColor());
    sourceSummary->setElided(true);
    stack->addWidget(sourceSummary);

    autoGracePopup = new QComboBox;
    autoGracePopup->setObjectName("autoGracePopup");
    for (const GraceOption& option : autoGraceOptions()) windowkit::addTaggedItem(*autoGracePopup, option.title, option.secs);
    autoGracePopup->setCurrentIndex(-1);  // syncSources selects the stored period
    QObject::connect(autoGracePopup, &QComboBox::activated, autoGracePopup, [this] { autoGraceChanged(); });
    addIndentedPopupRow("Nap after:", autoGracePopup, stack);
    addDesc("Duck waits this long after work stops before napping.", stack);
    addGap(stack, 10);

    auto* heading = addHeading("Sources", stack, 11);
    heading->setTextColor(ui::Color::secondaryLabelColor());

    // The rows sit at the top of a 206-point area that scrolls when they need more room. The
    // summary label exists already, so the first rebuild writes the summary too.
    sourceListStack = new QWidget;
    sourceListStack->setObjectName("sourceListStack");
    auto* rows = new QVBoxLayout(sourceListStack);
    rows->setContentsMargins(10, 8, 10, 8);
    rows->setSpacing(0);
    rows->setAlignment(Qt::AlignTop);
    rebuildSourceList();
    auto* scroll = new SourceListScroll;
    sourceListScroll = scroll;
    scroll->setObjectName("sourceListScroll");
    scroll->setWidget(sourceListStack);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFrameShape(QFrame::StyledPanel);  // the bezel; the list draws no background of its own
    // Tab goes through the rows' controls; the area itself is no stop (it would show no ring).
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(false);
    sourceListStack->setAutoFillBackground(false);
    scroll->setFixedHeight(kListHeight);
    scroll->watchRows();
    stack->addWidget(scroll);
    addDesc("Tick sources you trust. Disabled sources cannot wake Duck.", stack);

    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(8);
    const std::pair<const char*, void (SettingsWindow::*)()> actions[] = {
        {"Add Source", &SettingsWindow::addTrustedSource},
        {"Refresh", &SettingsWindow::refreshSourceList},
        {"Restore Defaults", &SettingsWindow::restoreDefaultSources},
    };
    const char* names[] = {"addTrustedSource", "refreshSourceList", "restoreDefaultSources"};
    for (size_t i = 0; i < std::size(actions); ++i) {
        QPushButton* button = makePushButton(actions[i].first, names[i]);
        const auto action = actions[i].second;
        QObject::connect(button, &QPushButton::clicked, button, [this, action] { (this->*action)(); });
        buttonRow->addWidget(button, 0, Qt::AlignVCenter);
    }
    buttonRow->addStretch();
    stack->addWidget(buttons);

    auto* note = new NoteLabel;
    note->setObjectName("sourceActionNote");
    note->setModelFont(ui::Font::systemFont(10));
    note->setTextColor(ui::Color::secondaryLabelColor());
    note->fitHeight();
    sourceActionNote = note;
    stack->addWidget(sourceActionNote);
    return section;
}

void SettingsWindow::syncSources() {
    if (!modeControl) return;
    // Without the owner's answer the stored Auto flag is all the window knows.
    const int mode = currentModeIndex ? currentModeIndex() : (Settings::autoSourceEnabled() ? 2 : 0);
    modeControl->setSelectedSegment(mode);
    rebuildSourceList();
    const long long stored = Settings::autoGraceSecs();
    std::vector<long long> secs;
    for (const GraceOption& option : autoGraceOptions()) secs.push_back(option.secs);
    const long long grace = snapToNearest(stored, secs);
    windowkit::selectItemWithTag(*autoGracePopup, grace);
    if (grace != stored) Settings::setAutoGraceSecs(grace);
    autoGracePopup->setEnabled(Settings::autoSourceEnabled());
}

void SettingsWindow::rebuildSourceList() {
    if (!sourceListStack) return;
    auto* rows = static_cast<QVBoxLayout*>(sourceListStack->layout());

    // Where the user is, taken before the rows go. The window's focus widget is kept while the
    // window is not key too (behind an alert), and is given the focus again when it becomes key.
    const int offset = sourceListScroll ? sourceListScroll->verticalScrollBar()->value() : 0;
    QWidget* focused = sourceListStack->window()->focusWidget();
    QString focusedName, focusedKey;
    if (focused && sourceListStack->isAncestorOf(focused)) {
        focusedName = focused->objectName();
        focusedKey = rowKeyOf(focused, sourceListStack);
        // A focused row that is hidden hands the focus on down the list, and the scroll area follows
        // it to the last row: the focus is let go first.
        focused->clearFocus();
    }

    // The action that asked for this rebuild may belong to one of these rows and still be running:
    // the rows leave the list now and are deleted once control is back in the event loop.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    sourceDeleteTargets.clear();

    const std::vector<Info> sources = ExternalSourceWatcher::configuredSourceInfo();  // read once per rebuild
    if (sources.empty()) {
        auto* empty = new Label("No sources yet. Click Add Source for the setup prompt, then Refresh.");
        empty->setObjectName("sourceListEmpty");
        empty->setModelFont(ui::Font::systemFont(11));
        empty->setTextColor(ui::Color::secondaryLabelColor());
        empty->setWordWrap(true);
        rows->addWidget(empty);
    } else {
        const bool autoOn = Settings::autoSourceEnabled();
        QWidget* focusTarget = nullptr;
        for (const Info& source : sources) {
            QWidget* row = makeSourceRow(source, autoOn);
            rows->addWidget(row);
            // Shown now rather than at the next turn of the event loop, so that the window, becoming
            // key, gives the focus back to the new control and not to the first one it finds.
            row->show();
            sourceDeleteTargets[source.folderSlug] = source;
            if (!focusedKey.isEmpty() && qs(source.key) == focusedKey) {
                focusTarget = row->findChild<QWidget*>(focusedName);
                if (!focusTarget) focusTarget = row->findChild<QWidget*>("sourceToggle." + focusedKey);
            }
        }
        if (focusTarget) focusTarget->setFocus(Qt::OtherFocusReason);
    }
    updateSourceSummary(sources);
    // The old rows' range still holds until the new rows are laid out; a shorter list then clips
    // the offset to its end.
    if (sourceListScroll) sourceListScroll->verticalScrollBar()->setValue(offset);
    // The new rows' controls come between the controls above the list and those below it.
    windowkit::orderFocusAsShown(*sourceListStack->window());
    if (sourceListScroll) static_cast<SourceListScroll*>(sourceListScroll)->watchRows();
}

QWidget* SettingsWindow::makeSourceRow(const Info& source, bool autoOn) {
    const bool trusted = Settings::isSourceEnabled(source.key);
    const QString key = qs(source.key), slug = qs(source.folderSlug);
    auto* row = new QWidget;
    row->setObjectName("sourceRow." + key);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 6, 0, 6);
    line->setSpacing(8);

    auto* box = new QCheckBox;
    box->setObjectName("sourceToggle." + key);
    box->setProperty("identifier", key);
    box->setChecked(trusted);
    if (source.key != source.displayName) box->setToolTip(plainToolTip("Source key: " + source.key));
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QObject::connect(box, &QCheckBox::clicked, box, [this, box] { sourceToggled(box); });
    line->addWidget(box, 0, Qt::AlignVCenter);

    const int dotWidth = hookDotWidth();
    if (isManaged(source)) {
        const DotLook look = hookDot(source, trusted);
        auto* dot = new Label("\u25CF");
        dot->setObjectName("hookDot." + key);
        dot->setModelFont(ui::Font::systemFont(9));
        dot->setTextColor(look.color);
        dot->setToolTip(look.toolTip);
        dot->setFixedWidth(dotWidth);
        dot->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        line->addWidget(dot, 0, Qt::AlignVCenter);
    } else {
        auto* slot = new QWidget;
        slot->setObjectName("hookDotSlot." + key);
        slot->setFixedWidth(dotWidth);
        line->addWidget(slot);
    }

    auto* column = new QWidget;
    auto* text = new QVBoxLayout(column);
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(0);
    text->addWidget(oneLineLabel(source.displayName, ui::Font::systemFont(12, ui::FontWeight::semibold),
                                 ui::Color::labelColor(), "sourceName." + key));
    text->addWidget(oneLineLabel(sourceStatus(source, trusted), ui::Font::systemFont(10),
                                 ui::Color::secondaryLabelColor(), "sourceStatus." + key));
    column->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    line->addWidget(column, 0, Qt::AlignVCenter);
    line->addStretch(1);  // the spacer takes the free width

    auto rowButton = [&](const char* title, const QString& name, const std::string& toolTip) {
        QPushButton* button = makePushButton(title);
        button->setObjectName(name);
        button->setProperty("identifier", slug);
        button->setFont(windowkit::font(ui::Font::systemFont(11)));
        button->setFixedWidth(kRowButtonWidth);
        button->setToolTip(plainToolTip(toolTip));
        line->addWidget(button, 0, Qt::AlignVCenter);
        return button;
    };
    if (autoOn && sourceNeedsManagedConnection(source)) {
        QPushButton* connect = rowButton("Connect", "connect." + slug, "Add Tovrel hook entries for " + source.displayName);
        QObject::connect(connect, &QPushButton::clicked, connect, [this, connect] { connectSourceHooks(connect); });
    }
    QPushButton* remove = rowButton("Delete", "delete." + slug, "Remove " + source.displayName + " from Tovrel");
    QObject::connect(remove, &QPushButton::clicked, remove, [this, remove] { deleteSource(remove); });
    return row;
}

void SettingsWindow::updateSourceSummary(const std::optional<std::vector<Info>>& given) {
    if (!sourceSummary) return;
    const std::vector<Info> sources = given ? *given : ExternalSourceWatcher::configuredSourceInfo();
    const bool autoOn = Settings::autoSourceEnabled();
    size_t trusted = 0;
    for (const Info& source : sources)
        if (Settings::isSourceEnabled(source.key)) ++trusted;
    const std::string mode = autoOn ? "Auto on" : "Auto off \u2014 sources reconnect when Auto turns on";
    const char* dot = " \u00B7 ";
    sourceSummary->setText(qs(mode + dot + counted(trusted, "trusted") + dot + counted(sources.size(), "found")));
    sourceSummary->setTextColor(autoOn ? ui::Color::systemBlueColor() : ui::Color::secondaryLabelColor());
}

std::string SettingsWindow::sourceStatus(const Info& source, bool enabled) {
    const bool needs = sourceNeedsManagedConnection(source);
    const bool autoOn = Settings::autoSourceEnabled();
    if (enabled) return needs && !autoOn ? "Trusted \u2014 connects when Auto is on" : "Trusted for Auto";
    return needs && autoOn ? "Needs connection" : "Available";
}

bool SettingsWindow::sourceNeedsManagedConnection(const Info& source) {
    return isManaged(source) && !Hooks::isHookHealthy(source.key);
}

void SettingsWindow::autoGraceChanged() {
    Settings::setAutoGraceSecs(windowkit::selectedTag(*autoGracePopup).value_or(300));
    if (onChange) onChange();
}
