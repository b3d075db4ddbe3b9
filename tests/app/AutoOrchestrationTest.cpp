// Auto as the user meets it, on the virtual clock: a trusted source's receipts flip the monitor's
// flag, the controller engages, naps after the grace period, keeps the engagement when work resumes
// in time, leaves manual engagements alone, and holds back while the battery guard's latch is set.

#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"

#include <algorithm>
#include <cmath>

namespace {

using Mode = MenuController::Mode;
using Reason = MenuController::EngageReason;
using apptest::ControllerTest;

class AutoOrchestrationTest : public ControllerTest {
protected:
    // A trusted source of the user's own (no hooks to connect), in Auto with nothing working.
    void startInAuto() {
        recipe("mytool", "MyTool");
        Settings::setSource("MyTool", true);
        start();
        c().setMode(Mode::autoMode);
        advance(1.1);
        ASSERT_FALSE(c().active);
        (void)calls();
    }
    // The session's receipt says working or waiting; the monitor's next poll and its notice run.
    void work(bool working, const std::string& session = "s1") {
        receipt("mytool", session, working ? "active\n" : "waiting\n");
        advance(1.1);
    }
    int clicks() {
        const auto all = calls();
        return static_cast<int>(std::count(all.begin(), all.end(), "sound Tink 0.35"));
    }
    // The deadline as the status file writes it.
    static long long napAtOf(double deadline) { return static_cast<long long>(std::trunc(deadline)); }
};

// Work starts, stops, resumes inside the grace, stops again, and the grace runs out.
TEST_F(AutoOrchestrationTest, EngagesNapsAndStaysWhenWorkResumesInTime) {
    startInAuto();

    work(true);
    EXPECT_TRUE(c().active);
    EXPECT_EQ(c().engageReason, Reason::autoPolicy);
    EXPECT_EQ(clicks(), 1);
    EXPECT_FALSE(c().autoStandDownAt());

    // A second session starting changes nothing: no second click.
    work(true, "s2");
    EXPECT_EQ(clicks(), 0);

    receipt("mytool", "s2", "waiting\n");
    work(false);
    ASSERT_TRUE(c().autoStandDownAt());
    const double deadline = *c().autoStandDownAt();
    EXPECT_NEAR(deadline - apptest::OpenController::now(), 300, 1.0) << "the default grace";
    EXPECT_TRUE(c().autoGraceTimer);
    EXPECT_EQ(statusFile()["napAt"], napAtOf(deadline));
    EXPECT_TRUE(c().active);

    // Work resumes 10 s before the deadline: the deadline goes, the engagement stays.
    advance(deadline - apptest::OpenController::now() - 10 - 1.1);
    work(true);
    EXPECT_TRUE(c().active);
    EXPECT_FALSE(c().autoStandDownAt());
    EXPECT_FALSE(c().autoGraceTimer);
    EXPECT_FALSE(statusFile().contains("napAt"));
    EXPECT_EQ(clicks(), 0);

    // It stops again: the grace starts from its full length at the poll that sees the stop, and
    // when it runs out the Mac naps.
    const double stoppedAt = apptest::OpenController::now();
    work(false);
    ASSERT_TRUE(c().autoStandDownAt());
    EXPECT_GE(*c().autoStandDownAt(), stoppedAt + 300);
    EXPECT_LE(*c().autoStandDownAt(), apptest::OpenController::now() + 300);
    advance(*c().autoStandDownAt() - apptest::OpenController::now() - 0.5);
    EXPECT_TRUE(c().active);
    (void)calls();
    advance(1.0);
    EXPECT_FALSE(c().active);
    EXPECT_FALSE(c().autoStandDownAt());
    EXPECT_FALSE(c().autoGraceTimer);
    EXPECT_EQ(clicks(), 0) << "napping makes no sound";
    const auto status = statusFile();
    EXPECT_EQ(status["active"], false);
    EXPECT_FALSE(status.contains("napAt"));
    EXPECT_EQ(c().currentMode(), Mode::autoMode);
}

// The grace period follows the preference, and every re-run of the decision (a change in the
// Settings window) starts a running grace again from its full length.
TEST_F(AutoOrchestrationTest, GraceFollowsThePreferenceAndRestartsOnReconcile) {
    Settings::setAutoGraceSecs(900);
    startInAuto();
    work(true);
    work(false);
    ASSERT_TRUE(c().autoStandDownAt());
    EXPECT_NEAR(*c().autoStandDownAt() - apptest::OpenController::now(), 900, 1.0);

    advance(400);
    c().reconcileAutoMode();
    ASSERT_TRUE(c().autoStandDownAt());
    EXPECT_NEAR(*c().autoStandDownAt() - apptest::OpenController::now(), 900, 1.0);
    EXPECT_EQ(statusFile()["napAt"], napAtOf(*c().autoStandDownAt()));

    // Cancelling leaves the status file current, also when no grace runs.
    c().cancelAutoGrace();
    (void)calls();
    c().cancelAutoGrace();
    EXPECT_EQ(calls(), (std::vector<std::string>{"publish"}));
}

// A hand-edited grace of the largest 64-bit count: its end saturates at the distant future, where
// the status file and the menu can still count it in seconds; the preference stays as stored.
TEST_F(AutoOrchestrationTest, AGraceTooLongForTheCalendarEndsAtTheDistantFuture) {
    Settings::setAutoGraceSecs(9223372036854775807);
    startInAuto();
    work(true);
    work(false);
    ASSERT_TRUE(c().autoStandDownAt());
    EXPECT_EQ(*c().autoStandDownAt(), MenuController::distantFuture);
    const auto status = statusFile();
    EXPECT_EQ(status["napAt"], 64092211200ll);
    EXPECT_EQ(status["graceSecs"], 9223372036854775807ll);
    EXPECT_EQ(Settings::autoGraceSecs(), 9223372036854775807ll);
    advance(5);
    EXPECT_TRUE(c().active) << "the grace has not run out";
    EXPECT_TRUE(c().autoGraceTimer);
}

// The grace fires while a source works again whose flip has not been delivered yet: the monitor's
// fresh answer keeps the engagement, and no new grace is armed.
TEST_F(AutoOrchestrationTest, GraceFiringWhileWorkRunsKeepsTheEngagement) {
    startInAuto();
    work(true);
    ASSERT_TRUE(c().active);
    // A notice of "not working" that the monitor has already moved past.
    c().handleActivitySourceChange(false);
    ASSERT_TRUE(c().autoStandDownAt());
    advance(301);
    EXPECT_TRUE(c().active);
    EXPECT_FALSE(c().autoStandDownAt());
    EXPECT_FALSE(c().autoGraceTimer);
}

// The grace timer also fires while the status menu is open.
TEST_F(AutoOrchestrationTest, GraceFiresWithTheMenuOpen) {
    startInAuto();
    work(true);
    work(false);
    menus.whileOpen([&](ui::Menu&) { advance(301); });
    c().statusItem->button()->performClick();
    EXPECT_FALSE(c().active);
}

// A manual engagement made while Auto is on is never stood down by the flag, and switching Auto off
// keeps it (losing only its grace); an Auto engagement ends with Auto.
TEST_F(AutoOrchestrationTest, ManualEngagementsSurviveFlipsAndTheSwitchOff) {
    startInAuto();
    c().signalEngage();
    ASSERT_TRUE(c().active);
    ASSERT_EQ(c().engageReason, Reason::manual);
    work(true);
    work(false);
    EXPECT_TRUE(c().active);
    EXPECT_FALSE(c().autoStandDownAt()) << "no grace for a manual engagement";
    advance(400);
    EXPECT_TRUE(c().active);

    // Switching Auto off: the manual engagement stays.
    c().setAutoMode(false);
    EXPECT_TRUE(c().active);
    EXPECT_EQ(c().engageReason, Reason::manual);

    // An Auto engagement in its grace: the switch off cancels the grace and disengages.
    c().signalDisengage();
    c().setMode(Mode::autoMode);
    work(true);
    work(false);
    ASSERT_TRUE(c().active && c().engageReason == Reason::autoPolicy);
    ASSERT_TRUE(c().autoStandDownAt());
    c().setAutoMode(false);
    EXPECT_FALSE(c().active);
    EXPECT_FALSE(c().autoStandDownAt());
    EXPECT_FALSE(c().autoGraceTimer);
}

// While the battery guard's latch is set a working source does not engage; plugging in clears the
// latch without engaging, and the next flip engages.
TEST_F(AutoOrchestrationTest, BatteryLatchHoldsAutoBackUntilTheNextEvent) {
    setPower(/*battery=*/true, 4);
    startInAuto();
    const std::string err = stderrOf([&] { work(true); });
    EXPECT_NE(err.find("[Tovrel][TEST] Don't Die fired at 4%; disengaged."), std::string::npos) << err;
    EXPECT_FALSE(c().active);
    EXPECT_TRUE(c().dontDieTriggered);

    work(false);
    work(true);
    EXPECT_FALSE(c().active) << "the latch holds a working source back";
    EXPECT_FALSE(c().autoStandDownAt());

    setPower(/*battery=*/false);
    c().handlePowerSourceChange(PowerSourceMonitor::Source::ac);
    EXPECT_FALSE(c().dontDieTriggered);
    EXPECT_FALSE(c().active) << "plugging in alone does not engage";

    work(false);
    work(true);
    EXPECT_TRUE(c().active);
    EXPECT_EQ(c().engageReason, Reason::autoPolicy);
}

// A latch cleared by AC lets the next re-run of the decision engage a source that is still working.
TEST_F(AutoOrchestrationTest, ReconcileEngagesOnceTheLatchIsCleared) {
    startInAuto();
    work(true);
    c().signalDisengage();
    c().dontDieTriggered = true;
    c().reconcileAutoMode();
    EXPECT_FALSE(c().active);
    c().handlePowerSourceChange(PowerSourceMonitor::Source::battery);
    EXPECT_TRUE(c().dontDieTriggered) << "only AC clears the latch";
    c().handlePowerSourceChange(PowerSourceMonitor::Source::ac);
    EXPECT_FALSE(c().active);
    c().reconcileAutoMode();
    EXPECT_TRUE(c().active);
}

}  // namespace
