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

#include <chrono>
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

// A click made while the application was still wiring up its requests is not answered: asked again
// until the window shows.
bool openSettings() {
    return testenv::waitFor(
        [] {
            if (readControl("helperStatus")) return true;
            (void)simmac({"click-menu", "Settings…"});
            return false;
        },
        30);
}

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
    ASSERT_TRUE(openSettings()) << app.stderrText();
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
    const std::string silent = "Helper not answering — lid-closed not covered on battery. Duck keeps asking; if it "
                               "stays so, restart the Mac.";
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

// The General tab's line, its banner, the status file's "helper" and the simulated Mac's own flag,
// read side by side while the daemon is stopped at an On and goes on after its bound, is killed
// and restarted by launchd, and is gone with its launchd while sleep stays disabled: "Ready" only
// while the daemon answered the current command and the flag agrees, and each failure offers the
// button that mends it.
TEST_F(HelperFromRunningAppEndToEndAsRoot, TheLinesSayWhatTheFlagAndTheDaemonSayAtEveryStep) {
    const std::string ready = "Ready for lid-closed battery mode.";
    const std::string holding = "Ready — holding sleep off right now.";
    const std::string silent = "Helper not answering — lid-closed not covered on battery. Duck keeps asking; if it "
                               "stays so, restart the Mac.";
    const std::string stuck = "Helper not running — macOS sleep stays disabled, and Duck can't turn it back on "
                              "without it. Click Try Again, or restart the Mac.";
    const std::string allLayers = "● All 5 layers ready — lid-closed battery covered.";
    apptest::AppProcess app(home.dir() + "/stderr.txt");
    const auto flag = [] { return simmacStatus().value("sleepDisabled", false); };
    const auto fileHelper = [&] {
        const auto text = platform::Files::read(home.home() + "/.tovrel/status.json");
        const auto json = platform::Json::parse(text.value_or("{}"), nullptr, false);
        return json.is_object() && json.value("helper", false);
    };
    const auto line = [] { return readControl("helperStatus").value_or("(none)"); };
    const auto lineIs = [&](const std::string& text, double seconds = 20) {
        return testenv::waitFor([&] { return line() == text; }, seconds);
    };
    ASSERT_TRUE(openSettings()) << app.stderrText();
    ASSERT_EQ(simmac({"click-control", "helperButton"}), 0);
    ASSERT_TRUE(lineIs("Approve in Login Items.")) << line() << app.stderrText();
    ASSERT_EQ(simmac({"approve-helper"}), 0);
    // Back from the system's settings: the window, brought up again, shows the approval.
    ASSERT_TRUE(testenv::waitFor([] { return simmacStatus()["helperRunning"] == true; }));
    ASSERT_EQ(simmac({"click-menu", "Settings…"}), 0);
    ASSERT_TRUE(lineIs(ready)) << line() << app.stderrText();

    // On: holding once the daemon answered, and the Mac's flag says so too.
    ::kill(app.pid(), SIGUSR1);
    ASSERT_TRUE(lineIs(holding)) << line() << app.stderrText();
    EXPECT_TRUE(flag());
    EXPECT_EQ(readControl("layersBanner"), allLayers);
    EXPECT_TRUE(testenv::waitFor(fileHelper));

    // Off, then On with the daemon stopped: never Ready while the Mac would sleep; "not answering"
    // once the bound has passed, with a button that tries again.
    ::kill(app.pid(), SIGUSR2);
    ASSERT_TRUE(lineIs(ready)) << line() << app.stderrText();
    ASSERT_FALSE(flag());
    const pid_t daemon = static_cast<pid_t>(sim::Launchd::daemonPid(sim::Machine::read()));
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    resumeDaemon = daemon;
    ::kill(app.pid(), SIGUSR1);
    std::vector<std::string> readyWhileSleeping;
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            const std::string now = line();
            if ((now == ready || now == holding) && !flag()) readyWhileSleeping.push_back(now);
            return now == silent;
        },
        20))
        << line() << app.stderrText();
    EXPECT_EQ(readyWhileSleeping, std::vector<std::string>{}) << "Ready while the Mac would sleep";
    EXPECT_FALSE(flag());
    EXPECT_EQ(readControl("helperButton"), "Try Again");
    EXPECT_EQ(readControl("layersBanner"), "● 4 of 5 layers — lid-closed not covered on battery: see the Helper below.");
    EXPECT_FALSE(fileHelper());
    // It goes on: its late answer, or the next ask, is seen at once, well within the answer's bound.
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    resumeDaemon = 0;
    const auto resumed = std::chrono::steady_clock::now();
    EXPECT_TRUE(lineIs(holding)) << line() << app.stderrText();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count(), 5.0);
    EXPECT_TRUE(flag());
    EXPECT_TRUE(testenv::waitFor(fileHelper));

    // Killed while holding: launchd starts the next one, which begins with sleep on; it is seen as
    // soon as it listens, and asked again.
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(testenv::waitFor([&] {
        const auto next = sim::Launchd::daemonPid(sim::Machine::read());
        return next > 0 && next != daemon && testenv::listensOn(static_cast<pid_t>(next), testenv::daemonSocket());
    }));
    const auto listening = std::chrono::steady_clock::now();
    EXPECT_TRUE(lineIs(holding)) << line() << app.stderrText();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - listening).count(), 4.0);
    EXPECT_TRUE(flag());

    // Gone with its launchd while sleep stays disabled: said as that, with what to do; once launchd
    // runs again (a restart of the Mac), Try Again takes the hold anew.
    const pid_t launchd = static_cast<pid_t>(sim::Launchd::launchdPid(sim::Machine::read()));
    const pid_t last = static_cast<pid_t>(sim::Launchd::daemonPid(sim::Machine::read()));
    ASSERT_GT(launchd, 0);
    ASSERT_EQ(::kill(launchd, SIGKILL), 0);
    ASSERT_TRUE(testenv::waitForProcessEnd(launchd, 10));
    ASSERT_EQ(::kill(last, SIGKILL), 0);
    ASSERT_TRUE(testenv::waitForProcessEnd(last, 10));
    EXPECT_TRUE(lineIs(stuck)) << line() << app.stderrText();
    EXPECT_TRUE(flag()) << "nothing switched it back on";
    EXPECT_EQ(readControl("helperTerminal"), "Or turn sleep back on in Terminal: sudo pmset -a disablesleep 0");
    EXPECT_EQ(readControl("layersBanner"), "● macOS sleep stays disabled — see the Helper below.");
    EXPECT_FALSE(fileHelper());
    sim::Machine::update([](sim::Json& state) { (void)sim::Launchd::start(state); });
    ASSERT_TRUE(testenv::SimLaunchd::waitUntilDaemonServes());
    ASSERT_EQ(simmac({"click-control", "helperButton"}), 0);
    EXPECT_TRUE(lineIs(holding)) << line() << app.stderrText();
    EXPECT_TRUE(flag());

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
