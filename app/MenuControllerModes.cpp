// MenuController: the mode machine. It turns the user's choice of Off, On, On for a fixed time or
// Auto into the controller's state, and holds the only two operations that start and end an
// engagement, engage() and disengage(), each a silent no-op when already in its end state.

#include "app/MenuController.h"

#include "engine/Settings.h"
#include "platform/ui/Sound.h"

#include <cstdlib>

MenuController::Mode MenuController::currentMode() const {
    if (Settings::autoSourceEnabled()) return Mode::autoMode;
    return active ? Mode::on : Mode::off;
}

void MenuController::setMode(Mode mode) {
    // A pending end of a timed On never outlives a new choice.
    cancelManualNap();
    switch (mode) {
    case Mode::off:
        // Also when Auto is already off: switching it off removes the hook entries every time.
        setAutoMode(false);
        if (active) disengage();
        Settings::setWasActive(false);
        break;
    case Mode::on:
        // Switching Auto off ends an Auto engagement first, so On then makes a fresh manual one;
        // a manual engagement that already runs goes on unchanged.
        setAutoMode(false);
        if (!active) engage(EngageReason::manual);
        break;
    case Mode::autoMode: {
        // Noted before anything changes.
        const bool manualRunning = active && engageReason == EngageReason::manual;
        setAutoMode(true);
        if (manualRunning) {
            Settings::setWasActive(false);
            const auto facts = autoFacts(sourceMonitor.isAnySourceWorking());
            runAutoActions(AutoEngagePolicy::decide(AutoEngagePolicy::Event::adoptedFromManual, facts));
        }
        break;
    }
    }
    updateUI();
}

void MenuController::selectOff() { setMode(Mode::off); }
void MenuController::selectOn() { setMode(Mode::on); }
void MenuController::selectAuto() { setMode(Mode::autoMode); }

void MenuController::selectOnTimed(const ui::MenuItem& item) {
    setMode(Mode::on);
    // When the battery guard tripped inside the engagement there is nothing to end: a nap end
    // would put "napAt" beside "active":false in the status file for hours.
    if (active) scheduleManualNap(static_cast<double>(item.tag()));
    updateUI();
}

void MenuController::scheduleManualNap(double seconds) {
    cancelManualNap();
    manualNapAt = deadlineAfter(seconds);
    startTimer(manualNapTimer, *manualNapAt - now(), 0, [this] {
        // The run loop calls a copy of this handler, so emptying the slot here is safe.
        manualNapTimer.reset();
        manualNapAt.reset();
        if (active && engageReason == EngageReason::manual) setMode(Mode::off);
    });
    publishStatus();
}

void MenuController::cancelManualNap() {
    invalidate(manualNapTimer);
    manualNapAt.reset();
}

void MenuController::toggleKeepScreen() {
    Settings::setVirtualDisplayEnabled(!Settings::virtualDisplayEnabled());
    applyScreenPolicyNow();
    updateUI();
    publishStatus();
}

void MenuController::engage(EngageReason reason) {
    if (active) return;
    engageReason = reason;
    cancelAutoGrace();
    // Read before applyStack, which decides from it whether the virtual display is suppressed.
    mirrorVetoed = std::getenv("TOVREL_NO_MIRROR") != nullptr;
    mirrorRetries = 0;
    applyStack(true);
    // Its "enable" has started: the hold follows it (and ends a release still being watched).
    helperHold.hold();
    // Before the battery check and the refreshes, which act on and show it.
    active = true;
    Settings::setWasActive(reason == EngageReason::manual);
    playClick();
    startBatteryMonitor();
    // The first battery check may have switched everything off again (Don't Die): then nothing of
    // this engagement may go on running.
    if (!active) return;
    startHelperWatchdog();
    if (Settings::walkEnabled()) (void)walkDetector.start();
    stopZzzAnimation();
    startTransition(true);
    updateUI();
    publishStatus();
    scheduleScreenPolicyReapply();
}

void MenuController::disengage() {
    if (!active) return;
    cancelAutoGrace();
    cancelManualNap();
    active = false;
    Settings::setWasActive(false);
    builtinBacklight.apply(false);
    lidClosedMode.reset();
    lastBuiltinMode.reset();
    applyStack(false);
    stopBatteryMonitor();
    stopHelperWatchdog();
    helperHold.release();
    // Ends a walk in progress through the detector's stop callback.
    walkDetector.stop();
    stopBlinkAnimation();
    startTransition(false);
    updateUI();
    publishStatus();
}

void MenuController::reconcileWalkDetector() {
    if (!active) return;
    if (Settings::walkEnabled()) {
        (void)walkDetector.start();
    } else {
        walkDetector.stop();
    }
}

void MenuController::playClick() {
    if (auto sound = ui::Sound::named("Tink")) {
        sound->setVolume(0.35);
        (void)sound->play();
    }
}
