// The sleep-preventer layer against the simulated Mac: which assertions and activity it holds for
// each display flag, that refresh takes new ones, and that disable gives everything back.

#include "engine/SleepPreventer.h"

#include "sim/Machine.h"
#include "sim/PowerState.h"
#include "tests/engine/support/SimMac.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using enginetest::assertionsOf;
using enginetest::simmacStatus;
using platform::Json;

std::vector<sim::HeldAssertion> heldAssertions() { return sim::PowerState::from(sim::Machine::read()).assertions; }

TEST(SleepPreventer, HoldsTheAssertionsOfItsDisplayFlagUntilDisabled) {
    enginetest::SimMac mac;
    const long long self = ::getpid();
    for (bool display : {false, true}) {
        SCOPED_TRACE(display ? "display kept awake" : "display may sleep");
        SleepPreventer layer;
        layer.enable(display);
        EXPECT_TRUE(layer.isActive());
        Json status = simmacStatus();
        auto idle = assertionsOf(status, self, "PreventUserIdleSystemSleep");
        ASSERT_EQ(idle.size(), 1u) << status.dump();
        EXPECT_EQ(idle[0]["name"], "Tovrel Sleep Prevention");
        auto shown = assertionsOf(status, self, "PreventUserIdleDisplaySleep");
        ASSERT_EQ(shown.size(), display ? 1u : 0u) << status.dump();
        if (display) {
            EXPECT_EQ(shown[0]["name"], "Tovrel Display Awake");
        }
        EXPECT_EQ(status["assertions"].size(), display ? 2u : 1u);
        ASSERT_EQ(status["activities"].size(), 1u);
        EXPECT_EQ(status["activities"][0]["reason"], "Tovrel - keeping Mac awake");

        // An active layer keeps its flag: only disable and enable change it.
        layer.enable(!display);
        EXPECT_EQ(simmacStatus()["assertions"].size(), display ? 2u : 1u);

        layer.disable();
        EXPECT_FALSE(layer.isActive());
        status = simmacStatus();
        EXPECT_TRUE(status["assertions"].empty()) << status.dump();
        EXPECT_TRUE(status["activities"].empty()) << status.dump();
    }
}

TEST(SleepPreventer, RefreshTakesNewAssertionsWithTheRememberedFlag) {
    enginetest::SimMac mac;
    SleepPreventer layer;
    layer.refresh();  // inactive: takes nothing
    EXPECT_TRUE(heldAssertions().empty());

    layer.enable(false);
    auto before = heldAssertions();
    ASSERT_EQ(before.size(), 1u);
    layer.refresh();
    auto after = heldAssertions();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].type, "PreventUserIdleSystemSleep");
    EXPECT_NE(after[0].id, before[0].id);
    EXPECT_EQ(sim::PowerState::from(sim::Machine::read()).activities.size(), 1u);

    layer.disable();
    layer.disable();  // harmless when already off
    EXPECT_FALSE(layer.isActive());
    EXPECT_TRUE(heldAssertions().empty());
}

TEST(SleepPreventer, RefusedAssertionsLeaveTheLayerOn) {
    enginetest::SimMac mac;
    sim::Machine::update([](Json& s) { s["power"]["refuseAssertions"] = true; });
    SleepPreventer layer;
    layer.enable(true);
    EXPECT_TRUE(layer.isActive());
    EXPECT_TRUE(heldAssertions().empty());

    // Once the system takes assertions again, a refresh (after a wake) gets them.
    sim::Machine::update([](Json& s) { s["power"]["refuseAssertions"] = false; });
    layer.refresh();
    EXPECT_EQ(heldAssertions().size(), 2u);
    layer.disable();
    EXPECT_TRUE(heldAssertions().empty());
}

}  // namespace
