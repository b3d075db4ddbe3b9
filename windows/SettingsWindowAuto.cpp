// SettingsWindow: the Auto tab.
//
// What is here now: the tab's column (title, summary line, "Nap after:" with its action, the
// scrolling list area and the note line) and syncSources, which selects the mode segment, snaps and
// selects the grace period and enables it only while Auto is on. Still to come: the source list's
// rows and summary (rebuildSourceList is empty), the source actions, and "Add Source", "Refresh"
// and "Restore Defaults".

#include "windows/SettingsWindow.h"

#include "engine/Settings.h"
#include "windows/Controls.h"

#include <QComboBox>
#include <QScrollArea>
#include <QVBoxLayout>

using windowkit::Label;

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

    // The list's rows sit at the top of a 206-point area that scrolls when they need more room.
    sourceListStack = new QWidget;
    sourceListStack->setObjectName("sourceListStack");
    auto* rows = new QVBoxLayout(sourceListStack);
    rows->setContentsMargins(10, 8, 10, 8);
    rows->setSpacing(0);
    rows->setAlignment(Qt::AlignTop);
    rebuildSourceList();
    auto* scroll = new QScrollArea;
    scroll->setObjectName("sourceListScroll");
    scroll->setWidget(sourceListStack);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFixedHeight(206);
    stack->addWidget(scroll);
    addDesc("Tick sources you trust. Disabled sources cannot wake Duck.", stack);

    sourceActionNote = new Label();
    sourceActionNote->setObjectName("sourceActionNote");
    sourceActionNote->setModelFont(ui::Font::systemFont(10));
    sourceActionNote->setTextColor(ui::Color::secondaryLabelColor());
    sourceActionNote->setWordWrap(true);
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
}

void SettingsWindow::autoGraceChanged() {
    Settings::setAutoGraceSecs(windowkit::selectedTag(*autoGracePopup).value_or(300));
    if (onChange) onChange();
}
