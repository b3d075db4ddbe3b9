// The closed-lid layer against the simulated Mac: one assertion at most, a new one after disable,
// and a refused assertion leaving the layer off.

#include "engine/ClosedLidPreventer.h"

#include "sim/Machine.h"
#include "sim/PowerState.h"
#include "tests/engine/support/SimMac.h"

#include <gtest/gtest.h>

namespace {

using platform::Json;

// Reads the simulated machine's state afresh on each call, so the tests compare what the system
// holds and not what the layer says of itself.
std::vector<sim::HeldAssertion> heldAssertions() { return sim::PowerState::from(sim::Machine::read()).assertions; }

TEST(ClosedLidPreventer, HoldsOneAssertionAndANewOneAfterDisable) {
    enginetest::SimMac mac;
    ClosedLidPreventer layer;
    EXPECT_TRUE(layer.enable());
    // Enabling twice must return true and add nothing: a second assertion would make the size
    // below 2.
    EXPECT_TRUE(layer.enable());
    EXPECT_TRUE(layer.isEnabled());
    auto first = heldAssertions();
    // Must stop the test on failure, since first[0] would read past the end of an empty vector.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, "PreventSystemSleep");
    EXPECT_EQ(first[0].name, "Tovrel Closed-Lid Mode");
    EXPECT_EQ(first[0].level, 255);

    layer.disable();
    EXPECT_FALSE(layer.isEnabled());
    EXPECT_TRUE(heldAssertions().empty());
    layer.disable();  // harmless when off

    EXPECT_TRUE(layer.enable());
    auto second = heldAssertions();
    ASSERT_EQ(second.size(), 1u);
    // An assertion kept or revived from before the disable would still carry the first id.
    EXPECT_NE(second[0].id, first[0].id);
    layer.disable();
}

TEST(ClosedLidPreventer, RefusedAssertionLeavesTheLayerOff) {
    enginetest::SimMac mac;
    sim::Machine::update([](Json& s) { s["power"]["refuseAssertions"] = true; });
    ClosedLidPreventer layer;
    EXPECT_FALSE(layer.enable());
    EXPECT_FALSE(layer.isEnabled());
    EXPECT_TRUE(heldAssertions().empty());

    // The layer that was refused is used again, so a failed enable may leave nothing behind that
    // blocks the next one.
    sim::Machine::update([](Json& s) { s["power"]["refuseAssertions"] = false; });
    EXPECT_TRUE(layer.enable());
    EXPECT_TRUE(layer.isEnabled());
    layer.disable();
}

}  // namespace
