// Quit: cleanup's order as the simulated Mac saw it, what it leaves behind, and the quit-time check
// of the built-in panel's resolution.

#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"
#include "sim/Machine.h"

namespace {

using apptest::ControllerTest;

class QuitTest : public ControllerTest {};

TEST_F(QuitTest, CleanupOrderAndWhatStays) {
    Settings::setVirtualDisplayEnabled(false);
    start();
    c().engage();
    c().setMode(MenuController::Mode::on);
    c().scheduleManualNap(3600);
    c().lidClosedMode = "clamshell-off";
    c().helperStrikes = 2;
    c().publishStatus();
    for (const char* key : {"napAt", "lidClosedMode", "helperStrikes"}) ASSERT_TRUE(statusFile().contains(key)) << key;
    menus.whileOpen([&](ui::Menu&) {
        (void)calls();
        quit();
    });
    c().statusItem->button()->performClick();

    // The grace cleared while the layers are still on (a publish), the layers off in layer order
    // (no display assertion: the screen is not kept on), the walk detector closed, and the last
    // publish with everything off.
    EXPECT_EQ(calls(), (std::vector<std::string>{"publish", "release PreventUserIdleSystemSleep",
                                                 "release PreventSystemSleep", "motion stop", "publish"}));
    EXPECT_FALSE(c().active);
    EXPECT_FALSE(c().isWalkingNow);
    EXPECT_FALSE(c().batteryTimer);
    EXPECT_FALSE(c().menuRefreshTimer);
    EXPECT_FALSE(c().zzzTimer);
    EXPECT_FALSE(c().transitionTimer);
    // The timed On and the watchdog end with the engagement, so the last publish says nothing of
    // them; the status item is left to the end of the process.
    EXPECT_FALSE(c().helperWatchdogTimer);
    EXPECT_FALSE(c().manualNapTimer);
    EXPECT_FALSE(c().manualNapAt);
    EXPECT_EQ(c().helperStrikes, 0);
    EXPECT_FALSE(c().lidClosedMode);
    EXPECT_TRUE(c().statusItem);
    EXPECT_TRUE(Settings::wasActive()) << "a manual engagement resumes at the next launch";

    const auto status = statusFile();
    EXPECT_EQ(status["active"], false) << status.dump();
    for (const char* layer : {"caffeinate", "sleep", "lid", "virtualDisplay"}) EXPECT_EQ(status[layer], false) << layer;
    for (const char* key : {"napAt", "lidClosedMode", "helperStrikes"}) EXPECT_FALSE(status.contains(key)) << key;
}

// The check runs only when the virtual display was up or a watch is live, a reference mode is known
// and no real external display is attached; it waits 0.8 s, and 0.3 s more after reporting a change.
TEST_F(QuitTest, QuitTimeResolutionCheck) {
    const VirtualDisplay::Mode elsewhere{2560, 1600, 1280, 800, 60.0};
    struct Case {
        const char* name;
        bool keepScreen;   // the virtual display is up while engaged
        int watch;         // 0 none, 1 live with `elsewhere` as reference, -1 ended
        bool shift;        // the panel switches resolution when the virtual display goes
        bool external;     // a real display attached after engaging
        bool lidClosed;    // the panel is offline: no current mode to compare with
        double paused;     // seconds the main thread was held
        std::string line;  // the report, "" for none
    } cases[] = {
        {"virtual display up, panel unchanged", true, 0, false, false, false, 0.8, ""},
        {"virtual display up, panel switched", true, 0, true, false, false, 1.1,
         "[Tovrel] topology-memory yank at quit: built-in 1512x982 -> 1352x878 (read-only: notified, not undone)\n"},
        {"external display attached", true, 0, true, true, false, 0, ""},
        {"no virtual display, no watch", false, 0, false, false, false, 0, ""},
        {"live watch", false, 1, false, false, false, 1.1,
         "[Tovrel] topology-memory yank at quit: built-in 1280x800 -> 1512x982 (read-only: notified, not undone)\n"},
        {"ended watch", false, -1, false, false, false, 0, ""},
        {"no reference mode", true, 0, false, false, true, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        relaunch();
        // The displays as a fresh Mac has them: no external display, the panel in its first mode.
        sim::Machine::update([](platform::Json& state) { state.erase("displays"); });
        simmac({"lid", k.lidClosed ? "closed" : "open"});
        Settings::setVirtualDisplayEnabled(k.keepScreen);
        start();
        c().engage();
        ASSERT_EQ(c().stack.snapshot().virtualDisplay, k.keepScreen);
        if (k.watch) {
            const double until = apptest::OpenController::now() + (k.watch > 0 ? 5.0 : -1.0);
            c().topologyYankWatch = MenuController::TopologyYankWatch{elsewhere, "phantom arrival", until};
        }
        if (k.shift) simmac({"displays", "shift", "1352x878"});
        if (k.external) simmac({"displays", "attach"});

        const double before = clock().now();
        const std::string err = stderrOf([&] { quit(); });
        EXPECT_NEAR(clock().now() - before, k.paused, 1e-9);
        EXPECT_EQ(err.find("topology-memory") == std::string::npos ? "" : err.substr(err.find("[Tovrel] topology")),
                  k.line);
    }
}

}  // namespace
