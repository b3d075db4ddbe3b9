// MenuController: construction, start-up (setup) and quit (cleanup), and the helpers every area of
// the controller shares (time, timers, weak blocks, the observed grace deadline).

#include "app/MenuController.h"

#include "app/ActivitySourcesPopover.h"
#include "duck/IconRenderer.h"
#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/VirtualClock.h"
#include "platform/ui/Image.h"
#include "platform/ui/NotificationCenter.h"
#include "platform/ui/Workspace.h"
#include "sources/SourceProvisioner.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cerrno>

namespace {

std::optional<bool>& testModeOverride() {
    static std::optional<bool> forced;
    return forced;
}

}  // namespace

MenuController::MenuController()
    // The seven owned objects are made by their member initialisers, in declaration order, before
    // this body; none of them starts anything.
    : loginItemService(platform::Service<platform::ServiceManager>::get().mainApp()) {}

// Releasing the controller releases what it holds and nothing more: timers die with their slots,
// the owned monitors disarm themselves. Stopping things at quit is cleanup's work.
MenuController::~MenuController() = default;

bool MenuController::isTestMode() {
    if (testModeOverride()) return *testModeOverride();
    // Read once: a variable changed later in the run must not flip the controller's dialogs.
    static const bool fromEnvironment = std::getenv("TOVREL_TEST") != nullptr;
    return fromEnvironment;
}

void MenuController::setTestModeForTesting(std::optional<bool> on) { testModeOverride() = on; }

std::optional<MenuController::Mode> MenuController::modeFromRaw(long long raw) {
    switch (raw) {
    case 0: return Mode::off;
    case 1: return Mode::on;
    case 2: return Mode::autoMode;
    default: return std::nullopt;
    }
}

const char* MenuController::powerSourceName(PowerSourceMonitor::Source source) {
    switch (source) {
    case PowerSourceMonitor::Source::ac: return "ac";
    case PowerSourceMonitor::Source::battery: return "battery";
    case PowerSourceMonitor::Source::unknown: return "unknown";
    }
    return "unknown";
}

double MenuController::now() { return platform::Clock::current().wallNow(); }

double MenuController::deadlineAfter(double seconds) { return std::min(now() + seconds, distantFuture); }

void MenuController::pauseMainThread(double seconds) {
    if (seconds <= 0) return;
    auto& clock = platform::Clock::current();
    if (clock.isVirtual()) {
        // Time passes, nothing runs: exactly what a blocked main thread sees.
        static_cast<platform::VirtualClock&>(clock).moveOnly(seconds);
        return;
    }
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::function<void()> MenuController::weakly(std::function<void(MenuController&)> fn) {
    return [weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    };
}

void MenuController::startTimer(std::unique_ptr<platform::Timer>& slot, double after, double repeat,
                                std::function<void()> handler, double tolerance) {
    invalidate(slot);
    // A fresh timer per start, so a slot that still holds a fired one-shot timer reads as set,
    // as the platform's timer objects do until they are replaced.
    slot = std::make_unique<platform::Timer>();
    slot->schedule(after, std::move(handler), platform::RunLoopMode::Common, repeat, tolerance,
                   &platform::RunLoop::main());
}

void MenuController::invalidate(std::unique_ptr<platform::Timer>& slot) {
    if (slot) slot->invalidate();
    slot.reset();
}

void MenuController::setAutoStandDownAt(std::optional<double> deadline) {
    autoStandDownAt_ = deadline;
    // Every start, restart, cancellation and expiry of the grace leaves the status file current.
    publishStatus();
}

ActivitySourcesPopover& MenuController::sourcesPopover() {
    if (!sourcesPopover_) sourcesPopover_ = std::make_shared<ActivitySourcesPopover>();
    return *sourcesPopover_;
}

void MenuController::setSourcesPopover(std::shared_ptr<ActivitySourcesPopover> popover) {
    sourcesPopover_ = std::move(popover);
}

void MenuController::setup() {
    // Before anything reads a preference.
    Settings::migrateLegacyDefaultsIfNeeded();
    (void)SourceProvisioner::ensureProvisioned();
    // A clean slate whatever an earlier run left behind; a registered daemon hears "disable" at
    // every launch.
    stack.shutdown();
    // A panel an earlier run left dark comes back before anything else is shown.
    resumeBacklightPeriod();

    statusItem = ui::StatusBar::system().statusItem(ui::StatusItem::variableLength);
    if (auto* button = statusItem->button()) {
        button->setImagePosition(ui::ImagePosition::imageOnly);
        setButtonImage(IconRenderer::icon(false));
        button->setToolTip(statusToolTip);
    }
    // The whole menu exists before any callback, timer or observer can refresh a row.
    buildMenu();
    statusItem->setMenu(menu);

    const std::weak_ptr<MenuController> weak = weak_from_this();
    powerSource.start();
    powerSource.onChange = [weak](PowerSourceMonitor::Source source) {
        if (auto self = weak.lock()) self->handlePowerSourceChange(source);
    };
    lidMonitor.start();
    lidMonitor.onChange = [weak](bool) {
        if (auto self = weak.lock()) {
            self->scheduleScreenPolicyReapply();
            self->publishStatus();
        }
    };
    walkDetector.onWalkStart = weakly([](MenuController& self) { self.startWalkAnimation(); });
    walkDetector.onWalkStop = weakly([](MenuController& self) { self.stopWalkAnimation(); });
    sourceMonitor.onChange = [weak](bool working) {
        if (auto self = weak.lock()) self->handleActivitySourceChange(working);
    };
    sourceMonitor.onEvaluate = weakly([](MenuController& self) {
        // The monitor has looked at the receipts again: the next frame reads the sessions anew.
        self.frameSessions.reset();
        self.publishStatusThrottled();
    });
    TovrelHelper::shared().onAnswer = weakly([](MenuController& self) { self.handleHelperAnswer(); });
    TovrelHelper::shared().onDaemonEnded = weakly([](MenuController& self) {
        self.helperHold.daemonEnded();
        // What that daemon answered was its own: nothing reads as a working Helper until the next.
        if (self.helperWorks() != self.publishedHelper) self.publishStatus();
        self.followStateInWindows();
    });
    helperHold.onChange = weakly([](MenuController& self) {
        // A release left with sleep disabled, or ended since (a late answer, the flag read off), is
        // published when it changes, not at the throttle's next write.
        if (self.helperWorks() != self.publishedHelper) self.publishStatus();
        self.updateUI();
    });
    // The launch's "disable" is followed as every release is: sleep left disabled shows.
    helperHold.release();

    if (Settings::autoSourceEnabled()) startSourceDetection();

    // Both observations last for the life of the process; their tokens are not kept.
    (void)ui::Workspace::shared().notificationCenter().addObserver(
        ui::workspaceDidWakeNotification, weakly([](MenuController& self) { self.stack.refresh(); }));
    (void)ui::NotificationCenter::defaultCenter().addObserver(
        ui::applicationDidChangeScreenParametersNotification,
        weakly([](MenuController& self) { self.handleDisplayChange(); }));
    appearanceObserver = ui::Application::shared().addAppearanceObserver([weak](ui::Appearance) {
        IconRenderer::invalidateCache();
        platform::MainQueue::async([weak] {
            if (auto self = weak.lock()) self->updateUI();
        });
    });

    updateUI();

    if (Settings::resumeOnLaunch() && Settings::wasActive() && !Settings::autoSourceEnabled()) {
        engage(EngageReason::manual);
    } else {
        startZzzAnimation();
    }
}

void MenuController::cleanup() {
    stopSourceDetection();
    // Clearing the deadline publishes the status file, still with the layers on.
    cancelAutoGrace();
    invalidate(batteryTimer);
    // The last publish below describes the run's end: no nap left to come and no strikes of a
    // watchdog that no longer runs.
    cancelManualNap();
    stopHelperWatchdog();
    // The daemon's watch of this process ends whatever it holds for it; nothing is retried after
    // the shutdown's "disable".
    helperHold.stop();
    stopMenuRefreshTimer();
    invalidate(walkAnimTimer);
    invalidate(roastTimer);
    invalidate(transitionTimer);
    invalidate(blinkTimer);
    invalidate(zzzTimer);
    invalidate(statusRetryTimer);
    builtinBacklight.apply(false);
    // Nothing holds the screen under a shut lid any more.
    lidClosedMode.reset();

    // What the quit-time resolution check compares against, taken before the layers go.
    const bool virtualDisplayWasUp = stack.snapshot().virtualDisplay;
    std::optional<VirtualDisplay::Mode> watchReference;
    if (topologyYankWatch && topologyYankWatch->until > now()) watchReference = topologyYankWatch->reference;
    std::optional<VirtualDisplay::Mode> referenceMode = watchReference;
    if (!referenceMode) referenceMode = builtinNativeMode();
    if (!referenceMode) referenceMode = lastBuiltinMode;

    // The one wait on the daemon outside the uninstall: a "disable" from a process that has exited
    // would be dropped.
    stack.shutdown(/*awaitHelper=*/true);

    if ((virtualDisplayWasUp || watchReference) && referenceMode && !hasRealExternalDisplay()) {
        // The pauses block; they never run the run loop, so nothing (the helper watchdog above
        // all) can send "enable" after the shutdown's "disable".
        pauseMainThread(QUIT_YANK_PAUSE_SECS);
        const auto current = builtinNativeMode();
        if (current && *current != *referenceMode) {
            platform::logLine("[Tovrel] topology-memory yank at quit: built-in " +
                              std::to_string(referenceMode->pointsWide) + "x" +
                              std::to_string(referenceMode->pointsHigh) + " -> " +
                              std::to_string(current->pointsWide) + "x" + std::to_string(current->pointsHigh) +
                              " (read-only: notified, not undone)");
            notifyResolutionYank(*referenceMode, *current);
            pauseMainThread(QUIT_YANK_REPORT_PAUSE_SECS);
        }
    }

    // A walk in progress ends through the detector's stop callback, which records it.
    walkDetector.stop();
    powerSource.stop();
    lidMonitor.stop();
    active = false;
    isWalkingNow = false;
    // The last publish above was made with the layers still on; a script reading the file after
    // quit must see them off, and nothing of the engagement that ended.
    publishStatus();
}

void MenuController::setButtonImage(const IconRenderer::Image& image) {
    if (!statusItem) return;
    auto* button = statusItem->button();
    if (!button) return;
    // The renderer hands out the same cached image until its caches are emptied; wrap it again only
    // when it changes, so a steady animation frame does not redraw the bar.
    if (button->image() && image && button->image()->source() == image.get()) return;
    button->setImage(ui::Image::wrap(image));
}
