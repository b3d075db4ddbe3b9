// The live tester (Resources/tovrel.sh) run under dash against build/bin/Tovrel itself, offscreen on
// a temporary HOME and sim root: it finds that Tovrel, engages and disengages it by signal and sees
// both in `simmac status`, shows the state dump, puts back an engagement it found, and refuses to
// signal anything that is not this session's Tovrel.

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "sim/SimulatedMac.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using platform::Json;

Json simmacStatus() {
    const auto r = platform::runToCompletion({testenv::binPath("simmac"), {"status"}, platform::Output::Pipe}, 30.0);
    return platform::parseJson(r.out).value_or(Json::object());
}

int assertionsOf(const Json& status, pid_t pid) {
    int n = 0;
    for (const auto& a : status.value("assertions", Json::array())) n += a.value("pid", 0ll) == pid;
    return n;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class LiveTesterEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }

    ~LiveTesterEndToEnd() override {
        if (app_ && app_->isRunning()) {
            app_->kill();
            (void)app_->waitUntilExit();
        }
    }

    // Starts the application, its standard error in a file, and waits until it has set up.
    pid_t startApp() {
        const int fd = ::open(errFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        app_ = platform::Process::launch({testenv::binPath("Tovrel"), {}, platform::Output::Null, platform::Output::Inherit,
                                          {"QT_QPA_PLATFORM=offscreen", "TOVREL_TEST=1"}});
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        EXPECT_TRUE(testenv::waitFor([&] { return statusFile().contains("active"); }, 30)) << appErr();
        return app_->pid();
    }
    std::string errFile() const { return home.dir() + "/tovrel-stderr.txt"; }
    std::string appErr() const { return Files::read(errFile()).value_or(""); }
    Json statusFile() const {
        return platform::parseJson(Files::read(home.home() + "/.tovrel/status.json").value_or("")).value_or(Json::object());
    }

    // The tester under dash, as Terminal would run it, with the session's HOME and sim root.
    platform::RunResult tester(std::vector<std::string> args = {}) {
        args.insert(args.begin(), testenv::binPath("Resources/tovrel.sh"));
        return platform::runToCompletion({"/bin/dash", args, platform::Output::Pipe, platform::Output::Pipe}, 120.0);
    }

    testenv::TempHome home;
    std::optional<platform::Process> app_;
};

TEST_F(LiveTesterEndToEnd, EngagesAndDisengagesTheRunningTovrelAndShowsItsStateDump) {
    const pid_t pid = startApp();
    const auto run = tester();
    const std::string& out = run.out;
    EXPECT_EQ(run.status, 0) << out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(out, "Tovrel is process " + std::to_string(pid) + " (from the simulated Mac's running applications).")) << out;
    // The two states as they were, in full.
    EXPECT_TRUE(contains(out, "\"mode\":\"off\"")) << out;
    EXPECT_TRUE(contains(out, "\"wouldSleep\" : true")) << out;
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
    EXPECT_TRUE(contains(out, "ok: Tovrel wrote its state dump:\n   === Tovrel State ===\n   active:")) << out;
    EXPECT_TRUE(contains(appErr(), "=== Tovrel State ===")) << appErr();
    EXPECT_TRUE(contains(out, "Sent SIGUSR1, SIGUSR2 and SIGPWR to process " + std::to_string(pid) + "; wrote no file.")) << out;
    EXPECT_TRUE(contains(out, "0 failed.")) << out;
    EXPECT_FALSE(contains(out, "FAILED")) << out;

    // It leaves Tovrel as it found it: idle, holding nothing, still running.
    EXPECT_EQ(assertionsOf(simmacStatus(), pid), 0);
    EXPECT_EQ(statusFile()["active"], false);
    EXPECT_TRUE(app_->isRunning());
}

TEST_F(LiveTesterEndToEnd, ATovrelThatWasKeepingTheMacAwakeIsAwakeAgainAfterwards) {
    const pid_t pid = startApp();
    ::kill(pid, SIGUSR1);
    ASSERT_TRUE(testenv::waitFor([&] { return assertionsOf(simmacStatus(), pid) == 3; }, 30)) << appErr();
    const auto run = tester({std::to_string(pid)});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Tovrel is process " + std::to_string(pid) + " (from the command line).")) << run.out;
    EXPECT_TRUE(contains(run.out, "It is awake already, so SIGUSR1 changes nothing")) << run.out;
    EXPECT_TRUE(contains(run.out, "== Putting it back")) << run.out;
    EXPECT_TRUE(contains(run.out, "Sent SIGUSR1, SIGUSR2, SIGUSR1 and SIGPWR")) << run.out;
    EXPECT_EQ(assertionsOf(simmacStatus(), pid), 3);
    EXPECT_EQ(statusFile()["active"], true);
}

TEST_F(LiveTesterEndToEnd, NothingIsSentWithoutThisSessionsTovrel) {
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
