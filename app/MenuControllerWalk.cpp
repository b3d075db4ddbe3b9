// MenuController: the walk statistics row and the roast beside the duck during and after a walk.
//
// What is here now: no roast and a hidden walk row. Still to come: the roast texts, their clearing
// timer and the walk row's live and last-walk texts.

#include "app/MenuController.h"

std::optional<std::string> MenuController::currentRoast() const { return std::nullopt; }

void MenuController::schedulePostWalkRoastClear() {}

void MenuController::updateWalkStatsItem() {
    if (walkStatsMenuItem) walkStatsMenuItem->setHidden(true);
    if (walkStatsSeparator) walkStatsSeparator->setHidden(true);
}
