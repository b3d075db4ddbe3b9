// build/bin/Tovrel itself, offscreen, on a temporary HOME and sim root, driven as a user or a
// script would drive it: signals, a second copy, and quitting, with `simmac status` and the status
// file as the oracle.

#include "engine/TovrelHelper.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "sim/SimulatedMac.h"
#include "tests/common/SimLaunchd.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using platform::Json;

Json simmacStatus() {
    platform::ProcessSpec spec{testenv::binPath("simmac"), {"status"}, platform::Output::Pipe, platform::Output::Pipe, {}};
    const auto r = platform::runToCompletion(spec, 30.0);
    const auto parsed = platform::parseJson(r.out);
    return parsed ? *parsed : Json::object();
}

int simmac(const std::vector<std::string>& args) {
    platform::ProcessSpec spec{testenv::binPath("simmac"), args, platform::Output::Null, platform::Output::Null, {}};
    return platform::runToCompletion(spec, 30.0).status;
}

// The assertions and caffeinate children of `pid` in a `simmac status`.
int assertionsOf(const Json& status, pid_t pid) {
    int n = 0;
    for (const auto& a : status.value("assertions", Json::array())) n += a.value("pid", 0ll) == pid;
    return n;
}

bool caffeinateFor(const Json& status, pid_t pid) {
    for (const auto& c : status.value("caffeinate", Json::array())) {
        const auto args = c.value("args", Json::array());
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-w" && args[i + 1] == std::to_string(pid)) return true;
    }
    return false;
}

class TovrelEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }

    ~TovrelEndToEnd() override {
        for (auto& p : running_)
            if (p.isRunning()) {
                p.kill();
                (void)p.waitUntilExit();
            }
    }

    // Starts the application with its standard error going to a file of the test.
    platform::Process launch() {
        const std::string err = home.dir() + "/stderr-" + std::to_string(running_.size()) + ".txt";
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        // No display at all: the application chooses offscreen itself.
        platform::ProcessSpec spec{testenv::binPath("Tovrel"), {}, platform::Output::Null, platform::Output::Inherit,
                                   {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "TOVREL_TEST=1"}};
        auto process = platform::Process::launch(spec);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        errFiles_.push_back(err);
        return process;
    }

    std::string stderrOf(size_t index) const { return Files::read(errFiles_.at(index)).value_or(""); }

    Json statusFile() const {
        const auto parsed = platform::parseJson(Files::read(home.home() + "/.tovrel/status.json").value_or(""));
        return parsed ? *parsed : Json::object();
    }

    // Launched and set up: the status file is written by the first refresh of the menu.
    pid_t startApp() {
        running_.push_back(launch());
        const pid_t pid = running_.back().pid();
        EXPECT_TRUE(testenv::waitFor([&] { return statusFile().contains("active"); }, 30)) << stderrOf(0);
        return pid;
    }

    testenv::TempHome home;
    std::vector<platform::Process> running_;
    std::vector<std::string> errFiles_;
};

TEST_F(TovrelEndToEnd, SignalsSecondCopyAndQuit) {
    const pid_t pid = startApp();
    EXPECT_EQ(statusFile()["active"], false);
    EXPECT_NE(stderrOf(0).find("[Tovrel] No display found: running offscreen"), std::string::npos) << stderrOf(0);

    ::kill(pid, SIGUSR1);
    ASSERT_TRUE(testenv::waitFor([&] {
        const Json s = simmacStatus();
        return assertionsOf(s, pid) == 3 && caffeinateFor(s, pid) && statusFile()["active"] == true;
    })) << simmacStatus().dump() << statusFile().dump();
    EXPECT_EQ(simmacStatus()["wouldSleep"], false);

    ::kill(pid, SIGUSR2);
    ASSERT_TRUE(testenv::waitFor([&] {
        const Json s = simmacStatus();
        return assertionsOf(s, pid) == 0 && !caffeinateFor(s, pid) && statusFile()["active"] == false;
    })) << simmacStatus().dump();

    ::kill(pid, SIGPWR);
    ASSERT_TRUE(testenv::waitFor([&] { return stderrOf(0).find("====================\n") != std::string::npos; }))
        << stderrOf(0);
    const std::string dump = stderrOf(0).substr(stderrOf(0).find("=== Tovrel State ==="));
    EXPECT_NE(dump.find("\nactive:                       false\n"), std::string::npos) << dump;
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 15) << dump;

    // A second copy exits at once with status 0 and leaves the first one running.
    auto second = launch();
    const auto status = second.waitFor(20);
    ASSERT_TRUE(status) << "the second copy is still running";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(running_[0].isRunning());

    // Quit while engaged: exit 0, nothing held, and the status file says so.
    ::kill(pid, SIGUSR1);
    ASSERT_TRUE(testenv::waitFor([&] { return assertionsOf(simmacStatus(), pid) == 3; }));
    ::kill(pid, SIGTERM);
    const auto exit = running_[0].waitFor(20);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_EQ(*exit, 0) << stderrOf(0);
    const Json after = simmacStatus();
    EXPECT_EQ(assertionsOf(after, pid), 0) << after.dump();
    EXPECT_FALSE(caffeinateFor(after, pid));
    EXPECT_EQ(after["sleepDisabled"], false);
    const Json file = statusFile();
    EXPECT_EQ(file["active"], false) << file.dump();
    EXPECT_EQ(file["caffeinate"], false);
}

// Two copies started at the same moment: exactly one stays, and the other ends with status 0.
TEST_F(TovrelEndToEnd, TwoCopiesStartedTogetherLeaveOne) {
    running_.push_back(launch());
    running_.push_back(launch());
    ASSERT_TRUE(testenv::waitFor([&] { return !running_[0].isRunning() || !running_[1].isRunning(); }, 30));
    const size_t ended = running_[0].isRunning() ? 1 : 0;
    EXPECT_EQ(running_[ended].terminationStatus(), 0);
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile().contains("active"); }, 30));
    EXPECT_TRUE(running_[1 - ended].isRunning());
}

// Across the privilege boundary: the application runs as an unprivileged user with the root helper
// daemon registered and approved; engaging switches system sleep off through the daemon, and
// SIGINT switches it back on before the process ends, so no waiting is needed after the exit.
TEST_F(TovrelEndToEnd, QuitTurnsSystemSleepBackOn) {
    home.openTo(testenv::nobodyUid, testenv::nobodyGid);
    testenv::SimLaunchd launchd;
    ASSERT_EQ(simmac({"approve-helper"}), 0);
    const std::string home_ = home.home();
    const std::string report = testenv::asUnprivilegedUser([&] {
        TovrelHelper::shared().registerHelper();
        if (!testenv::waitFor([] { return simmacStatus()["helperRunning"] == true; })) return std::string("no daemon");
        platform::ProcessSpec spec{testenv::binPath("Tovrel"), {}, platform::Output::Null, platform::Output::Null,
                                   {"QT_QPA_PLATFORM=offscreen", "TOVREL_TEST=1"}};
        auto app = platform::Process::launch(spec);
        // Whatever goes wrong, the application does not outlive the test.
        struct Reap {
            platform::Process& process;
            ~Reap() {
                if (process.isRunning()) {
                    process.kill();
                    (void)process.waitUntilExit();
                }
            }
        } reap{app};
        auto status = [&] {
            const auto parsed = platform::parseJson(Files::read(home_ + "/.tovrel/status.json").value_or(""));
            return parsed ? *parsed : Json::object();
        };
        if (!testenv::waitFor([&] { return status().contains("active"); }, 30)) return std::string("not started");
        ::kill(app.pid(), SIGUSR1);
        if (!testenv::waitFor([] { return simmacStatus()["sleepDisabled"] == true; }))
            return "sleep still on: " + simmacStatus().dump();
        std::string out = std::string("engaged, helper ") + (status()["helper"] == true ? "on" : "off");
        ::kill(app.pid(), SIGINT);
        const auto exit = app.waitFor(20);
        if (!exit) return out + "; still running after SIGINT";
        out += "; exit " + std::to_string(*exit);
        out += std::string("; sleep disabled ") + (simmacStatus()["sleepDisabled"] == true ? "yes" : "no");
        return out;
    });
    EXPECT_EQ(report, "engaged, helper on; exit 0; sleep disabled no");
}

}  // namespace
