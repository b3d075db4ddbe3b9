/*
 * Republishes members of MenuController under public access, so that outside code can set its
 * state and call its single steps. It consists of using-declarations alone: no state, no behaviour
 * and no copies, so each name still refers to the base class's own member. Tests reach these names
 * through RecordingController, which derives from this class and adds logging to publishStatus. A
 * typical test sets a few fields, calls one operation or moves the virtual clock, and then reads
 * other fields or menu items.
 */
#pragma once
// A MenuController whose own state and operations are open to the code that sets, calls and reads
// them from outside: the controller's logic tests and its benchmark. The application and the
// screenshots use MenuController itself, through its public operations.

#include "app/MenuController.h"

namespace apptest {

// A using-declaration compiles only if the derived class may access the name, so a member listed
// here has to be protected or public in MenuController, with all its overloads; making one
// private, renaming it or removing it breaks the build here. Access opens only through this type,
// so the object must be created as an OpenController or a class derived from it. Virtual functions
// still dispatch to overrides. Writing a field directly runs none of the controller's follow-up
// work: after setting lastWalkSteps and lastWalkEndedAt, a test calls updateUI() itself before it
// checks the button's title.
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

    // The operations, by the header's areas.
    // the Activity panel and the Auto grace deadline
    using MenuController::setSourcesPopover;
    using MenuController::autoStandDownAt;
    using MenuController::setAutoStandDownAt;
    // status file
    using MenuController::publishStatus;
    using MenuController::publishStatusThrottled;
    using MenuController::handleHelperAnswer;
    using MenuController::statusObject;
    using MenuController::statusBytes;
    using MenuController::statusFileURL;
    using MenuController::enabledSourceDisplayNames;
    // status menu
    using MenuController::buildMenu;
    using MenuController::startMenuRefreshTimer;
    using MenuController::stopMenuRefreshTimer;
    using MenuController::updateMenuLiveText;
    // source detection and hooks
    using MenuController::setAutoMode;
    using MenuController::connectReportedHooksForAutoIfAllowed;
    using MenuController::startSourceDetection;
    using MenuController::stopSourceDetection;
    using MenuController::reportHookReconnect;
    using MenuController::reconnectSourcesNow;
    using MenuController::notifyHookReconnect;
    // mode machine
    using MenuController::currentMode;
    using MenuController::selectOff;
    using MenuController::selectOn;
    using MenuController::selectAuto;
    using MenuController::scheduleManualNap;
    using MenuController::cancelManualNap;
    using MenuController::toggleKeepScreen;
    using MenuController::engage;
    using MenuController::reconcileWalkDetector;
    using MenuController::disengage;
    using MenuController::playClick;
    // screen and lid policy
    using MenuController::applyStack;
    using MenuController::armTopologyYankWatch;
    using MenuController::runTopologyYankCheck;
    using MenuController::notifyResolutionYank;
    using MenuController::builtinDisplayID;
    using MenuController::hasBuiltinDisplayOnline;
    using MenuController::builtinNativeMode;
    using MenuController::builtinModeTable;
    using MenuController::hasRealExternalDisplay;
    using MenuController::handleDisplayChange;
    using MenuController::scheduleScreenPolicyReapply;
    using MenuController::applyScreenPolicyNow;
    using MenuController::reapplyScreenPolicy;
    using MenuController::reconcileMirror;
    using MenuController::vetoMirror;
    using MenuController::retryOrVeto;
    using MenuController::ModeTriple;
    using MenuController::modesMatch;
    using MenuController::StackArguments;
    using MenuController::stackArguments;
    using MenuController::lidClosedModeFor;
    using MenuController::resumeBacklightPeriod;
    using MenuController::backlightFileURL;
    // Auto orchestration
    using MenuController::handlePowerSourceChange;
    using MenuController::handleActivitySourceChange;
    using MenuController::autoFacts;
    using MenuController::runAutoActions;
    using MenuController::scheduleAutoStandDown;
    using MenuController::cancelAutoGrace;
    using MenuController::reconcileAutoMode;
    // battery guard and watchdog
    using MenuController::startBatteryMonitor;
    using MenuController::stopBatteryMonitor;
    using MenuController::startHelperWatchdog;
    using MenuController::stopHelperWatchdog;
    using MenuController::helperWatchdogTick;
    using MenuController::checkHelper;
    using MenuController::tryHelperAgain;
    using MenuController::helperContext;
    using MenuController::checkBattery;
    // window presenters
    using MenuController::showWelcome;
    using MenuController::showSettings;
    using MenuController::followStateInWindows;
    // walk roast
    using MenuController::currentRoast;
    using MenuController::schedulePostWalkRoastClear;
    using MenuController::walkingRoast;
    using MenuController::afterWalkRoast;
    using MenuController::liveWalkTitle;
    using MenuController::lastWalkTitle;
    // launch at login
    using MenuController::isLaunchAtLoginEnabled;
    using MenuController::enableLaunchAtLogin;
    using MenuController::disableLaunchAtLogin;
    using MenuController::removeLegacyLaunchAgent;
    using MenuController::runLaunchctl;
    // icon animations
    using MenuController::TransitionFrame;
    using MenuController::transitionFrame;
    using MenuController::startWalkAnimation;
    using MenuController::startTransition;
    using MenuController::tickTransition;
    using MenuController::startBlinkAnimation;
    using MenuController::stopBlinkAnimation;
    using MenuController::scheduleNextBlink;
    using MenuController::fireBlink;
    using MenuController::startZzzAnimation;
    using MenuController::stopZzzAnimation;
    using MenuController::tickZzz;
    using MenuController::stopWalkAnimation;
    // refresh of the item and rows
    using MenuController::updateStatusLine;
    using MenuController::updateCoverageItem;
    using MenuController::updateSourcesItem;
    using MenuController::makeSourcesSubmenu;
    using MenuController::fillSourcesSubmenu;
    using MenuController::addActivitySourceSession;
    using MenuController::updateWalkStatsItem;
    using MenuController::refreshHookHealthCache;
    using MenuController::updateReconnectItem;
    using MenuController::dotTitle;
    // quit and signals
    using MenuController::quitApp;
    using MenuController::stateDumpText;
    // shared helpers
    using MenuController::now;
    using MenuController::deadlineAfter;
    using MenuController::modeFromRaw;
    using MenuController::powerSourceName;
    using MenuController::pauseMainThread;
    using MenuController::setButtonImage;
};

}  // namespace apptest
