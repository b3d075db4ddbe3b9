// build/bin/Tovrel itself, offscreen, on a temporary HOME and sim root, driven as a user or a
// script would drive it: signals, a second copy, and quitting, with `simmac status` and the status
// file as the oracle.

#include "engine/HelperProtocol.h"
#include "engine/TovrelHelper.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "sim/Launchd.h"
#include "sim/Machine.h"
#include "sim/PowerState.h"
#include "sim/SimulatedMac.h"
#include "tests/common/SimLaunchd.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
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

int assertionsOf(const Json& status, pid_t pid) { return sim::assertionsHeldBy(status, pid); }
bool caffeinateFor(const Json& status, pid_t pid) { return sim::caffeinateWaitsOn(status, pid); }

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

    // Starts the application with its standard error going to a file of the test; `env` adds
    // "NAME=value" entries to its environment.
    platform::Process launch(const std::vector<std::string>& env = {}) {
        const std::string err = home.dir() + "/stderr-" + std::to_string(running_.size()) + ".txt";
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        // No display at all: the application chooses offscreen itself.
        std::vector<std::string> environment = {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "TOVREL_TEST=1"};
        environment.insert(environment.end(), env.begin(), env.end());
        platform::ProcessSpec spec{testenv::binPath("Tovrel"), {}, platform::Output::Null, platform::Output::Inherit,
                                   environment};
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
    pid_t startApp(const std::vector<std::string>& env = {}) {
        running_.push_back(launch(env));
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

// FIFOs at the files the launch reads (the preferences, the legacy domain's, the kept backlight
// level) hold nothing to read: the launch goes on without waiting for a writer, the preferences
// get a file of their own at the first write, and the backlight's FIFO is left alone.
TEST_F(TovrelEndToEnd, FifosAtItsFilesDoNotHoldTheLaunch) {
    const std::string prefs = home.home() + "/Library/Preferences/";
    const std::string backlight = home.home() + "/.tovrel/backlight.json";
    Files::createDirectories(prefs, 0700);
    Files::createDirectories(Files::dirName(backlight), 0700);
    for (const std::string& fifo : {prefs + "app.gettovrel.json", prefs + "com.tovrel.app.json", backlight})
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;

    const pid_t pid = startApp();
    EXPECT_EQ(statusFile()["active"], false) << stderrOf(0);
    EXPECT_EQ(Files::attributesNoFollow(prefs + "app.gettovrel.json")->type, platform::FileType::Regular);
    EXPECT_EQ(Files::attributesNoFollow(backlight)->type, platform::FileType::Other);
    ::kill(pid, SIGTERM);
    const auto exit = running_[0].waitFor(20);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_EQ(*exit, 0);
}

// The cases with the helper daemon: the simulated launchd runs it as root, on the build's socket.
class TovrelEndToEndAsRootOnHelperSocket : public TovrelEndToEnd {
protected:
    void SetUp() override { TOVREL_NEEDS_ROOT("the simulated launchd runs the helper daemon as root"); }
};

// Across the privilege boundary: the application runs as `nobody` with the root helper daemon
// registered and approved, and `drive` gets it once it has started, engaged through SIGUSR1 with
// system sleep switched off by the daemon and the status file written after it. What `drive` returns
// is the report, or what went wrong before. Whatever goes wrong, the application does not outlive
// the test.
// `env` adds "NAME=value" entries to the application's environment.
std::string engagedAsUnprivilegedUser(testenv::TempHome& home, const std::function<std::string(platform::Process&)>& drive,
                                      const std::vector<std::string>& env = {}) {
    home.openTo(testenv::nobodyUid, testenv::nobodyGid);
    testenv::SimLaunchd launchd;
    if (simmac({"approve-helper"}) != 0) return "no approval";
    const std::string home_ = home.home();
    return testenv::asUnprivilegedUser([&] {
        TovrelHelper::shared().registerHelper();
        if (!testenv::SimLaunchd::waitUntilDaemonServes()) return std::string("no daemon");
        std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "TOVREL_TEST=1"};
        environment.insert(environment.end(), env.begin(), env.end());
        platform::ProcessSpec spec{testenv::binPath("Tovrel"), {}, platform::Output::Null, platform::Output::Null,
                                   environment};
        auto app = platform::Process::launch(spec);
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
        // The daemon switches sleep off while the engagement is applied; the status file is written
        // after it: wait for both.
        if (!testenv::waitFor([&] { return simmacStatus()["sleepDisabled"] == true && status()["active"] == true; }))
            return "not engaged: " + simmacStatus().dump() + status().dump();
        return drive(app);
    });
}

// SIGINT switches system sleep back on before the process ends, so no waiting is needed after the
// exit.
TEST_F(TovrelEndToEndAsRootOnHelperSocket, QuitTurnsSystemSleepBackOn) {
    const std::string report = engagedAsUnprivilegedUser(home, [&](platform::Process& app) {
        const auto parsed = platform::parseJson(Files::read(home.home() + "/.tovrel/status.json").value_or(""));
        std::string out = std::string("engaged, helper ") + (parsed && (*parsed)["helper"] == true ? "on" : "off");
        ::kill(app.pid(), SIGINT);
        const auto exit = app.waitFor(20);
        if (!exit) return out + "; still running after SIGINT";
        out += "; exit " + std::to_string(*exit);
        out += std::string("; sleep disabled ") + (simmacStatus()["sleepDisabled"] == true ? "yes" : "no");
        return out;
    });
    EXPECT_EQ(report, "engaged, helper on; exit 0; sleep disabled no");
}

// Killed while engaged, lid shut on battery: nothing of the application is left to switch sleep back
// on, so the daemon does once it sees the process end, without a relaunch.
TEST_F(TovrelEndToEndAsRootOnHelperSocket, AKillWhileEngagedStillTurnsSystemSleepBackOn) {
    const std::string report = engagedAsUnprivilegedUser(home, [&](platform::Process& app) {
        if (simmac({"lid", "closed"}) != 0 || simmac({"power", "battery"}) != 0) return std::string("no simmac");
        std::string out = std::string("engaged, would sleep ") + (simmacStatus()["wouldSleep"] == true ? "yes" : "no");
        app.kill();
        if (!app.waitFor(20)) return out + "; still running after SIGKILL";
        out += "; killed";
        const bool backOn = testenv::waitFor([] { return simmacStatus()["sleepDisabled"] == false; }, 20);
        out += std::string("; sleep disabled ") + (backOn ? "no" : "yes");
        out += std::string(", would sleep ") + (simmacStatus()["wouldSleep"] == true ? "yes" : "no");
        return out;
    });
    EXPECT_EQ(report, "engaged, would sleep no; killed; sleep disabled no, would sleep yes");
}

// The helper serves only a process started without the loader's injection variables: an
// application started from a shell that sets LD_LIBRARY_PATH starts itself anew without it, and so
// keeps the helper.
TEST_F(TovrelEndToEndAsRootOnHelperSocket, AUserWhoseShellSetsLdLibraryPathKeepsTheHelper) {
    const std::string report = engagedAsUnprivilegedUser(
        home,
        [&](platform::Process& app) {
            const std::string proc = "/proc/" + std::to_string(app.pid());
            const auto environment = Files::read(proc + "/environ").value_or("");
            // Started anew under its own name, so that scripts still find it by it (pgrep -x Tovrel).
            const auto name = Files::read(proc + "/comm").value_or("(none)\n");
            return std::string("engaged, ") +
                   (environment.find("LD_LIBRARY_PATH=") == std::string::npos ? "started anew without LD_LIBRARY_PATH"
                                                                              : "still started with LD_LIBRARY_PATH") +
                   ", named " + name.substr(0, name.find('\n'));
        },
        {"LD_LIBRARY_PATH=/usr/local/lib/tovrel-test-nothing-here"});
    EXPECT_EQ(report, "engaged, started anew without LD_LIBRARY_PATH, named Tovrel");
}

// The program's virtual display in a `simmac status`, if there is one.
std::optional<Json> phantomIn(const Json& status) {
    for (const auto& d : status.value("displays", Json::array()))
        if (d.value("kind", "") == "virtual" && d.value("name", "") == "Tovrel Display") return d;
    return std::nullopt;
}

// The helper daemon approved, registered and running under the simulated launchd. launchd (and the
// daemon with it) goes at the end of each run, after its registration is withdrawn.
class TovrelWithDaemonEndToEndAsRootOnHelperSocket : public TovrelEndToEndAsRootOnHelperSocket {
protected:
    void SetUp() override {
        TovrelEndToEndAsRootOnHelperSocket::SetUp();
        if (IsSkipped()) return;
        launchd_.emplace();
        ASSERT_EQ(simmac({"approve-helper"}), 0);
        TovrelHelper::shared().registerHelper();
        ASSERT_TRUE(testenv::SimLaunchd::waitUntilDaemonServes());
    }

    std::optional<testenv::SimLaunchd> launchd_;
};

// The daemon stopped (SIGSTOP), so that it takes no connection, and then also with its queue filled
// by idle connections, as any local user can fill it: the application's calls to it give up within
// their bound, so every signal is still answered and the status file follows. Once the daemon runs
// again, it serves the application again.
TEST_F(TovrelWithDaemonEndToEndAsRootOnHelperSocket, AStoppedOrFloodedDaemonHoldsUpNoSignal) {
    const pid_t pid = startApp();
    const pid_t daemon = static_cast<pid_t>(sim::Launchd::daemonPid(sim::Machine::read()));
    ASSERT_GT(daemon, 0);
    struct Stopped {
        pid_t daemon;
        std::vector<int> idle;
        ~Stopped() {
            for (int fd : idle) ::close(fd);
            ::kill(daemon, SIGCONT);
        }
    } stopped{daemon, {}};
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);

    // State dumps written whole: their closing lines.
    const auto dumps = [&] {
        const std::string err = stderrOf(0);
        size_t n = 0;
        for (size_t at = 0; (at = err.find("\n====================\n", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Each signal answered, and the status file written after it.
    const auto signalsAnswered = [&](const char* phase) {
        SCOPED_TRACE(phase);
        ::kill(pid, SIGUSR1);
        EXPECT_TRUE(testenv::waitFor([&] { return statusFile()["active"] == true; }, 30)) << statusFile().dump();
        ::kill(pid, SIGUSR2);
        EXPECT_TRUE(testenv::waitFor([&] { return statusFile()["active"] == false; }, 30)) << statusFile().dump();
        const size_t before = dumps();
        ::kill(pid, SIGPWR);
        EXPECT_TRUE(testenv::waitFor([&] { return dumps() > before; }, 30)) << stderrOf(0);
    };
    signalsAnswered("stopped");

    // Filled until the system refuses one more: as many descriptors as that takes.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = 2 * (HelperProtocol::listenBacklog + 64);
    limit.rlim_cur = std::max(limit.rlim_cur, wanted);
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr;
        ASSERT_TRUE(HelperProtocol::fillAddress(addr, HelperProtocol::socketPath));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN) << "the queue is full";
            ::close(fd);
            break;
        }
        stopped.idle.push_back(fd);
        ASSERT_LT(stopped.idle.size(), wanted) << "the queue never filled";
    }
    signalsAnswered("stopped, its queue full");

    for (int fd : stopped.idle) ::close(fd);
    stopped.idle.clear();
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    // The connections closed meanwhile stay queued until the daemon has been through them: one that
    // waits its turn (in the connect, then for the greeting) is served once it has.
    const int turn = testenv::connectRaw(HelperProtocol::socketPath);
    ASSERT_GE(turn, 0);
    timeval bound{60, 0};
    ::setsockopt(turn, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char greeting = 0;
    EXPECT_EQ(::recv(turn, &greeting, 1, 0), 1) << "the daemon went through its queue";
    ::close(turn);
    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(testenv::waitFor([] { return simmacStatus()["sleepDisabled"] == true; }, 30))
        << "served again once it runs";
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(running_[0].waitFor(20));
}

// The screen runs: the helper daemon running, as they need it to keep a shut Mac on battery awake.
class TovrelScreenEndToEndAsRootOnHelperSocket : public TovrelWithDaemonEndToEndAsRootOnHelperSocket {};

// Engaged with "Keep screen on" and the helper approved: the virtual display mirrors the panel while
// the lid is open, stays as the one screen when the lid shuts on battery, mirrors again when it opens,
// and goes with the engagement, the panel's brightness untouched.
TEST_F(TovrelScreenEndToEndAsRootOnHelperSocket, VirtualDisplayFollowsTheLid) {
    const Json level = simmacStatus()["builtinBrightness"];
    const pid_t pid = startApp();
    ::kill(pid, SIGUSR1);
    const auto mirrored = [] {
        const auto p = phantomIn(simmacStatus());
        return p && (*p)["mirrorOf"] == 1;
    };
    ASSERT_TRUE(testenv::waitFor(mirrored, 30)) << simmacStatus()["displays"].dump() << stderrOf(0);

    ASSERT_EQ(simmac({"power", "battery"}), 0);
    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    ASSERT_TRUE(testenv::waitFor([&] {
        const Json s = simmacStatus();
        return s["wouldSleep"] == false && phantomIn(s) && statusFile().value("lidClosedMode", "") == "clamshell-off";
    }, 30)) << simmacStatus().dump() << statusFile().dump();
    EXPECT_EQ(statusFile()["lidClosed"], true);

    ASSERT_EQ(simmac({"lid", "open"}), 0);
    ASSERT_TRUE(testenv::waitFor([&] { return mirrored() && !statusFile().contains("lidClosedMode"); }, 30))
        << simmacStatus()["displays"].dump() << statusFile().dump();

    ::kill(pid, SIGUSR2);
    // The display goes first and the status file is written after it: wait for both.
    ASSERT_TRUE(testenv::waitFor([&] { return !phantomIn(simmacStatus()) && statusFile()["virtualDisplay"] == false; }, 30))
        << simmacStatus()["displays"].dump() << statusFile().dump();
    EXPECT_EQ(simmacStatus()["builtinBrightness"], level);

    ::kill(pid, SIGTERM);
    EXPECT_TRUE(running_[0].waitFor(20));
}

// Mirroring vetoed and the panel the only screen under a shut lid: the panel is dimmed instead, and
// comes back when the lid opens. Killed while dimmed, the next launch puts the brightness back.
TEST_F(TovrelScreenEndToEndAsRootOnHelperSocket, BacklightFallbackSurvivesAKill) {
    ASSERT_EQ(simmac({"displays", "builtin", "closed-lid", "online"}), 0);
    ASSERT_EQ(simmac({"displays", "brightness", "0.6"}), 0);
    const pid_t pid = startApp({"TOVREL_NO_MIRROR=1"});
    ::kill(pid, SIGUSR1);
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["active"] == true; }, 30));
    EXPECT_FALSE(phantomIn(simmacStatus())) << "vetoed beside the active panel";

    ASSERT_EQ(simmac({"power", "battery"}), 0);
    const auto dimmed = [&] {
        const Json s = simmacStatus();
        return s["builtinBrightness"] == 0.0 && s["wouldSleep"] == false &&
               statusFile().value("lidClosedMode", "") == "backlight-fallback";
    };
    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    ASSERT_TRUE(testenv::waitFor(dimmed, 30)) << simmacStatus().dump() << statusFile().dump() << stderrOf(0);

    ASSERT_EQ(simmac({"lid", "open"}), 0);
    ASSERT_TRUE(testenv::waitFor([&] {
        return simmacStatus()["builtinBrightness"] == 0.6 && !statusFile().contains("lidClosedMode");
    }, 30)) << simmacStatus().dump();

    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    ASSERT_TRUE(testenv::waitFor(dimmed, 30)) << simmacStatus().dump();
    const std::string kept = home.home() + "/.tovrel/backlight.json";
    EXPECT_TRUE(Files::exists(kept));
    running_[0].kill();
    ASSERT_TRUE(running_[0].waitFor(20));
    EXPECT_EQ(simmacStatus()["builtinBrightness"], 0.0) << "nothing restored it";

    startApp();
    // The file goes once the restored level has reached the panel, so just after it: wait for both.
    ASSERT_TRUE(testenv::waitFor([&] { return simmacStatus()["builtinBrightness"] == 0.6 && !Files::exists(kept); }, 30))
        << simmacStatus().dump() << Files::exists(kept) << stderrOf(1);
    ::kill(running_[1].pid(), SIGTERM);
    EXPECT_TRUE(running_[1].waitFor(20));
}

}  // namespace
