// MenuController: the status menu (built once, then only retitled, shown and hidden), the full
// refresh updateUI, the status line, the coverage row, the dot title, the menu delegate and the
// one-second live refresh while the menu is open.

#include "app/MenuController.h"

#include "engine/HelperWatchdog.h"
#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/ui/Font.h"
#include "sources/SessionPresenter.h"

#include <cmath>

namespace {

constexpr const char* onGlyph = "●";
constexpr const char* offGlyph = "○";

// The On row's durations, in the order they are offered.
struct TimedOn {
    const char* title;
    std::int64_t seconds;
};
constexpr TimedOn timedOnRows[] = {
    {"For 1 hour", 3600},
    {"For 2 hours", 7200},
    {"For 4 hours", 14400},
    {"For 8 hours", 28800},
};

// A row's action: the operation on the controller, while the controller exists.
ui::MenuItem::Action actionOf(std::weak_ptr<MenuController> weak, void (MenuController::*op)()) {
    return [weak = std::move(weak), op](ui::MenuItem&) {
        if (auto self = weak.lock()) ((*self).*op)();
    };
}

std::shared_ptr<ui::MenuItem> row(const std::string& title, ui::MenuItem::Action action, bool enabled,
                                  bool hidden, const std::string& key = "") {
    auto item = ui::MenuItem::make(title, std::move(action), key);
    item->setEnabled(enabled);
    item->setHidden(hidden);
    return item;
}

std::shared_ptr<ui::MenuItem> separator(bool hidden) {
    auto item = ui::MenuItem::separatorItem();
    item->setHidden(hidden);
    return item;
}

// Whole seconds from now to `deadline`, when more than 0 remain.
std::optional<long long> secondsAhead(const std::optional<double>& deadline, double now) {
    if (!deadline || *deadline - now <= 0) return std::nullopt;
    return static_cast<long long>(std::trunc(*deadline - now));
}

}  // namespace

void MenuController::buildMenu() {
    const std::weak_ptr<MenuController> weak = weak_from_this();
    menu = ui::Menu::make();
    menu->setDelegate(weak);
    // Each row's enabled flag is exactly what the controller sets.
    menu->setAutoenablesItems(false);

    statusMenuItem = row("TOVREL · IDLE", nullptr, false, false);
    coverageItem = row("", actionOf(weak, &MenuController::checkHelper), true, true);
    reconnectMenuItem = row("", nullptr, false, true);
    reconnectSeparator = separator(true);
    offItem = row("Off", actionOf(weak, &MenuController::selectOff), true, false);
    onItem = row("On", actionOf(weak, &MenuController::selectOn), true, false);
    autoItem = row("Auto", actionOf(weak, &MenuController::selectAuto), true, false);
    keepScreenItem = row("Keep screen on when lid closed", actionOf(weak, &MenuController::toggleKeepScreen), true, false);
    sourcesItem = row("", nullptr, false, true);
    sourcesSeparator = separator(true);
    walkStatsMenuItem = row("", nullptr, false, true);
    walkStatsSeparator = separator(true);

    menu->addItem(statusMenuItem);
    menu->addItem(coverageItem);
    menu->addItem(separator(false));
    menu->addItem(reconnectMenuItem);
    menu->addItem(reconnectSeparator);
    menu->addItem(offItem);
    menu->addItem(onItem);
    menu->addItem(autoItem);

    auto timed = ui::Menu::make();
    timed->setAutoenablesItems(false);
    timed->addItem(row("Until you turn it off", actionOf(weak, &MenuController::selectOn), true, false));
    timed->addItem(separator(false));
    for (const TimedOn& choice : timedOnRows) {
        auto item = row(choice.title,
                        [weak](ui::MenuItem& sender) {
                            if (auto self = weak.lock()) self->selectOnTimed(sender);
                        },
                        true, false);
        item->setTag(choice.seconds);
        timed->addItem(item);
    }
    onItem->setSubmenu(timed);

    menu->addItem(separator(false));
    menu->addItem(keepScreenItem);
    menu->addItem(separator(false));
    menu->addItem(sourcesItem);
    menu->addItem(sourcesSeparator);
    menu->addItem(walkStatsMenuItem);
    menu->addItem(walkStatsSeparator);
    menu->addItem(row("Settings…", actionOf(weak, &MenuController::showSettings), true, false, ","));
    menu->addItem(row("Quit Tovrel", actionOf(weak, &MenuController::quitApp), true, false, "q"));
}

void MenuController::menuWillOpen(ui::Menu&) {
    refreshHookHealthCache();
    // Sleep can be left disabled with nothing of this process asking for it: the menu says so.
    if (!active) helperHold.check();
    // A registration approved since the daemon last answered: the row below rests on its answer.
    helperHold.confirm();
    updateUI();
    startMenuRefreshTimer();
}

void MenuController::menuDidClose(ui::Menu&) { stopMenuRefreshTimer(); }

void MenuController::startMenuRefreshTimer() {
    // Never more than one.
    stopMenuRefreshTimer();
    startTimer(menuRefreshTimer, 1.0, 1.0, [this] {
        // Work only while something on the open menu changes by the second.
        if (autoStandDownAt() || manualNapAt || isWalkingNow) updateMenuLiveText();
    });
}

void MenuController::stopMenuRefreshTimer() { invalidate(menuRefreshTimer); }

void MenuController::updateMenuLiveText() {
    updateStatusLine();
    updateWalkStatsItem();
    // The sources submenu a user may be reading stays in place.
    updateSourcesItem(false);
    publishStatus();
}

void MenuController::updateUI() {
    // While the on/off transition runs its frames own the image.
    if (!transitionTimer) {
        if (isWalkingNow) {
            setButtonImage(IconRenderer::walkIcon(walkPhase));
        } else if (active && blinkActive) {
            setButtonImage(IconRenderer::iconBlink());
        } else if (active || helperHold.stillDisabled()) {
            // Sleep still disabled after an Off keeps the Mac awake: the duck says so with the row.
            setButtonImage(IconRenderer::icon(true));
        } else if (!zzzPhase) {
            setButtonImage(IconRenderer::icon(false));
        } else {
            setButtonImage(IconRenderer::iconOffZ(static_cast<int>(*zzzPhase)));
        }
    }
    if (statusItem) {
        if (auto* button = statusItem->button()) {
            // The roast stands left of the duck, one space between them.
            if (const auto roast = currentRoast()) {
                button->setTitle(*roast + " ");
                button->setImagePosition(ui::ImagePosition::imageRight);
            } else {
                button->setTitle("");
                button->setImagePosition(ui::ImagePosition::imageOnly);
            }
        }
    }

    updateStatusLine();
    updateWalkStatsItem();
    updateReconnectItem();

    const Mode mode = currentMode();
    struct ModeRow {
        const std::shared_ptr<ui::MenuItem>& item;
        Mode mode;
        const char* text;
        ui::Color color;
    };
    const ModeRow modeRows[] = {
        {offItem, Mode::off, "Off", ui::Color::systemGrayColor()},
        {onItem, Mode::on, "On", ui::Color::systemGreenColor()},
        {autoItem, Mode::autoMode, "Auto", ui::Color::systemBlueColor()},
    };
    for (const ModeRow& r : modeRows) {
        if (!r.item) continue;
        const bool current = mode == r.mode;
        r.item->setAttributedTitle(dotTitle(current ? onGlyph : offGlyph, r.text, current, r.color));
        // The dot, not a check mark, shows the mode.
        r.item->setState(ui::ControlState::off);
    }
    if (keepScreenItem) {
        const bool keep = Settings::virtualDisplayEnabled();
        keepScreenItem->setAttributedTitle(
            dotTitle(keep ? onGlyph : offGlyph, "Keep screen on", keep, ui::Color::systemGreenColor()));
        keepScreenItem->setState(ui::ControlState::off);
    }

    updateSourcesItem(true);
    publishStatusThrottled();
    followStateInWindows();
}

void MenuController::updateStatusLine() {
    if (statusMenuItem) {
        const double t = now();
        if (!active) {
            statusMenuItem->setAttributedTitle(dotTitle(offGlyph, "TOVREL · IDLE", false));
        } else if (const auto grace = secondsAhead(autoStandDownAt(), t)) {
            statusMenuItem->setAttributedTitle(dotTitle(onGlyph, "TOVREL · ON · naps in " + SessionPresenter::mmss(*grace),
                                                        true, ui::Color::systemOrangeColor()));
        } else if (const auto nap = secondsAhead(manualNapAt, t)) {
            statusMenuItem->setAttributedTitle(dotTitle(onGlyph, "TOVREL · ON · naps in " + SessionPresenter::mmss(*nap),
                                                        true, ui::Color::systemGreenColor()));
        } else if (engageReason == EngageReason::autoPolicy && sourceMonitor.isAnySourceWorking()) {
            statusMenuItem->setAttributedTitle(
                dotTitle(onGlyph, "TOVREL · ON · sources working", true, ui::Color::systemGreenColor()));
        } else {
            statusMenuItem->setAttributedTitle(dotTitle(onGlyph, "TOVREL · ON", true, ui::Color::systemGreenColor()));
        }
    }
    updateCoverageItem();
}

void MenuController::updateCoverageItem() {
    if (!coverageItem) return;
    // The helper's status is asked of the service manager, so only when it can matter: while
    // engaged, and while an Off has not taken or the Mac's flag may be left disabled.
    const auto context = helperContext();
    if (!active && !context.stillDisabled && !publishedSleepDisabled.value_or(false)) {
        coverageItem->setHidden(true);
        return;
    }
    // The flag as the last publish read it: every answer publishes again when it changed, and this
    // runs at each frame of the duck, too often for an `ioreg` run of its own.
    const auto row = HelperPresenter::present(HelperPresenter::read(context, publishedSleepDisabled)).coverageRow;
    coverageItem->setHidden(!row);
    if (row) coverageItem->setTitle(*row);
}

ui::AttributedString MenuController::dotTitle(const std::string& glyph, const std::string& text, bool on,
                                              std::optional<ui::Color> color) {
    const ui::Font font = ui::Font::menuFont(0);
    ui::AttributedString title;
    title.append(glyph + "  ", font,
                 on ? color.value_or(ui::Color::systemGreenColor()) : ui::Color::tertiaryLabelColor());
    title.append(text, font, on ? ui::Color::labelColor() : ui::Color::secondaryLabelColor());
    return title;
}
