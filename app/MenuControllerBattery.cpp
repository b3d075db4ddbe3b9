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
// A command the daemon did not take (no connection, no greeting, no answer), and a hold lost with a
// daemon that ended, are tried again within seconds rather than at the next tick, backing off from
// HELPER_RETRY_FIRST_SECS to HELPER_RETRY_MAX_SECS until the daemon answers. The release is watched
// the same way: after a disengagement "disable" goes out again until the daemon has answered it or
// the system's flag reads off, and while an attempt has failed with the flag on, the coverage row
// says sleep is still disabled. A quit watches nothing: the daemon's watch of this process ends
// its hold.

#include "app/MenuController.h"

#include "engine/HelperProtocol.h"
#include "engine/HelperWatchdog.h"
#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/Log.h"
#include "platform/ui/Alert.h"

#include <algorithm>
#include <string_view>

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

void MenuController::helperWatchdogTick() { checkHelperHold(/*retry=*/false); }

void MenuController::checkHelperHold(bool retry) {
    auto& helper = TovrelHelper::shared();
    // Without an approved registration there is nobody to re-arm and nothing to count against.
    if (!helper.isEnabled()) {
        helperStrikes = 0;
        return;
    }
    // A fresh reading: the cached one may predate whatever switched sleep back on.
    const auto live = helper.sleepDisabledLiveState(/*forceRefresh=*/true);
    const auto verdict = HelperWatchdog::tick(active, live, static_cast<int>(helperStrikes));
    // A retry re-arms whatever the flag says: a daemon that ended took this process's hold with
    // it, though the flag still reads as it left it until the next daemon switches sleep on.
    const bool rearm = verdict.rearm || (active && retry);
    if (rearm) helper.enable();
    const bool wasDegraded = HelperWatchdog::degraded(static_cast<int>(helperStrikes));
    helperStrikes = verdict.strikes;
    // Scripts learn of the warning when it appears and when it goes, not at every failed tick.
    if (HelperWatchdog::degraded(static_cast<int>(helperStrikes)) != wasDegraded) publishStatus();
    if (rearm) reviewHelperDelivery();
}

void MenuController::reviewHelperDelivery() {
    auto& helper = TovrelHelper::shared();
    const auto& last = helper.lastCommand();
    // Only the command this state calls for counts; its answer, when still to come, reviews again.
    const std::string_view wanted = active ? HelperProtocol::enableCommand : HelperProtocol::disableCommand;
    if (last.command != wanted || (!active && !releasePending)) return;
    switch (last.delivery) {
    case TovrelHelper::Delivery::none:
    case TovrelHelper::Delivery::pending:
        return;
    case TovrelHelper::Delivery::answered:
        stopHelperRetry();
        if (!active) endHelperRelease();
        return;
    case TovrelHelper::Delivery::unanswered:
        break;
    }
    if (!active) {
        const auto live = helper.sleepDisabledLiveState(/*forceRefresh=*/true);
        if (live == std::optional<bool>(false)) {
            endHelperRelease();
            return;
        }
        if (live == std::optional<bool>(true) && !releaseStillDisabled) {
            releaseStillDisabled = true;
            updateUI();
        }
    }
    scheduleHelperRetry();
}

void MenuController::scheduleHelperRetry(double first) {
    // A retry already due keeps its time: an answer that failed again reschedules it when it runs.
    if (helperRetryTimer) return;
    helperRetryDelay = helperRetryDelay == 0 ? first : std::min(helperRetryDelay * 2, HELPER_RETRY_MAX_SECS);
    startTimer(helperRetryTimer, helperRetryDelay, 0, [this] { helperRetryTick(); });
}

void MenuController::helperRetryTick() {
    // The timer has fired; from here it stands only for a retry still to come.
    invalidate(helperRetryTimer);
    auto& helper = TovrelHelper::shared();
    if (!helper.isEnabled()) {
        stopHelperRetry();
        endHelperRelease();
        return;
    }
    if (active) {
        checkHelperHold(/*retry=*/true);
    } else if (releasePending) {
        helper.disable();
        reviewHelperDelivery();
    }
}

void MenuController::stopHelperRetry() {
    invalidate(helperRetryTimer);
    helperRetryDelay = 0;
}

void MenuController::handleHelperDaemonEnded() {
    // Its hold ended with it; a release it answered needs nothing of the next daemon, which starts
    // with sleep on.
    if (!active || !TovrelHelper::shared().isEnabled()) return;
    stopHelperRetry();
    scheduleHelperRetry(HELPER_RETRY_AFTER_END_SECS);
}

void MenuController::startHelperRelease() {
    stopHelperRetry();
    releaseStillDisabled = false;
    releasePending = TovrelHelper::shared().isEnabled();
    reviewHelperDelivery();
}

void MenuController::endHelperRelease() {
    const bool shown = releaseStillDisabled;
    releasePending = false;
    releaseStillDisabled = false;
    if (!active) stopHelperRetry();
    if (shown) updateUI();
}

void MenuController::checkHelper() {
    const bool failing = active ? helperRetryTimer || HelperWatchdog::degraded(static_cast<int>(helperStrikes))
                                : releasePending;
    if (failing && TovrelHelper::shared().isEnabled()) {
        stopHelperRetry();
        helperRetryTick();
    }
    showSettings();
}
