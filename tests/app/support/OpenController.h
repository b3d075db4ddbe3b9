#pragma once
// A MenuController whose own state is open to the code that sets and reads it from outside: the
// controller's logic tests and its benchmark. The application and the screenshots use
// MenuController itself, through its public operations.

#include "app/MenuController.h"

namespace apptest {

class OpenController : public MenuController {
public:
    using MenuController::WindowFacts;
    using MenuController::stack;
    using MenuController::powerSource;
    using MenuController::lidMonitor;
    using MenuController::walkDetector;
    using MenuController::sourceMonitor;
    using MenuController::externalWatcher;
    using MenuController::builtinBacklight;
    using MenuController::mirrorVetoed;
    using MenuController::mirrorRetries;
    using MenuController::lastBuiltinMode;
    using MenuController::topologyYankWatch;
    using MenuController::lastNotifiedYank;
    using MenuController::builtinWasOnline;
    using MenuController::lidClosedMode;
    using MenuController::statusItem;
    using MenuController::menu;
    using MenuController::statusMenuItem;
    using MenuController::coverageItem;
    using MenuController::offItem;
    using MenuController::onItem;
    using MenuController::autoItem;
    using MenuController::keepScreenItem;
    using MenuController::sourcesItem;
    using MenuController::sourcesSeparator;
    using MenuController::walkStatsMenuItem;
    using MenuController::walkStatsSeparator;
    using MenuController::reconnectMenuItem;
    using MenuController::reconnectSeparator;
    using MenuController::reconnectNotice;
    using MenuController::unhealthySourceNames;
    using MenuController::settings;
    using MenuController::appearanceObserver;
    using MenuController::welcome;
    using MenuController::windowFacts;
    using MenuController::active;
    using MenuController::batteryTimer;
    using MenuController::helperWatchdogTimer;
    using MenuController::helperStrikes;
    using MenuController::helperHold;
    using MenuController::dontDieTriggered;
    using MenuController::menuRefreshTimer;
    using MenuController::engageReason;
    using MenuController::autoGraceTimer;
    using MenuController::manualNapTimer;
    using MenuController::manualNapAt;
    using MenuController::lastTickPublishAt;
    using MenuController::publishedSleepDisabled;
    using MenuController::hookHealTimer;
    using MenuController::sourceDetectionOn;
    using MenuController::isWalkingNow;
    using MenuController::walkPhase;
    using MenuController::walkAnimTimer;
    using MenuController::lastWalkDuration;
    using MenuController::lastWalkSteps;
    using MenuController::lastWalkEndedAt;
    using MenuController::roastTimer;
    using MenuController::transitionTimer;
    using MenuController::transitionStartedAt;
    using MenuController::transitionToActive;
    using MenuController::blinkTimer;
    using MenuController::blinkActive;
    using MenuController::zzzTimer;
    using MenuController::zzzPhase;
    using MenuController::screenPolicyReapply;
    using MenuController::loginItemService;
};

}  // namespace apptest
