#pragma once
// MenuController: the one controller of the menu-bar application. It owns the keep-awake stack, the
// power, lid, walk and activity-source monitors, the built-in backlight, the status item with every
// menu row, the windows, and every timer and flag of the mode machine, the Auto grace, the screen
// policy, the battery guard, the icon animations and the walk statistics.
//
// Life: the application delegate makes one controller (std::make_shared, because callbacks and the
// menu hold it weakly) when launching has finished, calls setup() at once and keeps it until the
// process ends; cleanup() runs at termination. Construction only makes the owned objects: no
// monitor, timer, observer or status item exists before setup().
//
// Engagements start and end only in engage() and disengage() (apart from the shutdown at quit);
// each does nothing when the controller is already in the state it would bring about, so every
// path (the menu, Auto, the battery guard, the resume at launch, the signals) calls them freely.
//
// Threads: main thread only, every member. Timers are members added to the main run loop in the
// common modes, so they fire while a menu or an alert is open, and die with the controller; blocks
// queued on the main queue hold the controller weakly and do nothing once it is gone.
//
// Failure: nothing here throws to its caller. Polling and housekeeping are silent; what the user
// must know comes as menu rows, alerts (a line on standard error in test mode) and notifications.
//
// The operations are spread over one file per area (see each file's head): MenuController.cpp
// (construction, setup, cleanup), MenuControllerMenu.cpp (the menu, updateUI, the status rows),
// MenuControllerModes.cpp (the mode machine), MenuControllerStatusFile.cpp, MenuControllerSignals.cpp,
// MenuControllerAuto.cpp, MenuControllerScreen.cpp, MenuControllerBattery.cpp,
// MenuControllerAnimation.cpp, MenuControllerWalk.cpp, MenuControllerLogin.cpp and
// MenuControllerWindows.cpp. Only the operations a caller needs are public (the block at the top of
// the class); the state and the rest are protected, and its tests reach them through
// tests/app/support/OpenController.h.

#include "duck/IconRenderer.h"
#include "duck/IconStates.h"
#include "duck/WalkDetector.h"
#include "engine/AutoEngagePolicy.h"
#include "engine/BuiltinBacklight.h"
#include "engine/HelperHold.h"
#include "engine/HelperPresenter.h"
#include "engine/LidMonitor.h"
#include "engine/PowerSourceMonitor.h"
#include "engine/SleepStack.h"
#include "engine/TovrelHelper.h"
#include "engine/VirtualDisplay.h"
#include "platform/Json.h"
#include "platform/RunLoop.h"
#include "platform/ServiceManager.h"
#include "platform/ui/Application.h"
#include "platform/ui/AttributedString.h"
#include "platform/ui/Color.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuItem.h"
#include "platform/ui/StatusBar.h"
#include "sources/ActivitySourceMonitor.h"
#include "sources/ActivitySourceSession.h"
#include "sources/ExternalSourceWatcher.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
struct DisplayMode;
}
class ActivitySourcesPopover;
class SettingsWindow;
class WelcomeWindow;

class MenuController : public ui::MenuDelegate, public std::enable_shared_from_this<MenuController> {
public:
    // The mode the user sees; never stored, derived by currentMode(). The windows pass it as its
    // raw number. (`auto` is a keyword here, hence autoMode.)
    enum class Mode : int { off = 0, on = 1, autoMode = 2 };
    // Why the current (or last) engagement was made: by the user, a signal or the resume at launch,
    // or by the Auto policy.
    enum class EngageReason { manual, autoPolicy };

    // The pending resolution-change watch: the built-in panel's mode before a virtual-display event,
    // the event's name and the end of the watch (wall-clock seconds).
    struct TopologyYankWatch {
        VirtualDisplay::Mode reference;
        std::string event;
        double until = 0;
    };

    // Tuning constants.
    static constexpr std::int64_t MIRROR_MAX_RETRIES = 5;
    static constexpr double TOPOLOGY_YANK_WINDOW_SECS = 8.0;
    static constexpr double HOOK_HEAL_SECS = 60.0;
    static constexpr double TRANSITION_SECS = 0.4;
    static constexpr double BATTERY_POLL_SECS = 30.0;
    static constexpr double WALK_ANIM_INTERVAL = 0.25;
    static constexpr double SCREEN_SETTLE_SECS = 1.5;
    static constexpr double postWalkRoastWindow = 5.0;
    // How long a throttled status publish waits after the last publish.
    static constexpr double STATUS_THROTTLE_SECS = 5.0;
    // The quit-time resolution check: the pause before reading the panel again, and the pause after
    // a reported change.
    static constexpr double QUIT_YANK_PAUSE_SECS = 0.8;
    static constexpr double QUIT_YANK_REPORT_PAUSE_SECS = 0.3;
    // Earlier than any real time: the first throttled publish after launch is never held back.
    static constexpr double distantPast = -62135769600.0;
    // Later than any deadline worth keeping (the year 4001): a grace or nap whose end would lie
    // beyond it ends here instead, so its end stays a time every reader can count in seconds.
    static constexpr double distantFuture = 64092211200.0;

    static constexpr const char* statusToolTip = "Tovrel — click for menu";
    // The coverage row while an Off has not taken: the helper has not switched sleep back on.
    static constexpr const char* stillDisabledTitle = HelperPresenter::stillDisabledRow;

    // Makes the seven owned objects in field order and gives every other field its initial value.
    MenuController();
    ~MenuController() override;
    MenuController(const MenuController&) = delete;
    MenuController& operator=(const MenuController&) = delete;

    // ================================================================ what a caller may rely on
    // The application delegate, its signal sources and the screenshots drive the controller through
    // these alone (the menu's rows and the windows reach the rest from inside it). Main thread only;
    // setup() comes first.

    // Start-up and quit: setup() once at launch, cleanup() at termination; once setup() has run, the
    // legacy login agent is moved over and the Welcome window shown until onboarding is recorded.
    void setup();
    void cleanup();
    void migrateLegacyLaunchAgentIfNeeded();
    void showWelcomeIfNeeded();

    // SIGUSR1 engages, SIGUSR2 disengages, SIGINFO writes the state dump to standard error.
    void signalEngage();
    void signalDisengage();
    void signalDumpState();

    // The status menu's delegate: the rows are refreshed as it opens, their live text every second
    // while it stays open.
    void menuWillOpen(ui::Menu& menu) override;
    void menuDidClose(ui::Menu& menu) override;

    // What the menu's rows do: a mode, a timed On (the row's tag is the duration in whole seconds),
    // the Activity panel. updateUI() refreshes the item and the rows from the state now.
    void setMode(Mode mode);
    void selectOnTimed(const ui::MenuItem& item);
    void showActivitySourcesPopover();
    // The Activity panel, made by the first call and kept.
    ActivitySourcesPopover& sourcesPopover();
    void updateUI();

    // The alerts the controller raises on its own: asking before the hooks of reported sources are
    // connected, a hook installer's error, and the battery's Don't Die warning at `pct` percent.
    bool confirmReportedHookConnection(const std::vector<std::string>& names);
    void presentHookWarning(std::exception_ptr error);
    void showDontDieAlert(int pct);

    // True when TOVREL_TEST is present (any value), read once per process.
    static bool isTestMode();
    // Tests: forces the answer (nullopt goes back to the environment's).
    static void setTestModeForTesting(std::optional<bool> on);

    // What the status item shows, as a screenshot or a screen reader finds it: the item, its menu,
    // the Activity Sources row and the On row (null before setup()), and whether a walk is under way.
    ui::StatusItem* statusBarItem() const { return statusItem.get(); }
    const std::shared_ptr<ui::Menu>& statusMenu() const { return menu; }
    const std::shared_ptr<ui::MenuItem>& sourcesRow() const { return sourcesItem; }
    const std::shared_ptr<ui::MenuItem>& onRow() const { return onItem; }
    bool isWalking() const { return isWalkingNow; }

    // The rest is the controller's own: its state, written only by its operations, and the
    // operations its timers, observers, rows and windows call. Its logic tests and its benchmark
    // reach them through a controller of their own (tests/app/support/OpenController.h).
protected:
    // ---------------------------------------------------------------- owned objects (constant)
    SleepStack stack;
    PowerSourceMonitor powerSource;
    LidMonitor lidMonitor;
    WalkDetector walkDetector;
    ActivitySourceMonitor sourceMonitor;
    ExternalSourceWatcher externalWatcher;
    BuiltinBacklight builtinBacklight;

    // ---------------------------------------------------------------- screen policy
    bool mirrorVetoed = false;
    std::int64_t mirrorRetries = 0;
    std::optional<VirtualDisplay::Mode> lastBuiltinMode;
    std::optional<TopologyYankWatch> topologyYankWatch;
    std::optional<std::pair<VirtualDisplay::Mode, VirtualDisplay::Mode>> lastNotifiedYank;
    std::optional<bool> builtinWasOnline;
    std::optional<std::string> lidClosedMode;

    // ---------------------------------------------------------------- status item and menu rows
    std::shared_ptr<ui::StatusItem> statusItem;
    std::shared_ptr<ui::Menu> menu;
    std::shared_ptr<ui::MenuItem> statusMenuItem;
    std::shared_ptr<ui::MenuItem> coverageItem;
    std::shared_ptr<ui::MenuItem> offItem;
    std::shared_ptr<ui::MenuItem> onItem;
    std::shared_ptr<ui::MenuItem> autoItem;
    std::shared_ptr<ui::MenuItem> keepScreenItem;
    std::shared_ptr<ui::MenuItem> sourcesItem;
    std::shared_ptr<ui::MenuItem> sourcesSeparator;
    std::shared_ptr<ui::MenuItem> walkStatsMenuItem;
    std::shared_ptr<ui::MenuItem> walkStatsSeparator;
    std::shared_ptr<ui::MenuItem> reconnectMenuItem;
    std::shared_ptr<ui::MenuItem> reconnectSeparator;
    std::optional<std::string> reconnectNotice;
    std::vector<std::string> unhealthySourceNames;

    // ---------------------------------------------------------------- windows and observers
    std::shared_ptr<SettingsWindow> settings;
    std::optional<ui::Application::ObserverId> appearanceObserver;
    std::shared_ptr<WelcomeWindow> welcome;
    // What the windows on screen were last told of: they follow a change of any of it at once.
    struct WindowFacts {
        int mode = 0;
        bool active = false;
        bool autoOn = false;
        std::optional<bool> sleepDisabled;
        bool sleepStillDisabled = false;  // the start and the end of the "still disabled" warning
        TovrelHelper::Answering helperAnswering = TovrelHelper::Answering::unknown;
        TovrelHelper::Delivery helperDelivery = TovrelHelper::Delivery::none;
        bool operator==(const WindowFacts&) const = default;
    };
    std::optional<WindowFacts> windowFacts;

    // ---------------------------------------------------------------- engagement
    bool active = false;
    std::unique_ptr<platform::Timer> batteryTimer;
    std::unique_ptr<platform::Timer> helperWatchdogTimer;
    std::int64_t helperStrikes = 0;
    // The helper's hold as this controller wants it, followed until it took: the retries, the
    // release watch and its "still disabled" warning.
    HelperHold helperHold;
    bool dontDieTriggered = false;
    std::unique_ptr<platform::Timer> menuRefreshTimer;
    EngageReason engageReason = EngageReason::manual;
    std::unique_ptr<platform::Timer> autoGraceTimer;
    // autoStandDownAt: see its accessors below (every assignment publishes the status file).
    std::unique_ptr<platform::Timer> manualNapTimer;
    std::optional<double> manualNapAt;  // wall-clock seconds
    double lastTickPublishAt = distantPast;
    // The system's sleep-disabled flag as the last publish wrote it (nullopt: it wrote none), and
    // its "helper".
    std::optional<bool> publishedSleepDisabled;
    bool publishedHelper = false;
    // The status file could not be written at the last publish: the line saying so is written
    // once, and the timer tries again while nothing else publishes.
    bool statusWriteFailed = false;
    std::unique_ptr<platform::Timer> statusRetryTimer;
    std::unique_ptr<platform::Timer> hookHealTimer;
    bool sourceDetectionOn = false;
    // sourcesPopover: made on first use, see sourcesPopover() below.

    // ---------------------------------------------------------------- walk and animations
    bool isWalkingNow = false;
    WalkPhase walkPhase = WalkPhase::leftForward;
    std::unique_ptr<platform::Timer> walkAnimTimer;
    std::optional<double> lastWalkDuration;  // seconds
    std::int64_t lastWalkSteps = 0;
    std::optional<double> lastWalkEndedAt;  // wall-clock seconds
    std::unique_ptr<platform::Timer> roastTimer;
    std::unique_ptr<platform::Timer> transitionTimer;
    std::optional<double> transitionStartedAt;  // monotonic seconds
    bool transitionToActive = false;
    std::unique_ptr<platform::Timer> blinkTimer;
    bool blinkActive = false;
    std::unique_ptr<platform::Timer> zzzTimer;
    std::optional<std::int64_t> zzzPhase;
    // The sessions as the last refresh read them, for the frames to show until the receipt monitor's
    // next evaluation, which drops them (a frame reads no receipt in between); set by every refresh
    // of the sources row that reads them.
    std::optional<std::vector<ActivitySourceSession>> frameSessions;
    bool inAnimationFrame = false;
    // What the sources submenu was last written from: the sessions and whether a grace ran.
    std::vector<ActivitySourceSession> submenuSessions;
    bool submenuNapping = false;
    std::shared_ptr<platform::WorkItem> screenPolicyReapply;
    const std::unique_ptr<platform::AppService> loginItemService;

    // The Activity panel (see sourcesPopover() above); a write replaces it.
    void setSourcesPopover(std::shared_ptr<ActivitySourcesPopover> popover);

    // The Auto grace deadline (wall-clock seconds). Every assignment, none over none included,
    // rewrites the status file.
    const std::optional<double>& autoStandDownAt() const { return autoStandDownAt_; }
    void setAutoStandDownAt(std::optional<double> deadline);

    // ================================================================ status file
    virtual void publishStatus();
    void publishStatusThrottled();
    // An "enable" or "disable" has ended: the file is written again when the flag it changed, or
    // whether the Helper works, now reads otherwise than the last publish wrote it, the windows
    // follow, and the helper's hold reviews it.
    void handleHelperAnswer();
    // The status file's "helper": the daemon answered the command the hold wants now and the
    // system's flag agrees (HelperPresenter). Nothing else reads as a working Helper.
    bool helperWorks();
    // What the controller knows that the Helper's presenter needs: the hold, the engagement, the
    // power source and the watchdog's strikes.
    HelperPresenter::Context helperContext() const;
    // The object publishStatus() writes, read now; and its bytes (compact, sorted keys, "\/").
    platform::Json statusObject();
    std::string statusBytes();
    // ~/.tovrel/status.json of the current home folder.
    static std::string statusFileURL();
    // A publish could not write the file at `path` (errno `error`): removes it and tries again soon.
    void statusFileNotWritten(const std::string& path, int error);
    // The display names of the trusted sources, sorted; unknown keys read "Activity Source".
    static std::vector<std::string> enabledSourceDisplayNames();

    // ================================================================ status menu
    void buildMenu();
    void startMenuRefreshTimer();
    void stopMenuRefreshTimer();
    void updateMenuLiveText();

    // ================================================================ source detection and hooks
    virtual void setAutoMode(bool on);
    // The hook installer's error, or none.
    std::exception_ptr connectReportedHooksForAutoIfAllowed();
    void startSourceDetection();
    void stopSourceDetection();
    void reportHookReconnect(const std::vector<std::string>& names);
    void reconnectSourcesNow();
    void notifyHookReconnect(const std::vector<std::string>& names);

    // ================================================================ mode machine
    Mode currentMode() const;
    void selectOff();
    void selectOn();
    void selectAuto();
    void scheduleManualNap(double seconds);
    void cancelManualNap();
    void toggleKeepScreen();
    void engage(EngageReason reason = EngageReason::manual);
    void reconcileWalkDetector();
    void disengage();
    void playClick();

    // ================================================================ screen and lid policy
    void applyStack(bool engaged);
    void armTopologyYankWatch(const std::optional<VirtualDisplay::Mode>& reference, const std::string& event);
    void runTopologyYankCheck();
    void notifyResolutionYank(const VirtualDisplay::Mode& from, const VirtualDisplay::Mode& to);
    std::optional<std::uint32_t> builtinDisplayID() const;
    bool hasBuiltinDisplayOnline() const;
    std::optional<VirtualDisplay::Mode> builtinNativeMode() const;
    std::optional<std::vector<VirtualDisplay::Mode>> builtinModeTable() const;
    bool hasRealExternalDisplay() const;
    void handleDisplayChange();
    void scheduleScreenPolicyReapply();
    void applyScreenPolicyNow();
    void reapplyScreenPolicy();
    void reconcileMirror();
    void vetoMirror(const std::string& reason);
    // A failed mirroring attempt: tried again with the next settled pass until MIRROR_MAX_RETRIES
    // attempts have failed in a row, then given up for the engagement.
    void retryOrVeto(const std::string& reason);
    struct ModeTriple {
        std::int64_t width = 0;
        std::int64_t height = 0;
        double refresh = 0;
    };
    static bool modesMatch(const ModeTriple& a, const ModeTriple& b);
    // A display mode's pixel size and refresh rate, as modesMatch compares them.
    static ModeTriple triple(const platform::DisplayMode& m);
    // What applyStack hands the stack besides the engaged flag and the mode table, decided from the
    // lid (absent: no lid or unreadable), whether the built-in panel is active, whether the virtual
    // display is up now, the "Keep screen on when lid closed" setting, the veto and whether a real
    // external screen is attached. Pure.
    struct StackArguments {
        bool keepScreenOn = false;
        bool hasExternalDisplay = false;
        bool suppressVirtualDisplay = false;
        bool operator==(const StackArguments&) const = default;
    };
    static StackArguments stackArguments(std::optional<bool> lidClosed, bool builtinActive, bool virtualDisplayUp,
                                         bool keepScreenSetting, bool mirrorVetoed, bool externalDisplay);
    // The lid mode a pass publishes while engaged: "backlight-fallback" or "clamshell-off" under a
    // shut lid with the setting on (the panel in the online list or not), else none. Pure.
    static std::optional<std::string> lidClosedModeFor(bool keepScreenSetting, std::optional<bool> lidClosed,
                                                       bool builtinOnline);
    // Keeps the level the backlight restores in backlightFileURL() for as long as the panel is
    // dimmed, so a crash or kill cannot leave the screen dark for good, and restores a level that an
    // earlier run left there. Called by setup.
    void resumeBacklightPeriod();
    // ~/.tovrel/backlight.json of the current home folder.
    static std::string backlightFileURL();
    // The level the backlight restores, kept in backlightFileURL() for as long as the panel is
    // dimmed (none: the period ended and the file goes).
    static void keepBacklightLevel(std::optional<float> level);

    // ================================================================ Auto orchestration
    void handlePowerSourceChange(PowerSourceMonitor::Source source);
    void handleActivitySourceChange(bool working);
    AutoEngagePolicy::Facts autoFacts(bool working) const;
    void runAutoActions(const std::vector<AutoEngagePolicy::Action>& actions);
    void scheduleAutoStandDown(std::int64_t after);
    void cancelAutoGrace();
    void reconcileAutoMode();

    // ================================================================ battery guard and watchdog
    void startBatteryMonitor();
    void stopBatteryMonitor();
    void startHelperWatchdog();
    void stopHelperWatchdog();
    void helperWatchdogTick();
    // The coverage row's action: the helper's command tried again now, then the Settings window on
    // its General tab, which tells what the row warns of.
    void checkHelper();
    // The windows' "Try Again": registers the daemon again (which has launchd start one that is not
    // running) and sends the command the hold wants at once.
    void tryHelperAgain();
    void checkBattery();

    // ================================================================ window presenters
    void showWelcome();
    // Opens the Settings window on the tab it showed last, or on `tab` (its identifier).
    void showSettings();
    // Tells the windows on screen when the mode, the engagement, Auto, the system's sleep flag as
    // last published, the "still disabled" warning or what the daemon made of the last command
    // changed since they were last told; called by updateUI and at a helper answer.
    void followStateInWindows();
    void showSettings(const std::string& tab);

    // ================================================================ walk roast
    std::optional<std::string> currentRoast() const;
    void schedulePostWalkRoastClear();
    // The roast during a walk `elapsed` whole seconds old with `steps` steps so far, and the one
    // after a walk of `steps` steps.
    static std::string walkingRoast(long long elapsed, std::int64_t steps);
    static std::string afterWalkRoast(std::int64_t steps);
    // The walk row's title during a walk and after one, from whole seconds and steps.
    static std::string liveWalkTitle(long long seconds, std::int64_t steps);
    static std::string lastWalkTitle(long long seconds, std::int64_t steps);

    // ================================================================ launch at login
    bool isLaunchAtLoginEnabled() const;
    void enableLaunchAtLogin();
    void disableLaunchAtLogin();
    void removeLegacyLaunchAgent();
    void runLaunchctl(const std::vector<std::string>& arguments);
    // Switches launch at login to `wanted` only when it is not so already.
    void toggleLogin(bool wanted);

    // ================================================================ icon animations
    // One frame of the on/off morph at linear progress `progress` (0 to 1): the body scale moves
    // between the sleeping pose (IconRenderer offDx, offDy) and the awake one (1, 1), eased out
    // (cubic); the eyes follow the linear progress and are closed from exactly half way on the way
    // to sleep, and until past half way on the way to awake.
    struct TransitionFrame {
        double dx = 1;
        double dy = 1;
        DuckEyes eyes = DuckEyes::open;
    };
    static TransitionFrame transitionFrame(double progress, bool toActive);
    void startWalkAnimation();
    void startTransition(bool toActive);
    void tickTransition();
    void startBlinkAnimation();
    void stopBlinkAnimation();
    void scheduleNextBlink();
    void fireBlink();
    void startZzzAnimation();
    void stopZzzAnimation();
    void tickZzz();
    void stopWalkAnimation();
    // updateUI for a frame of the walk, the blink or the sleeping Z: the frame changes the duck
    // alone, so the sessions come from frameSessions and the closed menu's submenu is rebuilt only
    // when what it shows has changed.
    void repaintFrame();

    // ================================================================ refresh of the item and rows
    void updateStatusLine();
    void updateCoverageItem();
    void updateSourcesItem(bool rebuildSubmenu = true);
    std::shared_ptr<ui::Menu> makeSourcesSubmenu(const std::vector<ActivitySourceSession>& sessions);
    // Writes the submenu's rows for `sessions` into `submenu`, an empty menu or one it filled before.
    void fillSourcesSubmenu(ui::Menu& submenu, const std::vector<ActivitySourceSession>& sessions);
    void addActivitySourceSession(const ActivitySourceSession& session, ui::Menu& to);
    void updateWalkStatsItem();
    void refreshHookHealthCache();
    void updateReconnectItem();
    // The glyph and two spaces in the colour (system green when none is given; faint when off),
    // then the text in the label colour (secondary when off), both in the standard menu font.
    static ui::AttributedString dotTitle(const std::string& glyph, const std::string& text, bool on,
                                         std::optional<ui::Color> color = std::nullopt);

    // ================================================================ quit and signals
    void quitApp();
    // The block signalDumpState() writes: 15 lines, each value in column 31.
    std::string stateDumpText();

    // ================================================================ shared helpers
    // The current wall-clock time (seconds since 1970) of the platform clock.
    static double now();
    // The moment `seconds` from now, saturated at distantFuture.
    static double deadlineAfter(double seconds);
    // The raw mode number as a Mode; nullopt for any number but 0, 1 and 2.
    static std::optional<Mode> modeFromRaw(long long raw);
    // "ac", "battery" or "unknown", as the status file and the state dump print the source.
    static const char* powerSourceName(PowerSourceMonitor::Source source);
    // Blocks the main thread for `seconds` without running the run loop: a real sleep, or on a
    // virtual clock a move of the clock alone, so no timer or queued block can run meanwhile.
    static void pauseMainThread(double seconds);
    // Shows a duck image on the status item's button (nothing without a button).
    void setButtonImage(const IconRenderer::Image& image);

private:
    // Has the helper's hold confirm what the daemon makes of its command, soon and on this
    // controller only while it still exists.
    static void confirmHelperLater(const std::weak_ptr<MenuController>& weak);
    // While a window shows a Helper that has not answered, the hold asks it again every few
    // seconds: a window left open follows a daemon that comes up, or goes, by itself.
    void followHelperWhileShown();
    static constexpr double recheckSecs = 5.0;
    std::unique_ptr<platform::Timer> helperRecheckTimer;
    double helperRecheckPace = 0;
    // A block for the main queue that runs `fn` on this controller only while it still exists.
    std::function<void()> weakly(std::function<void(MenuController&)> fn);
    // Starts `slot` as a timer on the main run loop in the common modes, replacing what it held.
    void startTimer(std::unique_ptr<platform::Timer>& slot, double after, double repeat,
                    std::function<void()> handler, double tolerance = 0);
    static void invalidate(std::unique_ptr<platform::Timer>& slot);

    std::optional<double> autoStandDownAt_;
    std::shared_ptr<ActivitySourcesPopover> sourcesPopover_;
};
