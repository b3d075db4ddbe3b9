// build/bin/Tovrel itself, offscreen: the simulated user opens Settings from the status menu, sets
// the Helper up from the General tab's button (answering the error alert of an outright refusal
// first), approves the helper, and the row reads ready once the daemon answers, also while the window
// stays open. The window is worked from outside the process (`simmac click-menu`, `click-control`,
// `read-control`), as a user and a screen reader would.

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "sim/HelperState.h"
#include "sim/Launchd.h"
#include "sim/Machine.h"
#include "sim/SimulatedMac.h"
#include "tests/app/support/AppProcess.h"
#include "tests/app/support/UiTestEnv.h"
#include "tests/common/SimLaunchd.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Whether a daemon takes connections on the machine's helper socket (it refuses this test's process
// once connected, which is all the test asks of it here).
bool daemonListens() {
    const int fd = testenv::connectRaw(testenv::daemonSocket());
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

using uitest::readControl;
using uitest::simmac;
using uitest::simmacStatus;

struct Run {
    int status = -1;
    std::string out, err;
};

Run simmacOut(const std::vector<std::string>& args) {
    auto r = platform::runToCompletion({.path = testenv::binPath("simmac"),
                                        .args = args,
                                        .out = platform::Output::Pipe,
                                        .err = platform::Output::Pipe},
                                       30);
    return {r.status, r.out, r.err};
}

bool reads(const std::string& name, const std::string& text) { return readControl(name) == text; }

class HelperFromRunningAppEndToEndAsRoot : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }
    void SetUp() override { TOVREL_NEEDS_ROOT("the simulated launchd runs the helper daemon as root"); }

    HelperFromRunningAppEndToEndAsRoot() {
        // A returning user: no Welcome window in the way.
        platform::Files::createDirectories(home.home() + "/Library/Preferences", 0700);
        platform::Files::writeAtomically(home.home() + "/Library/Preferences/app.gettovrel.json",
                                         platform::Json{{"tovrel.didOnboard", true}}.dump());
    }
    ~HelperFromRunningAppEndToEndAsRoot() override {
        // Leave no daemon behind, whatever the test did: a stopped one could not end.
        if (resumeDaemon > 0) (void)::kill(resumeDaemon, SIGCONT);
        sim::Machine::update([](sim::Json& s) { sim::HelperState::setFlag(s, "registered", false); });
        (void)simmac({"approve-helper", "no"});
    }

    testenv::TempHome home;
    pid_t resumeDaemon = 0;  // stopped by the test, to be continued
};

TEST_F(HelperFromRunningAppEndToEndAsRoot, SetUpApproveAndReadyFromTheGeneralTab) {
    apptest::AppProcess app(home.dir() + "/stderr.txt");
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            for (const auto& a : simmacStatus().value("runningApplications", platform::Json::array()))
                if (a.value("pid", -1ll) == app.pid()) return true;
            return false;
        },
        30))
        << app.stderrText();
    // A click made while the application was still wiring up its requests is not answered: ask
    // again until the window shows.
    ASSERT_TRUE(testenv::waitFor(
        [] {
            if (readControl("helperStatus")) return true;
            (void)simmac({"click-menu", "Settings…"});
            return false;
        },
        30))
        << app.stderrText();
    EXPECT_EQ(readControl("helperStatus"), "Not set up.");
    EXPECT_EQ(readControl("helperButton"), "Set up");

    // Names no shown control, or no button: refused, nothing pressed.
    const auto missing = simmacOut({"read-control", "noSuchControl"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "simmac: no shown control named noSuchControl\n");
    ASSERT_EQ(simmac({"click-control", "helperStatus"}), 0);
    EXPECT_TRUE(testenv::waitFor(
        [&] { return app.stderrText().find("[Tovrel] no button to click: helperStatus\n") != std::string::npos; }))
        << app.stderrText();

    // The service manager refuses outright: the error alert says so; the user dismisses it.
    sim::Machine::update([](sim::Json& s) { sim::HelperState::setText(s, "registerError", "The helper is damaged."); });
    ASSERT_EQ(simmac({"click-control", "helperButton"}), 0);
    ASSERT_TRUE(testenv::waitFor([] { return reads("informativeText", "The helper is damaged."); }))
        << app.stderrText();
    ASSERT_EQ(simmac({"click-control", "button0"}), 0);
    ASSERT_TRUE(testenv::waitFor([] { return readControl("informativeText") == std::nullopt; })) << app.stderrText();
    EXPECT_EQ(readControl("helperStatus"), "Not set up.");

    // Again, without the fault: registered and not approved yet, which is the way on, not an error.
    // No alert; the row asks for the approval.
    sim::Machine::update([](sim::Json& s) { sim::HelperState::setText(s, "registerError", ""); });
    ASSERT_EQ(simmac({"click-control", "helperButton"}), 0);
    ASSERT_TRUE(testenv::waitFor([] { return reads("helperStatus", "Approve in Login Items."); }))
        << app.stderrText();
    EXPECT_EQ(readControl("informativeText"), std::nullopt) << "no alert";
    EXPECT_EQ(readControl("helperButton"), "Open System Settings");

    ASSERT_EQ(simmac({"approve-helper"}), 0);
    ASSERT_TRUE(testenv::waitFor([] { return simmacStatus()["helperRunning"] == true; }));
    ASSERT_TRUE(testenv::waitFor(daemonListens));
    // The daemon takes connections but answers none: back from the system's settings, the user
    // opens Settings again, which asks the daemon, and the row says it does not answer.
    const pid_t daemon = static_cast<pid_t>(sim::Launchd::daemonPid(sim::Machine::read()));
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    resumeDaemon = daemon;
    ASSERT_EQ(simmac({"click-menu", "Settings…"}), 0);
    const std::string silent = "Helper not answering — lid-closed battery mode is off. Duck keeps asking.";
    // Bounded by the receive time-out (5 s), then by the window's next ask (5 s).
    EXPECT_TRUE(testenv::waitFor([&] { return reads("helperStatus", silent); }, 20))
        << readControl("helperStatus").value_or("(none)") << "\n"
        << app.stderrText();
    // Once the daemon answers, the window left open says so by itself: nobody clicks anything.
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    resumeDaemon = 0;
    EXPECT_TRUE(testenv::waitFor([] { return reads("helperStatus", "Ready for lid-closed battery mode."); }, 20))
        << readControl("helperStatus").value_or("(none)") << "\n"
        << app.stderrText();
    EXPECT_EQ(readControl("helperButton"), "Uninstall Helper");

    ::kill(app.pid(), SIGTERM);
    const auto exit = app.process().waitFor(20);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_EQ(*exit, 0) << app.stderrText();
}

TEST(ControlRequestVerbs, BadArgumentsAreUsageErrors) {
    testenv::TempHome home;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"click-control"}, {"click-control", ""}, {"click-control", "a", "b"}, {"read-control"},
             {"read-control", ""}}) {
        const auto r = simmacOut(args);
        EXPECT_EQ(r.status, 2) << args[0] << " with " << args.size() - 1 << " arguments";
        EXPECT_EQ(r.err.rfind("usage: simmac " + args[0] + " NAME", 0), 0u) << r.err;
    }
    const auto state = sim::Machine::read();
    EXPECT_FALSE(state.contains("session") && state["session"].contains("controlRequests"))
        << "refused requests leave nothing: " << state.dump();
}

}  // namespace
