// MenuController: the battery guard ("Don't Die") and the helper watchdog, both run on timers while
// the Mac is held awake, started by engage and stopped by disengage.
//
// What is here now: the guard's check at the start of an engagement and every BATTERY_POLL_SECS,
// its trip (latch, disengage, the alert or its test-mode line), and the watchdog's timer. Still to
// come: the watchdog's tick (the live sleep flag, the re-sent "enable", the strikes).

#include "app/MenuController.h"

#include "engine/HelperWatchdog.h"
#include "engine/Settings.h"
#include "platform/Log.h"
#include "platform/ui/Alert.h"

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
    // The check of the live sleep flag and the re-sent "enable" come with the watchdog.
}
