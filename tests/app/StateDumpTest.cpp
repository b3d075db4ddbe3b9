// The state dump answering the state-dump signal: its exact block, and the signal handlers that
// change nothing when there is nothing to change.

#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"
#include "sim/Machine.h"

namespace {

using apptest::ControllerTest;
using platform::Json;

class StateDumpTest : public ControllerTest {};

TEST_F(StateDumpTest, ExactBlock) {
    Settings::setDontDiePct(10);
    start();
    c().engage();
    c().dontDieTriggered = true;
    const std::string err = stderrOf([&] { c().signalDumpState(); });
    EXPECT_EQ(err,
              "=== Tovrel State ===\n"
              "active:                       true\n"
              "dontDieTriggered:             true\n"
              "powerSource.current:          ac\n"
              "batteryPct:                   100\n"
              "Settings.dontDieEnabled:      true\n"
              "Settings.dontDiePct:          10\n"
              "caffeinate.isActive:          true\n"
              "sleepPreventer.isActive:      true\n"
              "closedLidPreventer.isEnabled: true\n"
              "virtualDisplay.isActive:      true\n"
              "TovrelHelper.status:          notRegistered\n"
              "TovrelHelper.isEnabled:       false\n"
              "SleepDisabled.live:           false\n"
              "====================\n");
}

TEST_F(StateDumpTest, NoBatteryReadsNil) {
    sim::Machine::update([](Json& state) { state["power"]["maxCapacity"] = 0; });
    start();
    const std::string text = c().stateDumpText();
    EXPECT_NE(text.find("\nbatteryPct:                   nil\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nactive:                       false\n"), std::string::npos) << text;
}

// SIGUSR1 while engaged and SIGUSR2 while idle change nothing; in Auto the engagement they make is
// manual and the mode stays Auto.
TEST_F(StateDumpTest, SignalHandlers) {
    start();
    c().signalDisengage();
    EXPECT_TRUE(calls().empty());

    c().setMode(MenuController::Mode::autoMode);
    c().signalEngage();
    EXPECT_TRUE(c().active);
    EXPECT_EQ(c().engageReason, MenuController::EngageReason::manual);
    EXPECT_TRUE(Settings::wasActive());
    (void)calls();
    c().signalEngage();
    EXPECT_TRUE(calls().empty()) << "no sound, no status write";
    c().signalDisengage();
    EXPECT_FALSE(c().active);
    EXPECT_EQ(c().currentMode(), MenuController::Mode::autoMode);
    EXPECT_TRUE(Settings::autoSourceEnabled());
}

}  // namespace
