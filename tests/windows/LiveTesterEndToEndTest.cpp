// The live tester (Resources/tovrel.sh) run as a user and Terminal run it, by its own path, against
// build/bin/Tovrel itself, offscreen on a temporary HOME and sim root: it finds that Tovrel, engages
// and disengages it by signal and sees both in `simmac status`, shows the state dump, puts back an
// engagement it found or says plainly what it could not put back, and refuses to signal anything
// that is not this session's Tovrel.

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/UserDefaults.h"
#include "sim/SimulatedMac.h"
#include "tests/app/support/AppProcess.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using platform::Json;

Json simmacStatus() {
    const auto r = platform::runToCompletion({testenv::binPath("simmac"), {"status"}, platform::Output::Pipe}, 30.0);
    return platform::parseJson(r.out).value_or(Json::object());
}

int simmac(const std::vector<std::string>& args) {
    return platform::runToCompletion({testenv::binPath("simmac"), args, platform::Output::Null, platform::Output::Null}, 30.0)
        .status;
}

int assertionsOf(const Json& status, pid_t pid) {
    int n = 0;
    for (const auto& a : status.value("assertions", Json::array())) n += a.value("pid", 0ll) == pid;
    return n;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tester as Terminal runs it: the file itself, which must be executable, with the session's HOME
// and sim root.
platform::RunResult tester(const std::vector<std::string>& args = {}) {
    return platform::runToCompletion(
        {testenv::binPath("Resources/tovrel.sh"), args, platform::Output::Pipe, platform::Output::Pipe}, 120.0);
}

// One session of the user's: a HOME and simulated Mac of its own, and Tovrel running on them.
class Session {
public:
    // `prefs` sets preferences before the launch.
    explicit Session(const std::function<void()>& prefs = {}) {
        if (prefs) {
            auto store = platform::UserDefaults::atPath(home.home() + "/Library/Preferences/app.gettovrel.json");
            auto* previous = Settings::setD(store.get());
            prefs();
            Settings::setD(previous);
        }
        app = std::make_unique<apptest::AppProcess>(home.dir() + "/tovrel-stderr.txt");
        EXPECT_TRUE(testenv::waitFor([&] { return statusFile().contains("active"); }, 30)) << app->stderrText();
    }

    pid_t pid() const { return app->pid(); }
    Json statusFile() const {
        return platform::parseJson(Files::read(home.home() + "/.tovrel/status.json").value_or("")).value_or(Json::object());
    }
    // Whether the status file and the simulated Mac both show an engagement of mode `mode`, with a
    // nap pending or not: everything the tester reads before it sends anything.
    bool showsEngaged(const std::string& mode, bool napPending) const {
        const Json s = statusFile();
        return s.value("active", false) && s.value("mode", "") == mode && s.contains("napAt") == napPending &&
               assertionsOf(simmacStatus(), pid()) == 3;
    }

    testenv::TempHome home;
    std::unique_ptr<apptest::AppProcess> app;
};

class LiveTesterEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }
};

TEST_F(LiveTesterEndToEnd, EngagesAndDisengagesTheRunningTovrelAndShowsItsStateDump) {
    Session session;
    const pid_t pid = session.pid();
    const auto run = tester();
    const std::string& out = run.out;
    EXPECT_EQ(run.status, 0) << out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(out, "Tovrel is process " + std::to_string(pid) + " (from the simulated Mac's running applications).")) << out;
    // The two states as they were, in full.
    EXPECT_TRUE(contains(out, "\"mode\":\"off\"")) << out;
    EXPECT_TRUE(contains(out, "\"wouldSleep\" : true")) << out;
    EXPECT_TRUE(contains(out, "Tovrel is keeping the Mac awake now: false (mode off)")) << out;
    // Each signal, and what the status file and the simulated Mac said after it.
    const size_t engage = out.find("sending SIGUSR1 to process " + std::to_string(pid));
    const size_t disengage = out.find("sending SIGUSR2 to process " + std::to_string(pid));
    ASSERT_NE(engage, std::string::npos) << out;
    ASSERT_NE(disengage, std::string::npos) << out;
    ASSERT_LT(engage, disengage);
    const std::string engaged = out.substr(engage, disengage - engage);
    const std::string disengaged = out.substr(disengage);
    EXPECT_TRUE(contains(engaged, "ok: the status file says active: true")) << engaged;
    EXPECT_TRUE(contains(engaged, "simmac status: wouldSleep false")) << engaged;
    EXPECT_TRUE(contains(engaged, "Tovrel holds 3 power assertion(s)")) << engaged;
    EXPECT_TRUE(contains(disengaged, "ok: the status file says active: false")) << disengaged;
    EXPECT_TRUE(contains(disengaged, "simmac status: wouldSleep true")) << disengaged;
    EXPECT_TRUE(contains(disengaged, "Tovrel holds 0 power assertion(s)")) << disengaged;
    // The dump, read back from Tovrel's standard error.
    EXPECT_TRUE(contains(out, "sending SIGPWR to process " + std::to_string(pid))) << out;
    // Tovrel is not dumpable, so its /proc entries are root's: only root's tester reads its standard
    // error back; any other user's says where the dump went instead, as it does on a Mac.
    if (::access(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), R_OK) == 0)
        EXPECT_TRUE(contains(out, "ok: Tovrel wrote its state dump:\n   === Tovrel State ===\n   active:")) << out;
    else
        EXPECT_TRUE(contains(out, "Tovrel's standard error cannot be looked up: Tovrel is not dumpable")) << out;
    // A tester that cannot read the dump back does not wait for it.
    EXPECT_TRUE(testenv::waitFor([&] { return contains(session.app->stderrText(), "=== Tovrel State ==="); }, 10))
        << session.app->stderrText();
    EXPECT_TRUE(contains(out, "Sent SIGUSR1, SIGUSR2 and SIGPWR to process " + std::to_string(pid) + "; wrote no file.")) << out;
    EXPECT_TRUE(contains(out, "0 failed.")) << out;
    EXPECT_FALSE(contains(out, "FAILED")) << out;
    EXPECT_FALSE(contains(out, "Putting it back")) << out;

    // It leaves Tovrel as it found it: Off, holding nothing, still running.
    EXPECT_EQ(assertionsOf(simmacStatus(), pid), 0);
    const Json after = session.statusFile();
    EXPECT_EQ(after["active"], false);
    EXPECT_EQ(after["mode"], "off");
    EXPECT_FALSE(after.contains("napAt")) << after.dump();
    EXPECT_TRUE(session.app->process().isRunning());
}

// A Tovrel that was keeping the Mac awake by the user's choice is awake again afterwards. A signal
// brings back only an engagement without a timer and of the user's own, so a timed On is not put
// back as it was: the tester says so, with what to choose, and fails. An Auto engagement it leaves
// to Auto rather than hold the Mac by an On with no end, and says so.
TEST_F(LiveTesterEndToEnd, PutsBackWhatItFoundOrSaysWhatItCouldNot) {
    struct Case {
        const char* name;
        std::function<void()> prefs;
        // Brings the session to the engagement the tester finds; answers whether it got there.
        std::function<bool(Session&)> engage;
        int status;
        // The last line's verdict, in two parts around the time that was left (which a slow start
        // of the tester shortens); empty when it was put back as it was.
        std::pair<const char*, const char*> says;
        const char* modeAfter;
        bool awakeAfter;
    };
    const auto waitEngaged = [](Session& s, const char* mode, bool nap) {
        return testenv::waitFor([&] { return s.showsEngaged(mode, nap); }, 30);
    };
    const Case cases[] = {
        {"On until turned off", {},
         [&](Session& s) {
             ::kill(s.pid(), SIGUSR1);
             return waitEngaged(s, "on", false);
         },
         0, {"", ""}, "on", true},
        {"On for 1 hour", {},
         [&](Session& s) { return simmac({"click-menu", "On", "For 1 hour"}) == 0 && waitEngaged(s, "on", true); },
         1,
         {"   Not put back as it was found. Tovrel was On with ",  // 1 h
          " left on its timer; it is now On until turned off: choose the timer again.\n"},
         "on", true},
        {"kept awake by Auto, in its grace period",
         [] {
             Settings::setAutoSourceEnabled(true);
             Settings::setSource("Claude", true);
             Settings::setReportedHookConnectionAllowed(true);
         },
         [&](Session& s) {
             // Claude works for a moment, then its receipt goes: Auto engaged, the grace running.
             const std::string active = s.home.home() + "/.tovrel/sources/claude-code-cli/active";
             Files::createDirectories(active, 0700);
             Files::writeAtomically(active + "/live-tester", "active\n");
             if (!waitEngaged(s, "auto", false)) return false;
             Files::removeItem(active + "/live-tester");
             return waitEngaged(s, "auto", true);
         },
         1,
         {"   Not put back as it was found. Tovrel was kept awake by Auto, napping in ",  // 5 min
          "; the tester ended that engagement and left the Mac to Auto's decision: it is now in Auto, not keeping "
          "the Mac awake.\n"},
         "auto", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(c.prefs);
        ASSERT_TRUE(c.engage(session)) << session.statusFile().dump() << "\n" << session.app->stderrText();
        const pid_t pid = session.pid();
        const auto run = tester({std::to_string(pid)});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Tovrel is process " + std::to_string(pid) + " (from the command line).")) << run.out;
        EXPECT_TRUE(contains(run.out, "It is awake already, so SIGUSR1 changes nothing")) << run.out;
        EXPECT_TRUE(contains(run.out, "== Putting it back")) << run.out;
        EXPECT_TRUE(contains(run.out, c.awakeAfter ? "Sent SIGUSR1, SIGUSR2, SIGUSR1 and SIGPWR" : "Sent SIGUSR1, SIGUSR2 and SIGPWR"))
            << run.out;
        EXPECT_TRUE(contains(run.out, "0 failed.")) << run.out;
        if (*c.says.first) {
            const std::string last = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
            EXPECT_TRUE(last.starts_with(c.says.first) && last.ends_with(c.says.second)) << run.out;
        } else {
            EXPECT_FALSE(contains(run.out, "Not put back")) << run.out;
        }
        // Awake again, held by Tovrel, or left to Auto, whose receipt is gone; in the mode it was in
        // and with no nap pending.
        EXPECT_EQ(assertionsOf(simmacStatus(), pid), c.awakeAfter ? 3 : 0);
        const Json after = session.statusFile();
        EXPECT_EQ(after["active"], c.awakeAfter) << after.dump();
        EXPECT_EQ(after["mode"], c.modeAfter) << after.dump();
        EXPECT_FALSE(after.contains("napAt")) << after.dump();
    }
}

TEST_F(LiveTesterEndToEnd, NothingIsSentWithoutThisSessionsTovrel) {
    testenv::TempHome home;
    // No Tovrel on this simulated Mac (another session's would not count either).
    auto none = tester();
    EXPECT_EQ(none.status, 2) << none.out;
    EXPECT_TRUE(contains(none.out, "No running Tovrel was found. Start it, then run this again.")) << none.out;

    // A process that is not Tovrel is never signalled: a sleeping shell stands in for it.
    auto bystander = platform::Process::launch({"/bin/sleep", {"60"}});
    struct Case {
        std::string arg;
        const char* says;
    };
    const Case cases[] = {
        {std::to_string(bystander.pid()), ", not Tovrel: nothing was sent to it."},
        {"12x", "(\"12x\" is not a process id)"},
        {"", "No running Tovrel was found"},
    };
    for (const Case& c : cases) {
        auto run = tester({c.arg});
        EXPECT_EQ(run.status, 2) << c.arg << "\n" << run.out;
        EXPECT_TRUE(contains(run.out, c.says)) << c.arg << "\n" << run.out;
    }
    EXPECT_TRUE(bystander.isRunning()) << "SIGUSR1 would have ended it";
    bystander.kill();
    (void)bystander.waitUntilExit();
}

}  // namespace
