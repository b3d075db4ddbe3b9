// `simmac`'s power side as a user drives it: the verbs, their usage errors, the status keys, and the
// sleep oracle's answer while the keep-awake layers hold their assertions.

#include "engine/Caffeinate.h"
#include "engine/ClosedLidPreventer.h"
#include "engine/SleepPreventer.h"
#include "platform/Process.h"
#include "sim/Machine.h"
#include "tests/engine/support/SimMac.h"

#include <gtest/gtest.h>

namespace {

using enginetest::simmac;
using enginetest::simmacStatus;
using platform::Json;

TEST(SimmacPower, VerbsChangeTheMachineAndStatusShowsIt) {
    enginetest::SimMac mac;
    Json fresh = simmacStatus();
    EXPECT_EQ(fresh["lid"], "open");
    EXPECT_EQ(fresh["power"], "ac");
    EXPECT_EQ(fresh["batteryPercent"], 100);
    EXPECT_EQ(fresh["sleepDisabled"], false);
    EXPECT_EQ(fresh["externalDisplays"], 0);
    EXPECT_EQ(fresh["assertions"], Json::array());
    // Nothing is held on a fresh machine, and mains power alone does not keep it awake.
    EXPECT_EQ(fresh["wouldSleep"], true);
    EXPECT_TRUE(fresh["reason"].is_string() && !fresh["reason"].get<std::string>().empty());

    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    ASSERT_EQ(simmac({"power", "battery"}), 0);
    ASSERT_EQ(simmac({"battery", "57"}), 0);
    // Keys written by other areas of the simulated Mac (the SleepDisabled flag, external displays).
    sim::Machine::update([](Json& s) {
        s["power"]["sleepDisabled"] = true;
        s["displays"]["external"] = Json::array({Json{{"id", 2}}});
    });
    Json status = simmacStatus();
    EXPECT_EQ(status["lid"], "closed");
    EXPECT_EQ(status["power"], "battery");
    EXPECT_EQ(status["batteryPercent"], 57);
    EXPECT_EQ(status["sleepDisabled"], true);
    EXPECT_EQ(status["externalDisplays"], 1);
    // With the lid closed on battery neither an assertion nor the external display counts, so the
    // sleepDisabled flag set above is what makes this false.
    EXPECT_EQ(status["wouldSleep"], false);

    ASSERT_EQ(simmac({"lid", "open"}), 0);
    ASSERT_EQ(simmac({"power", "ac"}), 0);
    // Zero is the lowest charge accepted, and it has to come back as 0 instead of the default of
    // 100.
    ASSERT_EQ(simmac({"battery", "0"}), 0);
    status = simmacStatus();
    EXPECT_EQ(status["lid"], "open");
    EXPECT_EQ(status["power"], "ac");
    EXPECT_EQ(status["batteryPercent"], 0);
}

TEST(SimmacPower, BadArgumentsLeaveTheStateAlone) {
    enginetest::SimMac mac;
    // A charge of 42 differs from the default 100, so a rejected verb that reset the battery would
    // show.
    ASSERT_EQ(simmac({"battery", "42"}), 0);
    // The whole state is kept as text, so a change to a key outside the verb's own area is caught
    // too.
    const std::string before = platform::writeJson(sim::Machine::read());
    // The rows cover a missing operand, an unknown word and an extra operand. For the battery they
    // add values just outside 0 to 100, trailing text, a fraction and an empty string.
    const std::vector<std::vector<std::string>> bad = {
        {"lid"},          {"lid", "shut"},    {"lid", "open", "now"}, {"power", "mains"}, {"power"},
        {"battery"},      {"battery", "101"}, {"battery", "-1"},      {"battery", "5x"},  {"battery", "4.5"},
        {"battery", ""},  {"status", "now"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(platform::writeJson(Json(args)));
        std::string err;
        EXPECT_EQ(simmac(args, &err), 2);
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(err.rfind("usage: ", 0), 0u) << err;
    }
    EXPECT_EQ(platform::writeJson(sim::Machine::read()), before);
}

TEST(SimmacPower, HelpPrintsTheUsageOnStandardOutput) {
    enginetest::SimMac mac;
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        // The simmac() helper discards standard output, so this test starts the binary itself with
        // both streams piped.
        const auto r = platform::runToCompletion(
            {.path = testenv::binPath("simmac"), .args = {flag}, .out = platform::Output::Pipe,
             .err = platform::Output::Pipe});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: simmac status\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("simmac lid open|closed"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// The oracle as the end-to-end tests use it: what the layers hold decides, by lid and power source.
TEST(SimmacPower, WouldSleepFollowsTheLayersByLidAndPower) {
    enginetest::SimMac mac;
    ASSERT_EQ(simmac({"power", "battery"}), 0);

    // The layers live in this process while each status comes from a separate one, so what they
    // hold must reach the shared machine state to be seen.
    SleepPreventer preventer;
    preventer.enable(false);
    EXPECT_EQ(simmacStatus()["wouldSleep"], false) << "lid open on battery with PreventUserIdleSystemSleep held";
    preventer.disable();
    EXPECT_EQ(simmacStatus()["wouldSleep"], true) << "lid open on battery, released";

    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    Caffeinate caffeinate;
    ClosedLidPreventer closedLid;
    preventer.enable(true);
    caffeinate.enable(true);
    EXPECT_TRUE(closedLid.enable());
    // The caffeinate entry may show up only after enable() has returned, hence the polling. The
    // next check means something only once every layer is in place.
    ASSERT_TRUE(testenv::waitFor([] { return simmacStatus()["caffeinate"].size() == 1; }));
    Json status = simmacStatus();
    EXPECT_EQ(status["wouldSleep"], true) << "lid closed on battery, whatever is held: " << status.dump();

    // On AC the closed-lid assertion is honoured.
    ASSERT_EQ(simmac({"power", "ac"}), 0);
    EXPECT_EQ(simmacStatus()["wouldSleep"], false);
    closedLid.disable();
    // The preventer still holds its assertions here, but they guard against idle sleep only and do
    // not count with the lid closed.
    caffeinate.disable();
    EXPECT_EQ(simmacStatus()["wouldSleep"], true);
    preventer.disable();
    EXPECT_TRUE(simmacStatus()["assertions"].empty());
}

}  // namespace
