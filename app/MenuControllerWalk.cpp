// MenuController: what a walk with the laptop shows. Beside the duck, the roast: a short remark
// chosen from the steps (and, at the very start, the seconds) during a walk, and from the walk's
// steps for postWalkRoastWindow after it; a one-shot timer repaints once that window has closed. In
// the menu, the walk row: the running time and steps during a walk, then the last walk's until quit.

#include "app/MenuController.h"

#include "engine/Settings.h"
#include "sources/SessionPresenter.h"

#include <cmath>

namespace {

// The clearing repaint comes a second after the window, so the remark is surely gone by then.
constexpr double roastClearSecs = 6.0;

std::string stepsText(std::int64_t steps) {
    return std::to_string(steps) + (steps == 1 ? " step" : " steps");
}

// Whole seconds, the fraction dropped.
long long wholeSeconds(double seconds) { return static_cast<long long>(std::trunc(seconds)); }

}  // namespace

std::string MenuController::walkingRoast(long long elapsed, std::int64_t steps) {
    if (steps == 0) return elapsed < 3 ? "..." : "you faking?";
    if (steps < 5) return "barely a step";
    if (steps < 20) return "look at you go";
    if (steps >= 60) return "real walk huh";
    return "moving moving";
}

std::string MenuController::afterWalkRoast(std::int64_t steps) {
    if (steps == 0) return "that wasn't a walk";
    // "steps" also for one step: the joke is the number.
    if (steps < 5) return "lol " + std::to_string(steps) + " steps";
    if (steps < 20) return "okay champ";
    if (steps >= 60) return "respectable";
    return "decent walk";
}

std::optional<std::string> MenuController::currentRoast() const {
    if (!Settings::roastEnabled()) return std::nullopt;
    const double t = now();
    if (const auto startedAt = walkDetector.walkStartedAt(); isWalkingNow && startedAt)
        return walkingRoast(wholeSeconds(t - *startedAt), walkDetector.sessionSteps());
    if (lastWalkEndedAt && t - *lastWalkEndedAt < postWalkRoastWindow) return afterWalkRoast(lastWalkSteps);
    return std::nullopt;
}

void MenuController::schedulePostWalkRoastClear() {
    // The slot keeps the timer after it fired, until the next walk's end replaces it.
    startTimer(roastTimer, roastClearSecs, 0, [this] { updateUI(); });
}

std::string MenuController::liveWalkTitle(long long seconds, std::int64_t steps) {
    return "🚶  " + SessionPresenter::mmss(seconds) + "  ·  " + stepsText(steps);
}

std::string MenuController::lastWalkTitle(long long seconds, std::int64_t steps) {
    return "Last walk: " + SessionPresenter::mmss(seconds) + " · " + stepsText(steps);
}

void MenuController::updateWalkStatsItem() {
    if (!walkStatsMenuItem || !walkStatsSeparator) return;
    std::optional<std::string> title;
    if (const auto startedAt = walkDetector.walkStartedAt(); isWalkingNow && startedAt) {
        title = liveWalkTitle(wholeSeconds(now() - *startedAt), walkDetector.sessionSteps());
    } else if (lastWalkDuration) {
        // Stays until quit: nothing clears the last walk.
        title = lastWalkTitle(wholeSeconds(*lastWalkDuration), lastWalkSteps);
    }
    if (title) walkStatsMenuItem->setTitle(*title);
    walkStatsMenuItem->setHidden(!title);
    walkStatsSeparator->setHidden(!title);
}
