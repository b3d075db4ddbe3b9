// The live tester (Resources/tovrel.sh) run as a user and Terminal run it, by its own path, against
// build/bin/Tovrel itself, offscreen on a temporary HOME and sim root: it finds that Tovrel, engages
// and disengages it by signal and sees both in `simmac status`, shows the state dump, leaves it as it
// found it (a timed On and an engagement of Auto's, beside a working session or in its grace, are
// never disengaged), and refuses to signal anything that is not this session's Tovrel.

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
#include <cstdio>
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
// and sim root; `env` adds "NAME=value" entries.
platform::RunResult tester(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) {
    return platform::runToCompletion(
        {testenv::binPath("Resources/tovrel.sh"), args, platform::Output::Pipe, platform::Output::Pipe, env}, 120.0);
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
        Files::createDirectories(home.home() + "/.claude", 0700);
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

    // Claude's hook for `event`, as the application installed it in Claude's settings ("" while
    // there is none), for a session of this test's own process, which stays alive throughout.
    std::string claudeHook(const std::string& event) const {
        const Json settings =
            platform::parseJson(Files::read(home.home() + "/.claude/settings.json").value_or("")).value_or(Json::object());
        for (const auto& group : settings.value("hooks", Json::object()).value(event, Json::array()))
            for (const auto& hook : group.value("hooks", Json::array()))
                if (hook.value("command", "").find("tovrel-source-hook") != std::string::npos)
                    return "TOVREL_SOURCE_PID=" + std::to_string(::getpid()) + " " + hook.value("command", "");
        return "";
    }
    // Claude's session runs its hook for `event`, as Claude does: a shell, the payload on its input.
    bool claude(const std::string& event) const {
        const std::string command = claudeHook(event);
        FILE* hook = command.empty() ? nullptr : ::popen(command.c_str(), "w");
        if (!hook) return false;
        std::fputs((R"({"session_id":"live-tester","cwd":"/Users/me/project","tool_use_id":"toolu_1","hook_event_name":")" +
                    event + R"("})")
                       .c_str(),
                   hook);
        return ::pclose(hook) == 0;
    }
    // A turn whose tool runs now: what Auto engages for.
    bool toolRuns() const { return claude("UserPromptSubmit") && claude("PreToolUse"); }

    testenv::TempHome home;
    std::unique_ptr<apptest::AppProcess> app;
};

// Auto on with Claude trusted and its hooks connected at the launch.
void autoWithClaude() {
    Settings::setAutoSourceEnabled(true);
    Settings::setSource("Claude", true);
    Settings::setReportedHookConnectionAllowed(true);
}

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

// Whatever it finds, the tester leaves it so and passes. It disengages only what a signal can make
// again: On until turned off (SIGUSR1 puts it back) and Auto while it keeps nothing awake. A timed On
// would come back without its timer, and Auto engages only when work begins, so an engagement of
// Auto's, beside a working session or in its grace, would stay ended: there it skips that check.
TEST_F(LiveTesterEndToEnd, LeavesTovrelAsItFoundIt) {
    struct Case {
        const char* name;
        std::function<void()> prefs;
        // Brings the session to the engagement the tester finds; answers whether it got there.
        std::function<bool(Session&)> engage;
        const char* mode;
        bool awake;
        bool napPending;
        // What it says of SIGUSR2, and what it sent.
        const char* says;
        const char* sent;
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
         "on", true, false, "== Putting it back\n   Tovrel was On until turned off when the tester started.",
         "SIGUSR1, SIGUSR2, SIGUSR1 and SIGPWR"},
        {"On for 1 hour", {},
         [&](Session& s) { return simmac({"click-menu", "On", "For 1 hour"}) == 0 && waitEngaged(s, "on", true); },
         "on", true, true,
         " left on its timer: SIGUSR2 would end it, and no signal starts it again with the time it has left "
         "(SIGUSR1 keeps the Mac awake until turned off).",
         "SIGUSR1 and SIGPWR"},
        {"in Auto, nothing working", autoWithClaude,
         [&](Session& s) { return testenv::waitFor([&] { return s.statusFile().value("mode", "") == "auto"; }, 30); },
         "auto", false, false, "ok: the status file says active: false", "SIGUSR1, SIGUSR2 and SIGPWR"},
        {"kept awake by Auto beside a working session", autoWithClaude,
         [&](Session& s) {
             return !s.claudeHook("PreToolUse").empty() && s.toolRuns() && waitEngaged(s, "auto", false) &&
                    s.statusFile().value("anySourceWorking", false);
         },
         "auto", true, false,
         "Not sent, so this check is skipped: in Auto, SIGUSR2 would end this engagement while an Activity Source "
         "works, and if it is Auto's, no signal makes it again: Auto engages only when work begins anew, and SIGUSR1 keeps "
         "the Mac awake until turned off.",
         "SIGUSR1 and SIGPWR"},
        {"kept awake by Auto, in its grace period", autoWithClaude,
         [&](Session& s) {
             return !s.claudeHook("PreToolUse").empty() && s.toolRuns() && waitEngaged(s, "auto", false) &&
                    s.claude("PostToolUse") && s.claude("Stop") && waitEngaged(s, "auto", true);
         },
         "auto", true, true,
         "Not sent, so this check is skipped: Auto is in its grace period, napping in ",  // 5 min
         "SIGUSR1 and SIGPWR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(c.prefs);
        ASSERT_TRUE(c.engage(session)) << session.statusFile().dump() << "\n" << session.app->stderrText();
        const Json found = session.statusFile();
        const pid_t pid = session.pid();
        const auto run = tester({std::to_string(pid)});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Tovrel is process " + std::to_string(pid) + " (from the command line).")) << run.out;
        EXPECT_EQ(contains(run.out, "It is awake already, so SIGUSR1 changes nothing"), c.awake) << run.out;
        EXPECT_TRUE(contains(run.out, c.says)) << run.out;
        EXPECT_TRUE(contains(run.out, std::string("Sent ") + c.sent + " to process ")) << run.out;
        EXPECT_TRUE(contains(run.out, ", 0 failed") && !contains(run.out, "FAILED") && !contains(run.out, "Not put back"))
            << run.out;
        // As it was: held by Tovrel or not, in the mode it was in, with the same nap to come.
        const Json machine = simmacStatus();
        EXPECT_EQ(assertionsOf(machine, pid), c.awake ? 3 : 0) << machine.dump();
        EXPECT_EQ(machine["wouldSleep"], !c.awake) << machine.dump();
        const Json after = session.statusFile();
        EXPECT_EQ(after["active"], c.awake) << after.dump();
        EXPECT_EQ(after["mode"], c.mode) << after.dump();
        EXPECT_EQ(after.value("napAt", 0ll), found.value("napAt", 0ll)) << after.dump();
        EXPECT_EQ(after["anySourceWorking"], found["anySourceWorking"]) << after.dump();
    }
}

// Work that begins while the tester's own engagement holds the Mac in Auto finds it held, so Auto
// does not engage for it, and the tester's SIGUSR2 would leave it unheld: the tester holds it again,
// fails and says how to hand it back to Auto. Its simmac stands in for the real one to let Claude's
// tool begin right after the tester's SIGUSR1, and answers once Tovrel has seen it.
TEST_F(LiveTesterEndToEnd, HoldsTheMacForWorkThatBeganDuringTheTest) {
    Session session(autoWithClaude);
    ASSERT_TRUE(testenv::waitFor([&] { return !session.claudeHook("PreToolUse").empty(); }, 30));
    const std::string status = session.home.home() + "/.tovrel/status.json";
    const std::string bin = session.home.dir() + "/bin";
    Files::createDirectories(bin, 0700);
    std::string toolRuns;
    for (const char* event : {"UserPromptSubmit", "PreToolUse"})
        toolRuns += "printf '%s' '{\"session_id\":\"live-tester\",\"cwd\":\"/tmp\",\"tool_use_id\":\"toolu_1\","
                    "\"hook_event_name\":\"" + std::string(event) + "\"}' | " + session.claudeHook(event) + "\n";
    Files::writeAtomically(bin + "/simmac",
                           "#!/bin/sh\n"
                           "if grep -q '\"active\":true' '" + status + "' && mkdir '" + bin + "/began' 2>/dev/null; then\n" +
                               toolRuns +
                               "    n=0; until grep -q '\"anySourceWorking\":true' '" + status +
                               "' || [ $n -ge 300 ]; do sleep 0.1; n=$((n + 1)); done\n"
                               "fi\n"
                               "exec '" + testenv::binPath("simmac") + "' \"$@\"\n",
                           0755);
    const pid_t pid = session.pid();
    const auto run = tester({std::to_string(pid)}, {"TOVREL_BIN_DIR=" + bin});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "FAILED: an Activity Source began working while the tester kept the Mac awake, so "
                                  "Auto did not engage for it\n   sending SIGUSR1 to process " + std::to_string(pid) +
                                      " (keep the Mac awake while that work goes on)"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "Sent SIGUSR1, SIGUSR2, SIGUSR1 and SIGPWR")) << run.out;
    EXPECT_TRUE(run.out.ends_with("   Not put back as it was found: an Activity Source began working during the test; "
                                  "Tovrel now keeps the Mac awake until turned off: choose Auto in the menu to hand it "
                                  "back to Auto.\n"))
        << run.out;
    const Json machine = simmacStatus();
    EXPECT_EQ(assertionsOf(machine, pid), 3) << machine.dump();
    EXPECT_EQ(machine["wouldSleep"], false) << machine.dump();

    // Chosen as it says, Auto takes the engagement over: the turn's end starts its grace.
    ASSERT_EQ(simmac({"click-menu", "Auto"}), 0);
    ASSERT_TRUE(session.claude("PostToolUse") && session.claude("Stop"));
    EXPECT_TRUE(testenv::waitFor([&] { return session.showsEngaged("auto", true); }, 30)) << session.statusFile().dump();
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
