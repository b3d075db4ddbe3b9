// MenuController: the battery guard ("Don't Die") and the helper watchdog, both run on timers while
// the Mac is held awake, started by engage and stopped by disengage.
//
// The guard checks at the start of an engagement and every BATTERY_POLL_SECS; a trip latches,
// disengages and tells the user (a line on standard error in test mode). The latch lives across
// engagements on purpose: after a trip on battery Auto stays off until AC is seen, while a manual On
// still engages and is left alone by the guard until the latch clears.
//
// The watchdog ticks every HelperWatchdog::intervalSecs (never at once) while engaged: it reads the
// live sleep-disabled flag, sends the helper "enable" again when sleep came back on, and keeps the
// strike count, rewriting the status file only when the count crosses the degraded boundary.
//
// What becomes of each "enable" and "disable" is followed by the helper's hold (helperHold): the
// controller says what it wants at each engagement and disengagement and at each re-arm, and shows
// the warning it reports.

#include "app/MenuController.h"

#include "engine/HelperWatchdog.h"
#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/Log.h"
#include "platform/ui/Alert.h"
#include "windows/SettingsWindow.h"

void MenuController::startBatteryMonitor() {
    invalidate(batteryTimer);
    checkBattery();
    // After a trip the engagement is already over: no timer then.
    if (active) startTimer(batteryTimer, BATTERY_POLL_SECS, BATTERY_POLL_SECS, [this] { checkBattery(); });
}

void MenuController::stopBatteryMonitor() { invalidate(batteryTimer); }

void MenuController::checkBattery() {
    if (!active || !Settings::dontDieEnabled()) return;
    if (powerSource.current != PowerSourceMonitor::Source::battery) {
        dontDieTriggered = false;
        return;
    }
    // The guard trips once per latch.
    if (dontDieTriggered) return;
    // No percentage reads as full, so the guard never trips on a reading it does not have.
    const int pct = powerSource.batteryPercent().value_or(100);
    if (pct > Settings::dontDiePct()) return;
    dontDieTriggered = true;
    disengage();
    updateUI();
    showDontDieAlert(pct);
}

void MenuController::showDontDieAlert(int pct) {
    if (isTestMode()) {
        platform::logLine("[Tovrel][TEST] Don't Die fired at " + std::to_string(pct) + "%; disengaged.");
        return;
    }
    ui::Alert alert;
    alert.setAlertStyle(ui::AlertStyle::critical);
    alert.setMessageText("Don't Die");
    alert.setInformativeText("Battery at " + std::to_string(pct) + "%. Tovrel turned itself off — plug in your charger.");
    alert.addButton("Got it");
    ui::Application::shared().activate(true);
    (void)alert.runModal();
}

void MenuController::startHelperWatchdog() {
    startTimer(helperWatchdogTimer, HelperWatchdog::intervalSecs, HelperWatchdog::intervalSecs,
               [this] { helperWatchdogTick(); }, /*tolerance=*/5.0);
}

void MenuController::stopHelperWatchdog() {
    invalidate(helperWatchdogTimer);
    helperStrikes = 0;
}

void MenuController::helperWatchdogTick() {
    auto& helper = TovrelHelper::shared();
    // Without an approved registration there is nobody to re-arm and nothing to count against.
    if (!helper.isEnabled()) {
        helperStrikes = 0;
        return;
    }
    // A fresh reading: the cached one may predate whatever switched sleep back on.
    const auto live = helper.sleepDisabledLiveState(/*forceRefresh=*/true);
    const auto verdict = HelperWatchdog::tick(active, live, static_cast<int>(helperStrikes));
    if (verdict.rearm) helperHold.rearm();
    const bool wasDegraded = HelperWatchdog::degraded(static_cast<int>(helperStrikes));
    helperStrikes = verdict.strikes;
    // Scripts learn of the warning when it appears and when it goes, not at every failed tick.
    if (HelperWatchdog::degraded(static_cast<int>(helperStrikes)) != wasDegraded) publishStatus();
}

void MenuController::checkHelper() {
    if (TovrelHelper::shared().isEnabled() && active && HelperWatchdog::degraded(static_cast<int>(helperStrikes)) &&
        !helperHold.retrying()) {
        helperHold.rearm();
    } else {
        helperHold.retryNow();
    }
    showSettings(SettingsWindow::tovrelGeneral);
}

void MenuController::tryHelperAgain() {
    // Offered only while the registration is enabled, so nothing is registered anew: that would
    // forget the failure the line shows, and the line would read as being checked while the ask
    // runs. A daemon found absent is registered again by the ask itself.
    helperHold.askNow();
    updateUI();
}
