// The sleep stack switching the layers as a whole on the simulated Mac: what each apply touches,
// the mode-table re-creation, shutdown, the refresh after wake and the snapshot.

#include "engine/SleepStack.h"

#include "sim/DisplayServer.h"
#include "sim/Machine.h"
#include "sim/SimulatedMac.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

namespace {

using Mode = VirtualDisplay::Mode;
using platform::Json;

const std::vector<Mode> kTable{{3024, 1964, 1512, 982, 120.0}, {2704, 1756, 1352, 878, 120.0}};
const std::vector<Mode> kOtherTable{{3600, 2338, 1800, 1169, 0.0}};

// What the layers hold in the simulated Mac, enough to tell whether a layer was touched.
struct Holdings {
    std::vector<long long> caffeinatePids;
    std::vector<std::string> caffeinateArgs;
    std::map<std::string, long long> ownAssertions;  // type -> id, held by this process
    std::vector<platform::DisplayID> virtualIDs;
    std::vector<long long> virtualPointWidths;  // the first virtual display's modes

    static Holdings now() {
        const Json s = sim::Machine::read();
        Holdings h;
        for (const auto& c : s.value("caffeinate", Json::array())) {
            h.caffeinatePids.push_back(c["pid"].get<long long>());
            for (const auto& a : c["args"]) h.caffeinateArgs.push_back(a.get<std::string>());
        }
        for (const auto& a : s.value("assertions", Json::array()))
            if (a["pid"] == ::getpid()) h.ownAssertions[a["type"].get<std::string>()] = a["id"].get<long long>();
        for (const auto& d : sim::DisplayServer::displays(s)) {
            if (d.kind != sim::DisplayServer::Kind::virtualDisplay) continue;
            h.virtualIDs.push_back(d.id);
            if (h.virtualIDs.size() == 1)
                for (const auto& m : d.modes) h.virtualPointWidths.push_back(m.width);
        }
        return h;
    }
    bool empty() const { return caffeinatePids.empty() && ownAssertions.empty() && virtualIDs.empty(); }
};

class SleepStackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }

    // The caffeinate child records itself once it runs; wait for that before looking.
    static Holdings settled(std::size_t caffeinates) {
        EXPECT_TRUE(testenv::waitFor([&] { return Holdings::now().caffeinatePids.size() == caffeinates; }));
        return Holdings::now();
    }

    testenv::TempHome home;
    SleepStack stack;
};

TEST_F(SleepStackTest, DisengagedApplyFromNothingTouchesNoLayer) {
    EXPECT_FALSE(stack.apply(false, true, false, false, kTable));
    EXPECT_TRUE(settled(0).empty());
    EXPECT_FALSE(stack.isEngaged());
    stack.shutdown();
    EXPECT_FALSE(stack.apply(false, false, true, true, std::nullopt));
    EXPECT_TRUE(settled(0).empty());
}

TEST_F(SleepStackTest, EngagingSwitchesEveryLayerOnAndTheSameApplyChangesNothing) {
    EXPECT_FALSE(stack.apply(true, true, false, false, kTable));
    EXPECT_TRUE(stack.isEngaged());
    const Holdings on = settled(1);
    EXPECT_EQ(on.caffeinateArgs, (std::vector<std::string>{"-dis", "-w", std::to_string(::getpid())}));
    EXPECT_EQ(on.ownAssertions.count("PreventUserIdleSystemSleep"), 1u);
    EXPECT_EQ(on.ownAssertions.count("PreventUserIdleDisplaySleep"), 1u);
    EXPECT_EQ(on.ownAssertions.count("PreventSystemSleep"), 1u);
    ASSERT_EQ(on.virtualIDs.size(), 1u);
    EXPECT_EQ(on.virtualPointWidths.front(), 1512);
    // The helper is not registered here: its flag is false and nothing was sent.
    EXPECT_EQ(stack.snapshot(), (SleepStack::State{true, true, true, true, false}));

    EXPECT_FALSE(stack.apply(true, true, false, false, kTable));
    const Holdings again = settled(1);
    EXPECT_EQ(again.caffeinatePids, on.caffeinatePids);
    EXPECT_EQ(again.ownAssertions, on.ownAssertions);
    EXPECT_EQ(again.virtualIDs, on.virtualIDs);
}

TEST_F(SleepStackTest, NewModeTableReCreatesOnlyTheVirtualDisplay) {
    stack.apply(true, true, false, false, kTable);
    const Holdings before = settled(1);

    EXPECT_TRUE(stack.apply(true, true, false, false, kOtherTable));
    const Holdings after = settled(1);
    EXPECT_EQ(after.caffeinatePids, before.caffeinatePids);
    EXPECT_EQ(after.ownAssertions, before.ownAssertions);
    ASSERT_EQ(after.virtualIDs.size(), 1u);
    EXPECT_NE(after.virtualIDs, before.virtualIDs);
    EXPECT_EQ(after.virtualPointWidths.front(), 1800);

    // No table: nothing compared, nothing re-created; the stored table stays.
    EXPECT_FALSE(stack.apply(true, true, false, false, std::nullopt));
    EXPECT_EQ(settled(1).virtualIDs, after.virtualIDs);

    // An external display takes only the virtual display down; without it, it comes back with the
    // stored (newest) table.
    EXPECT_FALSE(stack.apply(true, true, true, false, std::nullopt));
    const Holdings external = settled(1);
    EXPECT_TRUE(external.virtualIDs.empty());
    EXPECT_EQ(external.caffeinatePids, before.caffeinatePids);
    EXPECT_EQ(external.ownAssertions, before.ownAssertions);
    EXPECT_FALSE(stack.apply(true, true, false, false, std::nullopt));
    EXPECT_EQ(settled(1).virtualPointWidths.front(), 1800);

    // Disengaging with yet another table answers true, and the display stays down.
    EXPECT_TRUE(stack.apply(false, true, false, false, kTable));
    EXPECT_TRUE(settled(0).empty());
    EXPECT_EQ(stack.snapshot(), (SleepStack::State{false, false, false, false, false}));
}

TEST_F(SleepStackTest, KeepScreenOnChangeReArmsTheFirstTwoLayers) {
    stack.apply(true, false, false, false, kTable);
    const Holdings off = settled(1);
    EXPECT_EQ(off.caffeinateArgs.front(), "-is");
    EXPECT_EQ(off.ownAssertions.count("PreventUserIdleDisplaySleep"), 0u);
    EXPECT_TRUE(off.virtualIDs.empty());

    stack.apply(true, true, false, false, std::nullopt);
    const Holdings on = settled(1);
    EXPECT_EQ(on.caffeinateArgs.front(), "-dis");
    EXPECT_NE(on.caffeinatePids, off.caffeinatePids);
    EXPECT_EQ(on.ownAssertions.count("PreventUserIdleDisplaySleep"), 1u);
    EXPECT_EQ(on.ownAssertions.at("PreventSystemSleep"), off.ownAssertions.at("PreventSystemSleep"))
        << "the closed-lid assertion is not re-armed";
    EXPECT_EQ(on.virtualIDs.size(), 1u);
    EXPECT_EQ(on.virtualPointWidths.front(), 1512) << "the table stored by the first apply";
}

TEST_F(SleepStackTest, VirtualDisplayThatFailsIsTriedAgainAtOnceAndOnEveryApply) {
    // The first creation fails; the catch-up in the same apply tries once more and succeeds.
    sim::Machine::update([](Json& s) { sim::DisplayServer::section(s)["armed"]["virtualDisplay"] = "create"; });
    ::testing::internal::CaptureStderr();
    stack.apply(true, true, false, false, kTable);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Tovrel] VirtualDisplay: CGVirtualDisplay init returned nil\n");
    EXPECT_TRUE(stack.snapshot().virtualDisplay);
    stack.shutdown();

    // A table the display server refuses (more points than pixels) fails both tries of an apply;
    // the next apply of the same state with a usable table brings the display up.
    const std::vector<Mode> refused{{100, 100, 200, 200, 60.0}};
    ::testing::internal::CaptureStderr();
    stack.apply(true, true, false, false, refused);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Tovrel] VirtualDisplay: applySettings failed\n[Tovrel] VirtualDisplay: applySettings failed\n");
    EXPECT_FALSE(stack.snapshot().virtualDisplay);
    EXPECT_FALSE(stack.apply(true, true, false, false, kTable));
    EXPECT_TRUE(stack.snapshot().virtualDisplay);
    EXPECT_EQ(settled(1).virtualIDs.size(), 1u);
}

TEST_F(SleepStackTest, ShutdownSwitchesEverythingOffAndTheNextApplyPlansFromNothing) {
    stack.shutdown();  // nothing applied yet: harmless
    EXPECT_TRUE(settled(0).empty());

    stack.apply(true, true, false, false, kOtherTable);
    settled(1);
    stack.shutdown();
    EXPECT_FALSE(stack.isEngaged());
    EXPECT_TRUE(settled(0).empty());
    EXPECT_EQ(stack.snapshot(), (SleepStack::State{false, false, false, false, false}));

    // The same state again is planned from nothing, so every layer comes back, with the table kept
    // through the shutdown.
    EXPECT_FALSE(stack.apply(true, true, false, false, std::nullopt));
    const Holdings back = settled(1);
    EXPECT_EQ(back.ownAssertions.size(), 3u);
    EXPECT_EQ(back.virtualPointWidths.front(), 1800);
    stack.shutdown();
}

TEST_F(SleepStackTest, RefreshReplacesOnlyTheSleepPreventersAssertionsWhileEngaged) {
    stack.refresh();  // before any apply: nothing
    EXPECT_TRUE(settled(0).empty());

    stack.apply(true, true, false, false, kTable);
    const Holdings before = settled(1);
    stack.refresh();
    const Holdings after = settled(1);
    EXPECT_EQ(after.caffeinatePids, before.caffeinatePids);
    EXPECT_EQ(after.virtualIDs, before.virtualIDs);
    EXPECT_EQ(after.ownAssertions.at("PreventSystemSleep"), before.ownAssertions.at("PreventSystemSleep"));
    EXPECT_NE(after.ownAssertions.at("PreventUserIdleSystemSleep"), before.ownAssertions.at("PreventUserIdleSystemSleep"));
    EXPECT_NE(after.ownAssertions.at("PreventUserIdleDisplaySleep"),
              before.ownAssertions.at("PreventUserIdleDisplaySleep"));

    stack.apply(false, true, false, false, std::nullopt);
    stack.refresh();
    EXPECT_TRUE(settled(0).empty());
}

}  // namespace
