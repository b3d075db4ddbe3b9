// The screen and lid policy on the simulated Mac: what each pass hands the stack, publishes and does
// to the backlight, the settling of bursts of changes, the clamshell pin and the lid-open re-pairing.
// Mirroring and its veto: MirrorPolicyTest; the level a dimmed panel goes back to: KeptBacklightTest.

#include "tests/app/support/ScreenFixture.h"

#include "engine/Settings.h"

namespace {

using platform::Json;
using Mode = VirtualDisplay::Mode;

class ScreenPolicyTest : public apptest::ScreenTest {};

// The arguments applyStack hands the stack, from the lid, the panel, the virtual display, the
// setting, the veto and an external screen.
TEST_F(ScreenPolicyTest, StackArgumentsTable) {
    using Args = apptest::OpenController::StackArguments;
    const std::optional<bool> open = false, closed = true, noLid = std::nullopt;
    struct Case {
        const char* name;
        std::optional<bool> lid;
        bool panelActive, virtualDisplayUp, setting, vetoed, external;
        Args expected;
    } cases[] = {
        {"lid open", open, true, false, true, false, false, {true, false, false}},
        {"lid open, vetoed", open, true, true, true, true, false, {true, false, true}},
        {"lid open, setting off", open, true, false, false, false, false, {false, false, false}},
        {"lid open, external", open, true, true, true, false, true, {true, true, false}},
        {"lid open, panel inactive, vetoed", open, false, false, true, true, false, {true, false, false}},
        {"no lid, panel active", noLid, true, false, true, false, false, {true, false, true}},
        {"no lid, panel inactive", noLid, false, false, true, false, false, {true, false, false}},
        {"clamshell, only screen, setting off", closed, false, true, false, false, false, {true, false, false}},
        {"clamshell, no virtual display, setting off", closed, false, false, false, false, false, {false, false, false}},
        {"shut lid, panel active, setting off", closed, true, true, false, false, false, {false, false, false}},
        {"shut lid, panel active, vetoed", closed, true, false, true, true, false, {true, false, true}},
        {"clamshell, vetoed", closed, false, true, true, true, false, {true, false, false}},
    };
    for (const Case& k : cases) {
        const Args got = apptest::OpenController::stackArguments(k.lid, k.panelActive, k.virtualDisplayUp, k.setting, k.vetoed,
                                                        k.external);
        EXPECT_EQ(got, k.expected) << k.name << ": got keepScreenOn " << got.keepScreenOn << " hasExternalDisplay "
                                   << got.hasExternalDisplay << " suppressVirtualDisplay " << got.suppressVirtualDisplay;
    }
}

// One engagement per case, settled: the virtual display the stack keeps, whether it mirrors the
// panel, the lid mode published and the backlight; disengaging restores the panel and drops the rest.
TEST_F(ScreenPolicyTest, PassDecisionTable) {
    struct Case {
        const char* name;
        bool setting, lidClosed;
        bool panelStaysUnderLid;  // the panel may stay online under a shut lid while it is the only screen
        bool panelInactive, external, vetoed;
        bool virtualDisplay, mirror;
        const char* lidMode;  // nullptr: none
        bool dimmed;
    } cases[] = {
        {"lid open", true, false, false, false, false, false, true, true, nullptr, false},
        {"lid open, vetoed", true, false, false, false, false, true, false, false, nullptr, false},
        {"lid open, setting off", false, false, false, false, false, false, false, false, nullptr, false},
        {"lid open, external", true, false, false, false, true, false, false, false, nullptr, false},
        {"lid open, panel inactive", true, false, false, true, false, false, true, false, nullptr, false},
        {"clamshell", true, true, false, false, false, false, true, false, "clamshell-off", false},
        {"clamshell, vetoed", true, true, false, false, false, true, true, false, "clamshell-off", false},
        {"shut lid, panel online, vetoed", true, true, true, false, false, true, false, false, "backlight-fallback", true},
        {"shut lid, panel online, setting off", false, true, true, false, false, false, false, false, nullptr, false},
        // Not vetoed, the virtual display comes, and the panel leaves the list for it.
        {"shut lid, panel online", true, true, true, false, false, false, true, false, "clamshell-off", false},
        {"shut lid, external", true, true, false, false, true, false, false, false, "clamshell-off", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        relaunch();
        freshMac();
        Settings::setVirtualDisplayEnabled(k.setting);
        if (k.panelStaysUnderLid) simmac({"displays", "builtin", "closed-lid", "online"});
        if (k.panelInactive) simmac({"displays", "builtin", "inactive"});
        if (k.external) simmac({"displays", "attach"});
        if (k.lidClosed) simmac({"lid", "closed"});
        if (k.vetoed) ::setenv("TOVREL_NO_MIRROR", "1", 1);
        start();
        const std::string err = stderrOf([&] { engageSettled(); });
        EXPECT_EQ(err.find("vetoed"), std::string::npos) << "a veto from the environment is not logged: " << err;

        EXPECT_EQ(c().stack.snapshot().virtualDisplay, k.virtualDisplay);
        EXPECT_EQ(phantom().has_value(), k.virtualDisplay);
        EXPECT_EQ(mirrored(), k.mirror);
        EXPECT_EQ(c().lidClosedMode, k.lidMode ? std::optional<std::string>(k.lidMode) : std::nullopt);
        EXPECT_EQ(statusFile().value("lidClosedMode", Json()), k.lidMode ? Json(k.lidMode) : Json());
        EXPECT_EQ(brightness(), k.dimmed ? 0.0 : 0.75);

        c().disengage();
        advance(5);
        EXPECT_FALSE(phantom());
        EXPECT_FALSE(c().lidClosedMode);
        EXPECT_FALSE(statusFile().contains("lidClosedMode"));
        EXPECT_EQ(brightness(), 0.75);
    }
}

// A burst of display and lid changes ends in one pass 1.5 s after the last of them.
TEST_F(ScreenPolicyTest, SettlingFoldsABurstIntoOnePass) {
    start();
    engageSettled();
    (void)calls();

    c().handleDisplayChange();
    advance(1.0);
    c().handleDisplayChange();
    advance(1.0);
    c().scheduleScreenPolicyReapply();  // as a lid change does
    advance(1.4);
    EXPECT_TRUE(calls().empty());
    advance(0.1);
    EXPECT_EQ(calls(), std::vector<std::string>{"publish"});

    // Applying now waits for a pending pass, and runs at once without one.
    c().handleDisplayChange();
    c().applyScreenPolicyNow();
    EXPECT_TRUE(calls().empty());
    settle();
    EXPECT_EQ(calls(), std::vector<std::string>{"publish"});
    c().applyScreenPolicyNow();
    EXPECT_EQ(calls(), std::vector<std::string>{"publish"});

    // With the setting off a display change schedules nothing once the virtual display is gone;
    // while it is still up, it does.
    Settings::setVirtualDisplayEnabled(false);
    ASSERT_TRUE(c().stack.snapshot().virtualDisplay);
    c().handleDisplayChange();
    EXPECT_TRUE(c().screenPolicyReapply);
    settle();
    ASSERT_FALSE(c().stack.snapshot().virtualDisplay) << "the lid is open: the setting decides";
    (void)calls();
    c().handleDisplayChange();
    EXPECT_FALSE(c().screenPolicyReapply);
    Settings::setVirtualDisplayEnabled(true);
    c().applyScreenPolicyNow();
    advance(5);
    (void)calls();

    // Idle: a display change schedules nothing; the pass a lid change schedules only clears the lid
    // mode, without a publish.
    c().disengage();
    advance(5);
    // The sleeping Z repaints every 0.6 s and a repaint may publish (throttled): held still, so
    // that only the pass's own publishes count.
    c().stopZzzAnimation();
    (void)calls();
    c().handleDisplayChange();
    EXPECT_FALSE(c().screenPolicyReapply);
    c().lidClosedMode = "clamshell-off";
    c().scheduleScreenPolicyReapply();
    settle();
    EXPECT_FALSE(c().lidClosedMode);
    EXPECT_TRUE(calls().empty());
}

// Under a shut lid with the panel offline the virtual display is pinned to the panel's last good
// mode, at every pass; switching the setting off then keeps the only screen but ends the lid mode.
TEST_F(ScreenPolicyTest, ClamshellPin) {
    start();
    engageSettled();
    ASSERT_EQ(c().lastBuiltinMode, kPanel);
    lid(true);
    std::string err = stderrOf([&] { settle(); });
    EXPECT_NE(err.find("[Tovrel] phantom pin 1512x982@2x: ok\n"), std::string::npos) << err;
    EXPECT_EQ(c().lidClosedMode, "clamshell-off");
    const auto p = phantom();
    ASSERT_TRUE(p && p->currentMode);
    EXPECT_EQ(p->modes[*p->currentMode].width, 1512);
    EXPECT_EQ(p->modes[*p->currentMode].pixelWidth, 3024);
    EXPECT_EQ(c().lastBuiltinMode, kPanel) << "the panel is offline: the last good mode stays";

    EXPECT_EQ(stderrOf([&] { c().reapplyScreenPolicy(); }), "[Tovrel] phantom pin 1512x982@2x: ok\n");
    c().lastBuiltinMode = Mode{8000, 5000, 4000, 2500, 60.0};
    EXPECT_EQ(stderrOf([&] { c().reapplyScreenPolicy(); }), "[Tovrel] phantom pin 4000x2500@2x: FAILED\n");

    c().toggleKeepScreen();
    settle();  // the pass the pin's own mode switch scheduled covers the change
    EXPECT_FALSE(Settings::virtualDisplayEnabled());
    EXPECT_TRUE(phantom()) << "the only screen under the shut lid stays";
    EXPECT_FALSE(c().lidClosedMode);
    EXPECT_FALSE(statusFile().contains("lidClosedMode"));
    EXPECT_EQ(stderrOf([&] { c().reapplyScreenPolicy(); }), "") << "no lid mode, no pin";
}

// The virtual display kept as the only screen under a shut lid after "Keep screen on" was switched
// off goes as soon as a real screen is attached: the display change schedules the pass, whatever
// the setting.
TEST_F(ScreenPolicyTest, ARealScreenEndsAVirtualDisplayThatOutlivedTheSetting) {
    start();
    engageSettled();
    lid(true);
    settle();
    ASSERT_EQ(c().lidClosedMode, "clamshell-off");
    c().toggleKeepScreen();
    settle();
    ASSERT_FALSE(Settings::virtualDisplayEnabled());
    ASSERT_TRUE(phantom()) << "the only screen under the shut lid stays";

    simmac({"displays", "attach"});
    c().handleDisplayChange();
    ASSERT_TRUE(c().screenPolicyReapply) << "no pass scheduled";
    settle();
    EXPECT_FALSE(phantom());
    EXPECT_FALSE(c().stack.snapshot().virtualDisplay);
    EXPECT_EQ(statusFile()["virtualDisplay"], false);
}

// The panel switches resolution as the virtual display arrives, and again as it goes: the mode
// compared afterwards is the one read before the stack call, so both changes are reported.
TEST_F(ScreenPolicyTest, ThePanelsModeBeforeTheStackCallIsTheReference) {
    start();
    simmac({"displays", "shift", "1352x878", "configuration"});
    c().engage();
    ASSERT_TRUE(phantom());
    ASSERT_TRUE(c().topologyYankWatch);
    EXPECT_EQ(c().topologyYankWatch->event, "phantom arrival");
    EXPECT_EQ(c().topologyYankWatch->reference, kPanel);
    std::string err = stderrOf([&] { advance(5); });
    EXPECT_NE(err.find("[Tovrel] topology-memory yank after phantom arrival: built-in 1512x982 -> 1352x878"),
              std::string::npos)
        << err;
    ASSERT_EQ(c().lastBuiltinMode, kScaled);
    advance(5);  // the arrival's window ends

    // Switched off, the pass runs at once: the teardown's watch is armed and reported in it.
    simmac({"displays", "shift", "1512x982", "configuration"});
    err = stderrOf([&] { c().toggleKeepScreen(); });
    ASSERT_FALSE(phantom());
    EXPECT_NE(err.find("[Tovrel] topology-memory yank after phantom teardown: built-in 1352x878 -> 1512x982"),
              std::string::npos)
        << err;
}

// A pass inside a watch's window takes the panel's mode as the last good one only when the watch
// waits on that very mode; a mode the watch does not expect never becomes it, neither while the
// watch waits nor in the pass that reports it as a change it was not (the pin would follow it).
TEST_F(ScreenPolicyTest, TheLastGoodModeWaitsForTheWatch) {
    start();
    simmac({"displays", "shift", "1352x878", "configuration"});
    c().engage();
    ASSERT_TRUE(c().topologyYankWatch) << "the arrival's watch";
    ASSERT_EQ(c().topologyYankWatch->reference, kPanel);
    ASSERT_FALSE(c().lastBuiltinMode) << "an engagement starts without one";
    // The user is changing the resolution: the watch is given up silently, and the mode stays.
    simmac({"frontmost", "com.apple.systempreferences"});
    settle();
    EXPECT_FALSE(c().topologyYankWatch);
    EXPECT_EQ(c().lastBuiltinMode, kScaled) << "no watch waits any more: the user's mode is the good one";

    relaunch();
    freshMac();
    start();
    c().engage();
    ASSERT_EQ(c().topologyYankWatch->reference, kPanel);
    settle();
    ASSERT_TRUE(c().topologyYankWatch) << "the panel kept its mode: the watch waits on";
    ASSERT_LT(apptest::OpenController::now(), c().topologyYankWatch->until);
    EXPECT_EQ(c().lastBuiltinMode, kPanel) << "the watch waits on the panel's own mode";
}

// Opening the lid after a clamshell re-pairs the panel: the mirror set comes back or not, and the
// panel may come back in another mode, which the re-pairing watch reports.
TEST_F(ScreenPolicyTest, LidOpenRePairing) {
    struct Case {
        const char* name;
        bool dropMirror;
        bool shift;
        std::string line;
    } cases[] = {
        {"the mirror set comes back, the panel in another mode", false, true,
         "[Tovrel] topology-memory yank after lid-open re-pairing: built-in 1512x982 -> 1352x878 (read-only: "
         "notified, not undone)\n"},
        {"the mirror set is dropped, the panel as it was", true, false, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        relaunch();
        freshMac();
        start();
        engageSettled();
        ASSERT_TRUE(mirrored());
        lid(true);
        advance(10);
        ASSERT_EQ(c().builtinWasOnline, false);
        // The arrival watch ended under the shut lid with no pass after its end to clear it; it must
        // not keep the re-pairing from being watched.
        ASSERT_TRUE(c().topologyYankWatch);
        ASSERT_LE(c().topologyYankWatch->until, apptest::OpenController::now());
        if (k.dropMirror) simmac({"displays", "fail", "reopen-mirror"});
        if (k.shift) simmac({"displays", "shift", "1352x878", "lid-open"});
        lid(false);
        EXPECT_EQ(mirrored(), !k.dropMirror);

        const std::string err = stderrOf([&] { settle(); });
        EXPECT_TRUE(mirrored());
        EXPECT_EQ(c().mirrorRetries, 0);
        const auto at = err.find("[Tovrel] topology-memory yank");
        EXPECT_EQ(at == std::string::npos ? "" : err.substr(at), k.line);
        if (k.shift) {
            EXPECT_FALSE(c().topologyYankWatch) << "reported and cleared";
            EXPECT_EQ(c().lastBuiltinMode->pointsWide, 1352);
        } else {
            ASSERT_TRUE(c().topologyYankWatch);
            EXPECT_EQ(c().topologyYankWatch->event, "lid-open re-pairing");
            EXPECT_EQ(c().topologyYankWatch->reference, kPanel);
        }
    }
}

TEST_F(ScreenPolicyTest, AReopeningAtTheFirstPassAfterLaunchArmsNothing) {
    simmac({"lid", "closed"});
    start();
    c().engage();
    ASSERT_TRUE(phantom());
    EXPECT_FALSE(c().topologyYankWatch) << "no panel mode to compare with under the shut lid";
    lid(false);
    advance(5);
    EXPECT_FALSE(c().topologyYankWatch);
    EXPECT_EQ(c().builtinWasOnline, true);
}

}  // namespace
