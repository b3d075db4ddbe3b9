// MenuController: the status item's icon animations (the walking frames, the on/off morph, the
// blink while awake, the sleeping Z while idle).
//
// What is here now: each animation's state as the refresh reads it, without frames. A transition
// ends at once in its resting state (blink state while awake, the first Z frame while idle), a walk
// shows its first frame, and stopping a walk records it. Still to come: the timers of every
// animation and their frames.

#include "app/MenuController.h"

void MenuController::startWalkAnimation() {
    isWalkingNow = true;
    walkPhase = WalkPhase::leftForward;
    updateUI();
}

void MenuController::stopWalkAnimation() {
    invalidate(walkAnimTimer);
    isWalkingNow = false;
    if (const auto startedAt = walkDetector.walkStartedAt()) {
        lastWalkDuration = now() - *startedAt;
        lastWalkSteps = walkDetector.sessionSteps();
        lastWalkEndedAt = now();
        schedulePostWalkRoastClear();
    }
    updateUI();
}

void MenuController::startTransition(bool toActive) {
    invalidate(transitionTimer);
    transitionToActive = toActive;
    transitionStartedAt.reset();
    // Without frames the transition is over as soon as it starts.
    if (toActive) {
        startBlinkAnimation();
    } else {
        startZzzAnimation();
    }
}

void MenuController::tickTransition() {}

void MenuController::startBlinkAnimation() { invalidate(blinkTimer); }

void MenuController::stopBlinkAnimation() {
    invalidate(blinkTimer);
    blinkActive = false;
}

void MenuController::scheduleNextBlink() {}

void MenuController::fireBlink() {}

void MenuController::startZzzAnimation() {
    invalidate(zzzTimer);
    zzzPhase = 0;
}

void MenuController::stopZzzAnimation() {
    invalidate(zzzTimer);
    zzzPhase.reset();
}

void MenuController::tickZzz() {}
