// MenuController: the presenters of the Settings and Welcome windows, which reach the controller only
// through the callbacks installed here.
//
// What is here now: nothing is shown yet. Still to come: making and showing both windows with their
// callbacks.

#include "app/MenuController.h"

void MenuController::showWelcomeIfNeeded() {}

void MenuController::showWelcome() {}

void MenuController::showSettings() {}
