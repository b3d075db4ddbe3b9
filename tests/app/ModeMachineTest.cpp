// The mode machine: every choice from every state, the order of an engagement and of its end as
// the simulated Mac received them, the timed On, and the resume rule at launch.

#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"

#include <algorithm>

namespace {

using Mode = MenuController::Mode;
using Reason = MenuController::EngageReason;
using apptest::ControllerTest;

class ModeMachineTest : public ControllerTest {
protected:
    // A trusted source of our own whose receipt says it is working (or not).
    void sourceWorking(bool working) {
        recipe("mytool", "MyTool");
        Settings::setSource("MyTool", true);
        receipt("mytool", "s1", working ? "active\n" : "waiting\n");
    }

    std::shared_ptr<ui::MenuItem> timedRow(std::int64_t seconds) {
        return c().onItem->submenu()->itemWithTag(seconds);
    }

    int clicks() {
        const auto all = calls();
        return static_cast<int>(std::count(all.begin(), all.end(), "sound Tink 0.35"));
    }
};

enum class From { off, on, onTimed, autoWatching, autoEngaged, autoHeldManually };

const char* name(From f) {
    switch (f) {
    case From::off: return "Off";
    case From::on: return "On";
    case From::onTimed: return "On, timed";
    case From::autoWatching: return "Auto, watching";
    case From::autoEngaged: return "Auto, engaged";
    case From::autoHeldManually: return "Auto, held manually";
    }
    return "?";
}

// Each state reached as a user would reach it, with a trusted source working or not.
TEST_F(ModeMachineTest, EveryChoiceFromEveryState) {
    struct Case {
        From from;
        bool working;
        Mode choice;
        Mode mode;
        bool active;
        Reason reason;  // checked only while active
        bool wasActive;
        int clicks;  // sounds made by the choice itself
    } cases[] = {
        {From::off, false, Mode::off, Mode::off, false, Reason::manual, false, 0},
        {From::off, false, Mode::on, Mode::on, true, Reason::manual, true, 1},
        {From::off, false, Mode::autoMode, Mode::autoMode, false, Reason::manual, false, 0},
        {From::off, true, Mode::autoMode, Mode::autoMode, true, Reason::autoPolicy, false, 1},
        {From::on, false, Mode::off, Mode::off, false, Reason::manual, false, 0},
        {From::on, false, Mode::on, Mode::on, true, Reason::manual, true, 0},
        {From::on, false, Mode::autoMode, Mode::autoMode, false, Reason::manual, false, 0},
        {From::on, true, Mode::autoMode, Mode::autoMode, true, Reason::autoPolicy, false, 0},
        {From::onTimed, false, Mode::off, Mode::off, false, Reason::manual, false, 0},
        {From::onTimed, false, Mode::on, Mode::on, true, Reason::manual, true, 0},
        {From::onTimed, true, Mode::autoMode, Mode::autoMode, true, Reason::autoPolicy, false, 0},
        {From::autoWatching, false, Mode::off, Mode::off, false, Reason::manual, false, 0},
        {From::autoWatching, false, Mode::on, Mode::on, true, Reason::manual, true, 1},
        {From::autoWatching, false, Mode::autoMode, Mode::autoMode, false, Reason::manual, false, 0},
        {From::autoEngaged, true, Mode::off, Mode::off, false, Reason::manual, false, 0},
        {From::autoEngaged, true, Mode::on, Mode::on, true, Reason::manual, true, 1},
        {From::autoEngaged, true, Mode::autoMode, Mode::autoMode, true, Reason::autoPolicy, false, 0},
        {From::autoHeldManually, false, Mode::off, Mode::off, false, Reason::manual, false, 0},
        {From::autoHeldManually, false, Mode::on, Mode::on, true, Reason::manual, true, 0},
        {From::autoHeldManually, false, Mode::autoMode, Mode::autoMode, false, Reason::manual, false, 0},
        {From::autoHeldManually, true, Mode::autoMode, Mode::autoMode, true, Reason::autoPolicy, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(name(k.from)) + " then " + std::to_string(static_cast<int>(k.choice)) +
                     (k.working ? ", a source working" : ""));
        // A fresh controller on the same simulated Mac for each row.
        relaunch();
        Settings::setAutoSourceEnabled(false);
        Settings::setWasActive(false);
        start();
        // A manual engagement held in Auto meets a working source only after it began, or Auto
        // would have engaged first.
        const bool workLater = k.from == From::autoHeldManually && k.working;
        sourceWorking(k.working && !workLater);
        switch (k.from) {
        case From::off: break;
        case From::on: c().setMode(Mode::on); break;
        case From::onTimed: c().selectOnTimed(*timedRow(3600)); break;
        case From::autoWatching:
        case From::autoEngaged: c().setMode(Mode::autoMode); break;
        case From::autoHeldManually:
            c().setMode(Mode::autoMode);
            c().signalEngage();
            break;
        }
        if (workLater) sourceWorking(true);
        // The monitor's first poll and its notice, with nothing else due yet.
        advance(1.1);
        if (k.from == From::autoEngaged) {
            ASSERT_TRUE(c().active && c().engageReason == Reason::autoPolicy);
        }
        if (k.from == From::autoHeldManually) {
            ASSERT_TRUE(c().active && c().engageReason == Reason::manual);
        }
        (void)calls();

        c().setMode(k.choice);
        advance(1.1);

        EXPECT_EQ(c().currentMode(), k.mode);
        EXPECT_EQ(c().active, k.active);
        if (k.active) {
            EXPECT_EQ(c().engageReason, k.reason);
        }
        EXPECT_EQ(Settings::wasActive(), k.wasActive);
        EXPECT_FALSE(c().manualNapAt) << "every choice drops the end of a timed On";
        EXPECT_EQ(clicks(), k.clicks);
    }
}

// engage and disengage in their step orders, as the simulated Mac saw them: the grace cleared (a
// publish), the layers, the click, the battery check, the walk detector, the publish; and the
// reverse, without a click.
TEST_F(ModeMachineTest, EngageAndDisengageOrder) {
    setPower(/*battery=*/true, 80);
    start();
    (void)calls();

    c().engage();
    EXPECT_EQ(calls(), (std::vector<std::string>{"publish", "assert PreventUserIdleSystemSleep",
                                                 "assert PreventUserIdleDisplaySleep", "assert PreventSystemSleep",
                                                 "sound Tink 0.35", "battery read", "motion start", "publish"}));
    EXPECT_TRUE(c().batteryTimer);
    EXPECT_TRUE(c().helperWatchdogTimer);
    EXPECT_TRUE(c().screenPolicyReapply) << "the screen policy is applied again once it settled";
    advance(1.5);
    EXPECT_EQ(calls(), (std::vector<std::string>{"publish"})) << "the settled pass re-applies and publishes";

    c().disengage();
    EXPECT_EQ(calls(), (std::vector<std::string>{"publish", "release PreventUserIdleSystemSleep",
                                                 "release PreventUserIdleDisplaySleep", "release PreventSystemSleep",
                                                 "motion stop", "publish"}));
    EXPECT_FALSE(c().batteryTimer);
    EXPECT_FALSE(c().helperWatchdogTimer);
    EXPECT_FALSE(c().lidClosedMode);
    EXPECT_FALSE(c().lastBuiltinMode);

    // Both are silent no-ops in their end state.
    c().disengage();
    EXPECT_TRUE(calls().empty());
    c().engage();
    (void)calls();
    c().engage(Reason::autoPolicy);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(c().engageReason, Reason::manual) << "an engagement keeps its reason";
}

TEST_F(ModeMachineTest, TimedOn) {
    start();
    c().selectOnTimed(*timedRow(3600));
    ASSERT_TRUE(c().manualNapAt);
    EXPECT_DOUBLE_EQ(*c().manualNapAt, apptest::OpenController::now() + 3600);
    EXPECT_EQ(statusFile()["napAt"], static_cast<long long>(apptest::OpenController::now() + 3600));
    EXPECT_EQ(clicks(), 1);

    // Choosing another duration restarts the count from its full length, without a second click.
    advance(600);
    c().selectOnTimed(*timedRow(7200));
    EXPECT_DOUBLE_EQ(*c().manualNapAt, apptest::OpenController::now() + 7200);
    EXPECT_EQ(clicks(), 0);

    // The end fires in the common modes, here with the menu open, and switches to Off.
    c().scheduleManualNap(10);
    menus.whileOpen([&](ui::Menu&) { advance(10); });
    c().statusItem->button()->performClick();
    EXPECT_FALSE(c().active);
    EXPECT_EQ(c().currentMode(), Mode::off);
    EXPECT_FALSE(c().manualNapAt);
    EXPECT_FALSE(c().manualNapTimer);
    EXPECT_FALSE(statusFile().contains("napAt"));

    // "Until you turn it off" drops the end and keeps the engagement.
    c().selectOnTimed(*timedRow(14400));
    c().onItem->submenu()->itemAtIndex(0)->performAction();
    EXPECT_TRUE(c().active);
    EXPECT_FALSE(c().manualNapAt);
    EXPECT_FALSE(c().manualNapTimer);

    // A disengage drops a pending end.
    c().selectOnTimed(*timedRow(3600));
    c().signalDisengage();
    EXPECT_FALSE(c().manualNapTimer);
    EXPECT_FALSE(c().manualNapAt);
}

// A timed On whose engagement the battery guard undid at once leaves no end behind, so the status
// file never shows a nap time beside "active":false.
TEST_F(ModeMachineTest, TimedOnTrippedByTheBatteryGuardSchedulesNoEnd) {
    setPower(/*battery=*/true, 4);
    start();
    const std::string err = stderrOf([&] { c().selectOnTimed(*timedRow(3600)); });
    EXPECT_NE(err.find("[Tovrel][TEST] Don't Die fired at 4%; disengaged."), std::string::npos) << err;
    EXPECT_FALSE(c().active);
    EXPECT_TRUE(c().dontDieTriggered);
    EXPECT_FALSE(c().manualNapAt);
    EXPECT_FALSE(c().manualNapTimer);
    EXPECT_FALSE(c().batteryTimer);
    EXPECT_FALSE(c().helperWatchdogTimer);
    const auto status = statusFile();
    EXPECT_EQ(status["active"], false);
    EXPECT_FALSE(status.contains("napAt")) << status.dump();
}

TEST_F(ModeMachineTest, KeepScreenToggleWhileIdle) {
    start();
    ASSERT_TRUE(Settings::virtualDisplayEnabled());
    c().keepScreenItem->performAction();
    EXPECT_FALSE(Settings::virtualDisplayEnabled());
    EXPECT_EQ(statusFile()["keepScreenOn"], false) << "rewritten at once";
    EXPECT_EQ(c().keepScreenItem->attributedTitle()->string(), "○  Keep screen on");
    EXPECT_FALSE(c().active);
}

// Launch resumes a manual engagement remembered from the last run, and nothing else.
TEST_F(ModeMachineTest, ResumeRule) {
    struct Case {
        bool resumeOnLaunch, wasActive, autoOn;
        bool engaged;
    } cases[] = {
        {true, true, false, true},    {true, false, false, false}, {false, true, false, false},
        {true, true, true, false},    {false, false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "resume " << k.resumeOnLaunch << " wasActive " << k.wasActive
                                        << " auto " << k.autoOn);
        relaunch();
        Settings::setResumeOnLaunch(k.resumeOnLaunch);
        Settings::setWasActive(k.wasActive);
        Settings::setAutoSourceEnabled(k.autoOn);
        start();
        EXPECT_EQ(c().active, k.engaged);
        if (k.engaged) {
            EXPECT_EQ(c().engageReason, Reason::manual);
        } else {
            EXPECT_EQ(c().zzzPhase, 0) << "the sleeping duck with its Z frames";
        }
        // Quitting leaves the remembered flag for the next launch.
        const bool remembered = Settings::wasActive();
        quit();
        EXPECT_EQ(Settings::wasActive(), remembered);
        EXPECT_EQ(remembered, k.wasActive);
    }
}

}  // namespace
