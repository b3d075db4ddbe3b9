// End to end on the simulated Mac: lid closed on battery, the helper daemon registered and approved,
// and the whole stack applied with every layer wanted keeps the Mac awake; shutting it down lets the
// Mac sleep again and leaves nothing behind.

#include "engine/SleepStack.h"
#include "engine/TovrelHelper.h"

#include "platform/Json.h"
#include "platform/Process.h"
#include "sim/SimulatedMac.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using platform::Json;

int simmac(const std::vector<std::string>& args) {
    platform::ProcessSpec spec{testenv::binPath("simmac"), args, platform::Output::Null, platform::Output::Pipe, {}};
    auto r = platform::runToCompletion(spec, 30.0);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status;
}

Json status() {
    platform::ProcessSpec spec{testenv::binPath("simmac"), {"status"}, platform::Output::Pipe, platform::Output::Pipe, {}};
    auto r = platform::runToCompletion(spec, 30.0);
    auto parsed = platform::parseJson(r.out);
    EXPECT_TRUE(parsed) << r.out << r.err;
    return parsed ? *parsed : Json::object();
}

bool hasVirtualDisplay(const Json& s) {
    for (const auto& d : s["displays"])
        if (d["kind"] == "virtual" && d["name"] == "Tovrel Display" && d["online"] == true) return true;
    return false;
}

class SleepStackEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }

    void TearDown() override {
        // The daemon runs as long as it is registered: unregister so it does not outlive the test.
        try {
            TovrelHelper::shared().unregister();
        } catch (const std::exception&) {
        }
    }

    testenv::TempHome home;
};

TEST_F(SleepStackEndToEnd, ClosedLidOnBatteryStaysAwakeUntilShutdown) {
    simmac({"lid", "closed"});
    simmac({"power", "battery"});
    TovrelHelper::shared().registerHelper();
    simmac({"approve-helper"});
    ASSERT_TRUE(testenv::waitFor([] { return status()["helperRunning"] == true; }));
    ASSERT_TRUE(TovrelHelper::shared().isEnabled());

    const Json asleep = status();
    EXPECT_EQ(asleep["wouldSleep"], true) << asleep.dump();

    SleepStack stack;
    EXPECT_EQ(stack.snapshot().helper, true) << "registered and approved reads true while disengaged";
    stack.apply(true, true, false, false, std::vector<VirtualDisplay::Mode>{{3024, 1964, 1512, 982, 120.0}});
    EXPECT_EQ(stack.snapshot(), (SleepStack::State{true, true, true, true, true}));

    ASSERT_TRUE(testenv::waitFor([] { return status()["sleepDisabled"] == true; }));
    const Json awake = status();
    EXPECT_EQ(awake["wouldSleep"], false) << awake.dump();
    std::set<std::string> types;
    for (const auto& a : awake["assertions"]) types.insert(a["type"].get<std::string>());
    EXPECT_TRUE(types.count("PreventUserIdleSystemSleep") && types.count("PreventUserIdleDisplaySleep") &&
                types.count("PreventSystemSleep"))
        << awake["assertions"].dump();
    EXPECT_TRUE(hasVirtualDisplay(awake)) << awake["displays"].dump();

    stack.shutdown();
    ASSERT_TRUE(testenv::waitFor([] { return status()["sleepDisabled"] == false; }));
    const Json after = status();
    EXPECT_TRUE(after["assertions"].empty()) << after["assertions"].dump();
    EXPECT_FALSE(hasVirtualDisplay(after)) << after["displays"].dump();
    EXPECT_EQ(after["wouldSleep"], true) << after.dump();
    EXPECT_EQ(stack.snapshot(), (SleepStack::State{false, false, false, false, true}));
}

}  // namespace
