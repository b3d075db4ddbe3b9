// End to end on the simulated Mac, the application unprivileged and the daemon run as root by the
// simulated launchd: lid closed on battery, the helper daemon registered and approved, and the whole
// stack applied with every layer wanted keeps the Mac awake; shutting it down lets the Mac sleep
// again at once and leaves nothing behind.

#include "engine/SleepStack.h"
#include "engine/TovrelHelper.h"

#include "platform/CodeIdentityRecord.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "sim/SimulatedMac.h"
#include "tests/common/SimLaunchd.h"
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

// The application's side, as an unprivileged process of this executable, which carries the
// application's identity, so the daemon's peer check is crossed as on a Mac.
TOVREL_CODE_IDENTITY("app.gettovrel", TOVREL_TEAM_ID);

std::string flags(const SleepStack::State& s) {
    std::string out;
    for (bool b : {s.caffeinate, s.sleepPreventer, s.closedLid, s.virtualDisplay, s.helper}) out += b ? "1" : "0";
    return out;
}

std::string holds(const Json& s) {
    std::set<std::string> types;
    for (const auto& a : s["assertions"]) types.insert(a["type"].get<std::string>());
    std::string out;
    for (const auto& t : types) out += (out.empty() ? "" : "+") + t;
    return out.empty() ? "nothing" : out;
}

class SleepStackEndToEndAsRoot : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }
    void SetUp() override {
        TOVREL_NEEDS_ROOT("the simulated launchd runs the helper daemon as root");
        TOVREL_NEEDS_INSTALLED_APPLICATION("/proc/self/exe");
        home.openTo(testenv::nobodyUid, testenv::nobodyGid);
        launchd = std::make_unique<testenv::SimLaunchd>();
    }
    // launchd goes first (with the daemon), then the machine.
    void TearDown() override { launchd.reset(); }

    testenv::TempHome home;
    std::unique_ptr<testenv::SimLaunchd> launchd;
};

TEST_F(SleepStackEndToEndAsRoot, ClosedLidOnBatteryStaysAwakeUntilShutdown) {
    simmac({"lid", "closed"});
    simmac({"power", "battery"});
    simmac({"approve-helper"});
    const Json asleep = status();
    EXPECT_EQ(asleep["wouldSleep"], true) << asleep.dump();

    const std::string report = testenv::asUnprivilegedUser([] {
        TovrelHelper::shared().registerHelper();
        if (!testenv::SimLaunchd::waitUntilDaemonServes()) return std::string("no daemon");
        SleepStack stack;
        std::string out = "disengaged " + flags(stack.snapshot());
        stack.apply(true, true, false, false, std::vector<VirtualDisplay::Mode>{{3024, 1964, 1512, 982, 120.0}});
        out += "; engaged " + flags(stack.snapshot());
        // The "enable" is followed on the run loop.
        if (!platform::RunLoop::main().runUntil([] { return status()["sleepDisabled"] == true; }, 10))
            return out + "; sleep still on";
        const Json awake = status();
        out += std::string("; awake: would sleep ") + (awake["wouldSleep"] == true ? "yes" : "no") + ", holds " +
               holds(awake) + (hasVirtualDisplay(awake) ? ", virtual display" : "");

        stack.shutdown(/*awaitHelper=*/true);
        // No waiting: the quit's shutdown has its "disable" carried out by the time it returns.
        const Json after = status();
        out += std::string("; shut down: sleep disabled ") + (after["sleepDisabled"] == true ? "yes" : "no") +
               ", would sleep " + (after["wouldSleep"] == true ? "yes" : "no") + ", holds " + holds(after) +
               (hasVirtualDisplay(after) ? ", virtual display" : "") + ", " + flags(stack.snapshot());
        return out;
    });
    EXPECT_EQ(report,
              "disengaged 00001; engaged 11111; "
              "awake: would sleep no, holds PreventSystemSleep+PreventUserIdleDisplaySleep+PreventUserIdleSystemSleep, "
              "virtual display; "
              "shut down: sleep disabled no, would sleep yes, holds nothing, 00001");
}

}  // namespace
