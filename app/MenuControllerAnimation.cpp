// MenuController: the status item's icon animations. The duck walks while a walk is in progress
// (a frame every WALK_ANIM_INTERVAL), morphs between its awake and sleeping poses for
// TRANSITION_SECS at 30 frames a second when an engagement starts or ends, blinks every 4 to 6
// seconds while awake, and cycles its sleeping Z every 0.6 seconds while idle.
//
// Each timer changes a few fields and asks updateUI to repaint from them (through repaintFrame,
// which lets it skip what a frame cannot have changed); only the morph draws its own frames, and
// updateUI leaves the image alone while it runs. Every start invalidates its predecessor, so there
// is at most one walk, one morph, one blink and one Z timer at any time (a blink's pause and its
// shut eyes share one timer). The timers run in the common modes (the duck keeps moving while the
// menu is open) and die with the controller.

#include "app/MenuController.h"

#include "duck/IconDrawing.h"
#include "platform/Clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

namespace {

constexpr double transitionFrameSecs = 1.0 / 30.0;
constexpr double blinkSecs = 0.12;
constexpr double blinkPauseMinSecs = 4.0;
constexpr double blinkPauseMaxSecs = 6.0;
constexpr double zzzFrameSecs = 0.6;

// A pause from the closed range of blink pauses. One engine for the process: the pauses only have
// to look unplanned, and seeding once keeps each draw cheap.
double nextBlinkPause() {
    static std::mt19937 engine{std::random_device{}()};
    // uniform_real_distribution leaves out its upper end; the step past it puts 6.0 back in.
    std::uniform_real_distribution<double> pause(
        blinkPauseMinSecs, std::nextafter(blinkPauseMaxSecs, std::numeric_limits<double>::infinity()));
    return std::min(pause(engine), blinkPauseMaxSecs);
}

}  // namespace

// ---------------------------------------------------------------------------------- walking frames

void MenuController::startWalkAnimation() {
    isWalkingNow = true;
    walkPhase = WalkPhase::leftForward;
    updateUI();
    startTimer(walkAnimTimer, WALK_ANIM_INTERVAL, WALK_ANIM_INTERVAL, [this] {
        walkPhase = walkPhase == WalkPhase::leftForward ? WalkPhase::rightForward : WalkPhase::leftForward;
        repaintFrame();
    });
}

void MenuController::stopWalkAnimation() {
    invalidate(walkAnimTimer);
    isWalkingNow = false;
    // A stop without a start time (the detector never declared the walk's start) keeps the last
    // finished walk's figures as they were.
    if (const auto startedAt = walkDetector.walkStartedAt()) {
        const double t = now();
        lastWalkDuration = t - *startedAt;
        lastWalkSteps = walkDetector.sessionSteps();
        lastWalkEndedAt = t;
        schedulePostWalkRoastClear();
    }
    updateUI();
}

// ---------------------------------------------------------------------------------- on/off morph

MenuController::TransitionFrame MenuController::transitionFrame(double progress, bool toActive) {
    const double p = std::clamp(progress, 0.0, 1.0);
    const double e = 1.0 - std::pow(1.0 - p, 3.0);
    const double fromDx = toActive ? IconRenderer::offDx : 1.0, toDx = toActive ? 1.0 : IconRenderer::offDx;
    const double fromDy = toActive ? IconRenderer::offDy : 1.0, toDy = toActive ? 1.0 : IconRenderer::offDy;
    TransitionFrame frame;
    // The last frame lands on the end pose exactly, whatever the rounding of the blend.
    frame.dx = p >= 1.0 ? toDx : fromDx + (toDx - fromDx) * e;
    frame.dy = p >= 1.0 ? toDy : fromDy + (toDy - fromDy) * e;
    // The eyes shut at the half way mark in both directions, so the duck blinks through the morph.
    const bool open = toActive ? p > 0.5 : p < 0.5;
    frame.eyes = open ? DuckEyes::open : DuckEyes::closed;
    return frame;
}

void MenuController::startTransition(bool toActive) {
    // A new morph always starts from its own start pose, even when the last one was cut short.
    transitionStartedAt = platform::Clock::current().now();
    transitionToActive = toActive;
    startTimer(transitionTimer, transitionFrameSecs, transitionFrameSecs, [this] { tickTransition(); });
}

void MenuController::tickTransition() {
    if (!transitionStartedAt) return;
    const double p = std::clamp((platform::Clock::current().now() - *transitionStartedAt) / TRANSITION_SECS, 0.0, 1.0);
    const TransitionFrame frame = transitionFrame(p, transitionToActive);
    setButtonImage(IconRenderer::iconWarped(frame.dx, frame.dy, frame.eyes));
    // The morph shows the duck alone: a roast beside it waits for the resting image.
    if (statusItem) {
        if (auto* button = statusItem->button()) button->setImagePosition(ui::ImagePosition::imageOnly);
    }
    if (p < 1.0) return;
    // Safe inside the timer's own handler: the loop runs a copy of it.
    invalidate(transitionTimer);
    transitionStartedAt.reset();
    if (transitionToActive) {
        startBlinkAnimation();
    } else {
        startZzzAnimation();
    }
    updateUI();
}

// ---------------------------------------------------------------------------------- blink

void MenuController::startBlinkAnimation() {
    invalidate(blinkTimer);
    scheduleNextBlink();
}

void MenuController::stopBlinkAnimation() {
    invalidate(blinkTimer);
    blinkActive = false;
}

void MenuController::scheduleNextBlink() {
    // Replacing the slot drops the timer it held, which has fired already (it is a one-shot one)
    // or was invalidated by whoever started this chain.
    startTimer(blinkTimer, nextBlinkPause(), 0, [this] { fireBlink(); });
}

void MenuController::fireBlink() {
    // A blink that falls due during a walk, a morph or while idle is skipped; the next is planned.
    if (!active || isWalkingNow || transitionTimer) {
        scheduleNextBlink();
        return;
    }
    blinkActive = true;
    repaintFrame();
    // The eyes open again on the chain's own timer, so stopping the blink mid-way ends the chain
    // instead of leaving an opening that plans the next blink.
    startTimer(blinkTimer, blinkSecs, 0, [this] {
        blinkActive = false;
        repaintFrame();
        scheduleNextBlink();
    });
}

// ---------------------------------------------------------------------------------- sleeping Z

void MenuController::startZzzAnimation() {
    // No repaint here: after a morph the caller's updateUI shows frame 0 at once; at the end of
    // set-up the first tick shows frame 1.
    zzzPhase = 0;
    startTimer(zzzTimer, zzzFrameSecs, zzzFrameSecs, [this] { tickZzz(); });
}

void MenuController::stopZzzAnimation() {
    invalidate(zzzTimer);
    zzzPhase.reset();
}

void MenuController::tickZzz() {
    // The phase holds still during a walk or a morph, and resumes where it was.
    if (active || isWalkingNow || transitionTimer) return;
    if (!zzzPhase) {
        zzzPhase = 0;
    } else if (*zzzPhase == 0 || *zzzPhase == 1) {
        zzzPhase = *zzzPhase + 1;
    } else {
        zzzPhase.reset();
    }
    repaintFrame();
}

void MenuController::repaintFrame() {
    const bool outer = std::exchange(inAnimationFrame, true);
    updateUI();
    inAnimationFrame = outer;
}
