// The caffeinate layer against the simulated Mac: the child's exact arguments, the assertions it
// holds while it runs, and that it ends by itself with the process it watches.

#include "engine/Caffeinate.h"

#include "platform/Process.h"
#include "sim/Machine.h"
#include "tests/engine/support/SimMac.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

using enginetest::assertionsOf;
using enginetest::simmacStatus;
using platform::Json;

// Reads the simulated machine's state directly; a missing or non-array entry counts as none
// running.
size_t runningCaffeinates() {
    Json state = sim::Machine::read();
    return state.contains("caffeinate") && state["caffeinate"].is_array() ? state["caffeinate"].size() : 0;
}

// Waits until one stand-in has recorded itself, then answers `simmac status`'s view of it.
Json theOneCaffeinate() {
    // The child records itself some time after its launch, so the state is polled. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(testenv::waitFor([] { return runningCaffeinates() == 1; }));
    Json status = simmacStatus();
    EXPECT_EQ(status["caffeinate"].size(), 1u) << status.dump();
    // An empty object instead of an index past the end lets the caller's own checks fail normally.
    return status["caffeinate"].empty() ? Json::object() : status["caffeinate"][0];
}

TEST(Caffeinate, ChildArgumentsAndAssertionsFollowTheDisplayFlag) {
    enginetest::SimMac mac;
    // The layer must pass this process's pid after -w, so that the child ends with the process
    // that launched it.
    const std::string self = std::to_string(::getpid());
    struct Case {
        bool preventDisplaySleep;
        const char* flags;
        bool displayAssertion;
    };
    // The d in the flags is the only difference: both runs hold the two system sleep assertions,
    // and only "-dis" adds the one for the display.
    for (const Case& c : {Case{false, "-is", false}, Case{true, "-dis", true}}) {
        SCOPED_TRACE(c.flags);
        Caffeinate layer;
        layer.enable(c.preventDisplaySleep);
        ASSERT_TRUE(layer.isActive());
        Json child = theOneCaffeinate();
        EXPECT_EQ(child["args"], Json::array({c.flags, "-w", self}));

        Json status = simmacStatus();
        long long pid = child["pid"].get<long long>();
        EXPECT_EQ(assertionsOf(status, pid, "PreventUserIdleSystemSleep").size(), 1u);
        EXPECT_EQ(assertionsOf(status, pid, "PreventSystemSleep").size(), 1u);
        EXPECT_EQ(assertionsOf(status, pid, "PreventUserIdleDisplaySleep").size(), c.displayAssertion ? 1u : 0u);

        // A second enable leaves the running child alone, whatever its flag.
        layer.enable(!c.preventDisplaySleep);
        // No polling here: the first child is already recorded, and the unchanged pid below shows
        // that it was not replaced.
        Json again = simmacStatus();
        ASSERT_EQ(again["caffeinate"].size(), 1u);
        EXPECT_EQ(again["caffeinate"][0]["pid"], child["pid"]);

        // disable() waits for the child, so everything it held is gone at once.
        layer.disable();
        EXPECT_FALSE(layer.isActive());
        // Read once without polling, which works only because disable() returns after the child
        // has gone.
        status = simmacStatus();
        EXPECT_TRUE(status["caffeinate"].empty()) << status.dump();
        EXPECT_TRUE(status["assertions"].empty()) << status.dump();
        layer.disable();  // an inactive layer neither signals nor waits
        EXPECT_FALSE(layer.isActive());
    }
}

TEST(Caffeinate, LaunchFailureIsReportedOnceAndLeavesTheLayerOff) {
    enginetest::SimMac mac;
    testenv::TempDir emptyBin;
    const char* old = std::getenv("TOVREL_BIN_DIR");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("TOVREL_BIN_DIR", emptyBin.path().c_str(), 1);
    Caffeinate layer;
    testing::internal::CaptureStderr();
    layer.enable(true);
    std::string err = testing::internal::GetCapturedStderr();
    // Put back before the first check, so a failure cannot leave later tests with the empty
    // directory.
    if (old) ::setenv("TOVREL_BIN_DIR", saved.c_str(), 1);
    else ::unsetenv("TOVREL_BIN_DIR");

    EXPECT_FALSE(layer.isActive());
    // A match of rfind at position 0 means that the text starts with this prefix; the reason after
    // it may vary.
    EXPECT_EQ(err.rfind("[Tovrel] Failed to spawn caffeinate: ", 0), 0u) << err;
    // One newline means one line, so the failure is not logged twice.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Must also be harmless after a failed launch, when there is no child to end.
    layer.disable();
    EXPECT_FALSE(layer.isActive());
}

TEST(Caffeinate, StandInEndsWithTheProcessItWatches) {
    enginetest::SimMac mac;
    // A separate process is watched here because it has to die while the test itself goes on.
    platform::Process watched = platform::Process::launch({.path = "/bin/sleep", .args = {"60"}});
    platform::Process tool = platform::Process::launch(
        {.path = testenv::binPath("caffeinate"), .args = {"-is", "-w", std::to_string(watched.pid())}});
    // Makes sure the tool is up and recorded before its target is killed; otherwise the test could
    // pass without any watching.
    Json child = theOneCaffeinate();
    EXPECT_EQ(child["pid"], tool.pid());

    watched.kill();
    // Reaps the killed child, which until then would keep its pid as a zombie.
    watched.waitUntilExit();
    // Gives up after 10 s with an empty result, so a tool that never notices fails the test
    // instead of hanging it.
    auto status = tool.waitFor(10.0);
    ASSERT_TRUE(status.has_value()) << "caffeinate kept running after the watched process ended";
    EXPECT_EQ(*status, 0);
    Json after = simmacStatus();
    EXPECT_TRUE(after["caffeinate"].empty());
    EXPECT_TRUE(after["assertions"].empty());
}

TEST(Caffeinate, StandInRejectsBadArgumentsAndHoldsNothing) {
    enginetest::SimMac mac;
    // An unknown flag, -w without a pid, a pid that is not a number, -w bundled with another flag,
    // and an operand without a dash.
    const std::vector<std::vector<std::string>> bad = {{"-x"}, {"-w"}, {"-w", "abc"}, {"-wd", "1"}, {"plain"}};
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0]);
        auto r = platform::runToCompletion(
            {.path = testenv::binPath("caffeinate"), .args = args, .err = platform::Output::Pipe}, 10.0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("usage: caffeinate", 0), 0u) << r.err;
    }
    // Each run has already exited, so the state can be read at once: a rejected call leaves
    // neither a record nor an assertion behind.
    EXPECT_EQ(runningCaffeinates(), 0u);
    EXPECT_TRUE(simmacStatus()["assertions"].empty());
}

}  // namespace
