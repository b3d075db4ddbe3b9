// build/bin/Tovrel itself, offscreen, on a temporary HOME and sim root, driven as a user or a
// script would drive it: signals, a second copy, and quitting, with `simmac status` and the status
// file as the oracle.

#include "engine/HelperHold.h"
#include "engine/HelperProtocol.h"
#include "app/MenuController.h"
#include "engine/TovrelHelper.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "engine/Settings.h"
#include "platform/ProcStat.h"
#include "platform/Process.h"
#include "platform/UserDefaults.h"
#include "sim/HelperState.h"
#include "sim/Launchd.h"
#include "sim/Machine.h"
#include "sim/PowerState.h"
#include "sim/SimulatedMac.h"
#include "tests/common/SimLaunchd.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <grp.h>
#include <iostream>
#include <sys/wait.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <csignal>
#include <functional>
#include <optional>
#include <tuple>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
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
    // "NAME=value" entries to its environment, `args` its command line. `asNobody`: as user and group
    // `nobody`, through setpriv, so that the test itself keeps root's hand on the daemon (the machine
    // must have been handed to that user with TempHome::openTo).
    platform::Process launch(const std::vector<std::string>& env = {}, bool asNobody = false,
                             const std::vector<std::string>& args = {}) {
        const std::string err = home.dir() + "/stderr-" + std::to_string(running_.size()) + ".txt";
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        // No display at all, unless `env` names one: the application chooses offscreen itself.
        std::vector<std::string> environment;
        for (const std::string entry : {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "TOVREL_TEST=1"})
            if (std::none_of(env.begin(), env.end(), [&](const std::string& e) {
                    return e.starts_with(entry.substr(0, entry.find('=') + 1));
                }))
                environment.push_back(entry);
        environment.insert(environment.end(), env.begin(), env.end());
        platform::ProcessSpec spec{testenv::binPath("Tovrel"), args, platform::Output::Null, platform::Output::Inherit,
                                   environment};
        if (asNobody) {
            spec.args = {"--reuid=" + std::to_string(testenv::nobodyUid), "--regid=" + std::to_string(testenv::nobodyGid),
                         "--clear-groups", spec.path};
            spec.args.insert(spec.args.end(), args.begin(), args.end());
            spec.path = "/usr/bin/setpriv";
        }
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
    pid_t startApp(const std::vector<std::string>& env = {}, bool asNobody = false,
                   const std::vector<std::string>& args = {}) {
        running_.push_back(launch(env, asNobody, args));
        const pid_t pid = running_.back().pid();
        EXPECT_TRUE(testenv::waitFor([&] { return statusFile().contains("active"); }, 30))
            << stderrOf(running_.size() - 1);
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

// A display named that cannot be opened (a stale forward, an X server that does not let this user
// in), or one that never answers, is as none: Tovrel runs offscreen and says so in one line, where Qt
// would abort. One that opens (an Xvfb of the test's own) is drawn on, and nothing is said. A
// display that takes the connection and says nothing is an abstract socket of the test's own where
// the X server's would be.
TEST_F(TovrelEndToEnd, ADisplayThatCannotBeOpenedRunsOffscreen) {
    std::optional<platform::Process> xvfb;
    std::string opens;
    for (int number = 960; number < 980 && opens.empty(); ++number) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (Files::exists(socket) || Files::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
        xvfb = platform::Process::launch({"/usr/bin/Xvfb", {":" + std::to_string(number), "-nolisten", "tcp"}});
        // Another one that took the number first makes this one end.
        if (testenv::waitFor([&] { return Files::exists(socket) || !xvfb->isRunning(); }, 30) && xvfb->isRunning())
            opens = ":" + std::to_string(number);
    }
    ASSERT_FALSE(opens.empty()) << "no Xvfb could be started";
    struct Ends {
        platform::Process& server;
        ~Ends() {
            server.kill();
            (void)server.waitUntilExit();
        }
    } ends{*xvfb};
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int number = 980;
    for (; number < 999; ++number) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        std::copy(name.begin(), name.end(), address.sun_path + 1);
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(silent, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(silent, 4) == 0) break;
    }
    ASSERT_LT(number, 999) << "no free display number for the silent display";
    const std::string quiet = ":" + std::to_string(number);
    struct Case {
        std::string display;
        std::string says;  // empty: nothing
    };
    const Case cases[] = {
        {opens, ""},
        {":987", "[Tovrel] Display :987 cannot be opened: running offscreen"},
        {quiet, "[Tovrel] Display " + quiet + " did not answer within 5 s: running offscreen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        (void)Files::removeItemQuietly(home.home() + "/.tovrel/status.json");
        const size_t at = running_.size();
        running_.push_back(launch({"DISPLAY=" + c.display}));
        ASSERT_TRUE(testenv::waitFor([&] { return statusFile().contains("active"); }, 30)) << stderrOf(at);
        // Its one line first; no other line speaks of a display (Qt's own about a runtime folder may follow).
        const std::string err = stderrOf(at);
        const std::string line = c.says.empty() ? "" : c.says + " (drive it with simmac, signals and ~/.tovrel/status.json)\n";
        EXPECT_TRUE(err.starts_with(line)) << err;
        EXPECT_EQ(err.find("isplay", line.size()), std::string::npos) << err;
        EXPECT_EQ(err.find("offscreen", line.size()), std::string::npos) << err;
        ::kill(running_[at].pid(), SIGTERM);
        const auto exit = running_[at].waitFor(20);
        ASSERT_TRUE(exit) << "still running after SIGTERM";
        EXPECT_EQ(*exit, 0) << stderrOf(at);
    }
    ::close(silent);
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

// What the application's own user gets of `pid` in two tries: a ptrace attach, and a write of one
// byte (the one already there) into its memory through /proc/<pid>/mem.
std::string debuggerGets(pid_t pid) {
    std::string out = "attach ";
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) out += "allowed";
    else out += errno == EPERM ? "refused" : "failed errno=" + std::to_string(errno);
    out += ", write ";
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    if (mem < 0) return out + (errno == EACCES || errno == EPERM ? "refused" : "failed errno=" + std::to_string(errno));
    // The first mapping's first byte, written back as it was.
    const std::string maps = Files::read("/proc/" + std::to_string(pid) + "/maps").value_or("");
    const off_t at = static_cast<off_t>(std::stoull(maps.substr(0, maps.find('-')), nullptr, 16));
    char byte = 0;
    const bool written = ::pread(mem, &byte, 1, at) == 1 && ::pwrite(mem, &byte, 1, at) == 1;
    ::close(mem);
    return out + (written ? "allowed" : "failed");
}

// The application refuses its own user a debugger, as the hardened runtime does: that user can
// neither attach to it nor write into its memory, where it can do both to another of its processes.
// Run as root, the case plays that user as `nobody`: root may trace anything.
TEST_F(TovrelEndToEnd, ItsOwnUserCanNeitherTraceItNorWriteIntoIt) {
    const bool root = ::geteuid() == 0;
    if (root) home.openTo(testenv::nobodyUid, testenv::nobodyGid);
    const std::string statusPath = home.home() + "/.tovrel/status.json";
    const auto tries = [&] {
        std::string report;
        struct Case {
            const char* name;
            std::string path;
            std::vector<std::string> args;
            std::vector<std::string> env;
        } cases[] = {
            {"another process", "/bin/sleep", {"60"}, {}},
            {"the application", testenv::binPath("Tovrel"), {}, {"QT_QPA_PLATFORM=offscreen", "TOVREL_TEST=1"}},
        };
        for (const auto& c : cases) {
            auto process = platform::Process::launch({c.path, c.args, platform::Output::Null, platform::Output::Null, c.env});
            const std::string comm = "/proc/" + std::to_string(process.pid()) + "/comm";
            // Running its own code: the application once it has set itself up (its status file).
            const bool started = testenv::waitFor([&] {
                return c.env.empty() ? Files::read(comm).value_or("") == "sleep\n"
                               : Files::read(statusPath).value_or("").find("\"active\"") != std::string::npos;
            }, 30);
            report += std::string(report.empty() ? "" : "; ") + c.name + ": " +
                      (started ? debuggerGets(process.pid()) : "did not start");
            process.kill();
            (void)process.waitUntilExit();
        }
        return report;
    };
    EXPECT_EQ(root ? testenv::asUnprivilegedUser(tries) : tries(),
              "another process: attach allowed, write allowed; the application: attach refused, write refused");
}

// The line "Gid:" (real, effective, saved, file system) and the supplementary groups of a process.
std::string groupsOf(pid_t pid) {
    const auto status = Files::read("/proc/" + std::to_string(pid) + "/status").value_or("");
    const auto line = [&](const std::string& key) {
        const auto at = status.find("\n" + key);
        if (at == std::string::npos) return key + " (none)";
        std::string text = status.substr(at + 1, status.find('\n', at + 1) - at - 1);
        while (text.ends_with(' ')) text.pop_back();
        return text;
    };
    return line("Gid:") + ", " + line("Groups:");
}

// The processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t child = static_cast<pid_t>(std::stol(name));
        const auto parent = platform::ProcStat::field(child, platform::ProcStat::parentField);
        if (parent && *parent == std::to_string(pid)) children.push_back(child);
    }
    return children;
}

// A process of `nobody` that holds an established loopback TCP connection and carries `marker` in
// its command line, as a local server with a client would; killed and reaped with the object.
struct ConnectedProcess {
    explicit ConnectedProcess(const std::string& marker) {
        pid = ::fork();
        if (pid != 0) return;
        // A group of its own, which the object ends whole (the shell and its sleep), and none of the
        // test's output.
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
        if (!testenv::becomeUnprivilegedUser(testenv::GroupHeld::user)) ::_exit(100);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const int listening = ::socket(AF_INET, SOCK_STREAM, 0), client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listening, 1) != 0 ||
            ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::accept(listening, nullptr, nullptr) < 0)
            ::_exit(101);
        // The shell stays (a command follows the sleep), holding the connection under the marker.
        ::execl("/bin/sh", "sh", "-c", "sleep 600; exit 0", marker.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ~ConnectedProcess() {
        ::kill(-pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
    }
    pid_t pid = -1;
};

// Installed, the application holds its group as its effective group only, and nothing its user
// chooses runs in it: a folder of tools (TOVREL_BIN_DIR) or of Qt plug-ins that the user's
// environment names is not looked at, and the programs it starts (its caffeinate, its lsof) hold
// the user's group alone. So no process of the user ever holds the group: none can exec the
// application under its own tracer and keep it, nor give a file of its own to it. Its lsof reads the
// user's processes as the user's other programs do, so a trusted socket source counts as working.
class TovrelInstalledEndToEndAsRoot : public TovrelEndToEnd {
protected:
    void SetUp() override { TOVREL_NEEDS_ROOT("only root can start the application as another user, `nobody`"); }
};

TEST_F(TovrelInstalledEndToEndAsRoot, AnInstalledStartRunsNothingItsUserChoseInItsGroup) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(testenv::binPath("Tovrel"));
    home.openTo(testenv::nobodyUid, testenv::nobodyGid);
    struct stat installed;
    ASSERT_EQ(::stat(testenv::binPath("Tovrel").c_str(), &installed), 0);
    const std::string installedGroup = std::to_string(installed.st_gid);
    // The user's own folder of tools: each one notes that it ran and with which groups, then runs
    // the genuine one.
    const std::string mine = home.dir() + "/mine", ran = mine + "/ran";
    Files::createDirectories(mine, 0755);
    for (const char* tool : {"caffeinate", "ioreg", "pmset", "launchctl", "open"}) {
        const std::string script = "#!/bin/sh\ngrep '^Gid:' /proc/self/status >> " + ran + "\nexec " +
                                   testenv::binPath(tool) + " \"$@\"\n";
        Files::writeAtomically(mine + "/" + tool, script, 0755);
    }
    ASSERT_EQ(::chown(mine.c_str(), testenv::nobodyUid, testenv::nobodyGid), 0);
    // A trusted socket source, and a process of the user's that it matches.
    const std::string marker = "tovrel-linked-" + std::to_string(::getpid());
    {
        auto defaults = platform::UserDefaults::atPath(home.home() + "/Library/Preferences/" +
                                                       platform::UserDefaults::standardDomain + ".json");
        platform::UserDefaults* previous = Settings::setD(defaults.get());
        Settings::setAutoSourceEnabled(true);
        Settings::setSource("Link", true);
        Settings::setD(previous);
        const std::string recipe = home.home() + "/.tovrel/sources/link";
        Files::createDirectories(recipe, 0700);
        Files::writeAtomically(recipe + "/source.json",
                               platform::writeJson({{"name", "Link"}, {"type", "socket"}, {"match", marker}}));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.home()))
            ASSERT_EQ(::lchown(entry.path().c_str(), testenv::nobodyUid, testenv::nobodyGid), 0) << entry.path();
    }
    ConnectedProcess linked(marker);

    const pid_t pid = startApp({"TOVREL_BIN_DIR=" + mine, "QT_PLUGIN_PATH=" + mine,
                                "QT_QPA_PLATFORM_PLUGIN_PATH=" + mine},
                               true);
    const std::string nobody = std::to_string(testenv::nobodyGid);
    EXPECT_EQ(groupsOf(pid), "Gid:\t" + nobody + "\t" + installedGroup + "\t" + installedGroup + "\t" +
                                 installedGroup + ", Groups:\t")
        << "the application: the user's group as its real one, its own as the effective and saved";
    ::kill(pid, SIGUSR1);
    ASSERT_TRUE(testenv::waitFor([&] { return caffeinateFor(simmacStatus(), pid); })) << stderrOf(0);
    std::string report;
    for (const pid_t child : childrenOf(pid)) {
        const std::string proc = "/proc/" + std::to_string(child);
        if (Files::read(proc + "/comm").value_or("") != "caffeinate\n") continue;
        const auto environment = Files::read(proc + "/environ").value_or("");
        report = "caffeinate from " + Files::realPath(proc + "/exe").value_or("?") + ", " + groupsOf(child) +
                 (environment.find("TOVREL_BIN_DIR=") == std::string::npos &&
                          environment.find("QT_PLUGIN_PATH=") == std::string::npos
                      ? ", its environment names no folder of the user's"
                      : ", its environment names the user's folders");
    }
    EXPECT_EQ(report, "caffeinate from " + Files::realPath(home.dir() + "/bin/caffeinate").value_or("") +
                          ", Gid:\t" + nobody + "\t" + nobody + "\t" + nobody + "\t" + nobody +
                          ", Groups:\t, its environment names no folder of the user's");
    EXPECT_TRUE(testenv::waitFor([&] { return statusFile()["anySourceWorking"] == true; }, 60))
        << "its lsof could not read the user's connected process: " << statusFile().dump();
    EXPECT_EQ(Files::read(ran).value_or("none ran"), "none ran") << "the user's own tools ran";
}

// Qt's options and variables that name a folder of plug-ins, given to an installed start by its
// user: Qt is handed none of them, so no code of that folder runs in the application (each plug-in
// there leaves its mark once loaded, whatever it is asked for next), and the application starts as
// it does without them.
TEST_F(TovrelInstalledEndToEndAsRoot, AnInstalledStartRunsNoPlugInItsUserNames) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(testenv::binPath("Tovrel"));
    home.openTo(testenv::nobodyUid, testenv::nobodyGid);
    // Plug-ins in the folder itself, as the platform's plug-in path names them, and in the
    // subfolders of a plug-in path.
    const std::string mine = home.dir() + "/plugins";
    std::vector<std::string> marks;
    for (const auto& [folder, from, to] :
         {std::tuple{mine, USERPLATFORMPLUGIN, "libmine.so"}, {mine, USERTHEMEPLUGIN, "libminetheme.so"},
          {mine + "/platforms", USERPLATFORMPLUGIN, "libmine.so"},
          {mine + "/platformthemes", USERTHEMEPLUGIN, "libminetheme.so"}}) {
        Files::createDirectories(folder, 0755);
        std::filesystem::copy_file(from, folder + "/" + to);
        if (std::find(marks.begin(), marks.end(), folder + "/mark") == marks.end()) marks.push_back(folder + "/mark");
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mine))
        ASSERT_EQ(::chown(entry.path().c_str(), testenv::nobodyUid, testenv::nobodyGid), 0);
    ASSERT_EQ(::chown(mine.c_str(), testenv::nobodyUid, testenv::nobodyGid), 0);
    const struct {
        const char* what;
        std::vector<std::string> env, args;
    } cases[] = {
        {"its platform", {}, {"-platformpluginpath", mine, "-platform", "mine"}},
        {"its platform theme", {}, {"-platformpluginpath", mine, "-platformtheme", "mine"}},
        {"its platform, after other options", {}, {"-style", "fusion", "-platformpluginpath", mine, "-platform", "mine"}},
        {"its theme by the platform's plug-in path", {"QT_QPA_PLATFORM_PLUGIN_PATH=" + mine, "QT_QPA_PLATFORMTHEME=mine"}, {}},
        {"its theme by the plug-in path", {"QT_PLUGIN_PATH=" + mine, "QT_QPA_PLATFORMTHEME=mine"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t index = running_.size();
        ::unlink((home.home() + "/.tovrel/status.json").c_str());
        startApp(c.env, /*asNobody=*/true, c.args);
        for (const auto& mark : marks)
            EXPECT_FALSE(Files::exists(mark)) << "the user's plug-in ran in the process " << Files::read(mark).value_or("");
        if (!c.args.empty()) {
            EXPECT_NE(stderrOf(index).find("[Tovrel] Installed, Tovrel takes no command-line options: ignoring them"),
                      std::string::npos)
                << stderrOf(index);
        }
        ::kill(running_[index].pid(), SIGTERM);
        EXPECT_TRUE(running_[index].waitFor(20));
        for (const auto& mark : marks) ::unlink(mark.c_str());
    }
}

// The cases with the helper daemon: the simulated launchd runs it as root, on its machine's socket.
class TovrelEndToEndAsRoot : public TovrelEndToEnd {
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
        // after it, and says the Helper works once the daemon's answer has come: wait for all three.
        if (!testenv::waitFor([&] {
                const Json now = status();
                return simmacStatus()["sleepDisabled"] == true && now["active"] == true && now["helper"] == true;
            }))
            return "not engaged: " + simmacStatus().dump() + status().dump();
        return drive(app);
    });
}

// SIGINT switches system sleep back on before the process ends, so no waiting is needed after the
// exit.
TEST_F(TovrelEndToEndAsRoot, QuitTurnsSystemSleepBackOn) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(testenv::binPath("Tovrel"));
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
TEST_F(TovrelEndToEndAsRoot, AKillWhileEngagedStillTurnsSystemSleepBackOn) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(testenv::binPath("Tovrel"));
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
TEST_F(TovrelEndToEndAsRoot, AUserWhoseShellSetsLdLibraryPathKeepsTheHelper) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(testenv::binPath("Tovrel"));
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

// Connects to the machine's helper socket until the system refuses one more: the queue of a daemon
// that takes no connection is full then, as any local user can make it. Each connection is kept in
// `kept`, or closed at once when that is null (a closed one stays queued until the daemon has been
// through it). "full", or what went wrong.
std::string fillHelperQueue(std::vector<int>* kept) {
    sockaddr_un addr;
    if (!HelperProtocol::fillAddress(addr, testenv::daemonSocket())) return "no address";
    for (int made = 0; made <= 2 * HelperProtocol::listenBacklog + 64; ++made) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return "socket() failed errno=" + std::to_string(errno);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EAGAIN ? "full" : "connect() failed errno=" + std::to_string(error);
        }
        if (kept) kept->push_back(fd);
        else ::close(fd);
    }
    return "the queue never filled";
}

// The helper daemon approved, registered and running under the simulated launchd. launchd (and the
// daemon with it) goes at the end of each run, after its registration is withdrawn.
class TovrelWithDaemonEndToEndAsRoot : public TovrelEndToEndAsRoot {
protected:
    void SetUp() override {
        TovrelEndToEndAsRoot::SetUp();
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
TEST_F(TovrelWithDaemonEndToEndAsRoot, AStoppedOrFloodedDaemonHoldsUpNoSignal) {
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
    // Each signal answered within the client's bound on a daemon that does not answer, and a little
    // more for a busy machine, with the status file written after the signal, not left from before.
    const double answerBound = HelperProtocol::receiveTimeoutSeconds + 3.0;
    const auto wallNow = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const auto answeredInTime = [&](int signal, const std::function<bool()>& answered) {
        const double sent = wallNow();
        ::kill(pid, signal);
        // Waited for longer than the bound, so that a late answer shows as late, not as missing.
        EXPECT_TRUE(testenv::waitFor(answered, 30)) << statusFile().dump() << stderrOf(0);
        EXPECT_LE(wallNow() - sent, answerBound) << "answered past the bound";
    };
    const auto fileAnswered = [&](int signal, bool active) {
        const double sent = wallNow();
        answeredInTime(signal, [&] { return statusFile()["active"] == active; });
        const Json file = statusFile();
        const double written = file.value("ts", 0.0);
        // "ts" is truncated to the second.
        EXPECT_GE(written, std::floor(sent)) << "a status file from before the signal: " << file.dump();
        EXPECT_LE(written - sent, answerBound) << file.dump();
    };
    const auto signalsAnswered = [&](const char* phase) {
        SCOPED_TRACE(phase);
        fileAnswered(SIGUSR1, true);
        fileAnswered(SIGUSR2, false);
        const size_t before = dumps();
        answeredInTime(SIGPWR, [&] { return dumps() > before; });
    };
    signalsAnswered("stopped");

    // Filled until the system refuses one more: as many descriptors as that takes.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = 2 * (HelperProtocol::listenBacklog + 64);
    limit.rlim_cur = std::max(limit.rlim_cur, wanted);
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_EQ(fillHelperQueue(&stopped.idle), "full");
    signalsAnswered("stopped, its queue full");

    for (int fd : stopped.idle) ::close(fd);
    stopped.idle.clear();
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    // The connections closed meanwhile stay queued until the daemon has been through them: one that
    // waits its turn (in the connect, then for the greeting) is served once it has.
    const int turn = testenv::connectRaw(testenv::daemonSocket());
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

// The application as an ordinary user (`nobody`), started by the test, which keeps root's hand on
// the daemon; the daemon approved, registered and running under the simulated launchd.
class TovrelAsUserEndToEndAsRoot : public TovrelEndToEndAsRoot {
protected:
    void SetUp() override {
        TovrelEndToEndAsRoot::SetUp();
        if (IsSkipped()) return;
        TOVREL_NEEDS_INSTALLED_APPLICATION(testenv::binPath("Tovrel"));
        home.openTo(testenv::nobodyUid, testenv::nobodyGid);
        launchd_.emplace();
        ASSERT_EQ(simmac({"approve-helper"}), 0);
        TovrelHelper::shared().registerHelper();
        ASSERT_TRUE(testenv::SimLaunchd::waitUntilDaemonServes());
    }

    static bool sleepDisabled() { return sim::Machine::read()["power"].value("sleepDisabled", false); }
    static pid_t daemonPid() { return static_cast<pid_t>(sim::Launchd::daemonPid(sim::Machine::read())); }

    // Sends the daemon SIGCONT when the case ends, so that a failing case leaves no daemon stopped.
    struct StoppedDaemon {
        pid_t pid;
        ~StoppedDaemon() { ::kill(pid, SIGCONT); }
    };

    // Sends the application `signal`, whose command the daemon carries out with a run of the sleep
    // tool (`pmset -a disablesleep <value>`) that takes 8 s (every later run takes none), and kills
    // the daemon (SIGKILL) while that run is under way. The run, or -1.
    static pid_t killDaemonDuringASlowRunAfter(pid_t app, int signal, const std::string& value) {
        const pid_t daemon = daemonPid();
        if (daemon <= 0 || simmac({"pmset", "slow", "8"}) != 0 || ::kill(app, signal) != 0) return -1;
        pid_t run = -1;
        // The run takes the switch at its start: the one under way then is the slow one.
        if (!testenv::waitFor([&] {
                return sim::HelperState::pmsetSeconds(sim::Machine::read()) == 0 &&
                       (run = testenv::toolRunOf(daemon)) > 0;
            }, 30))
            return -1;
        const std::string arguments = Files::read("/proc/" + std::to_string(run) + "/cmdline").value_or("");
        if (!arguments.ends_with(std::string("disablesleep\0", 13) + value + '\0')) return -1;
        return ::kill(daemon, SIGKILL) == 0 ? run : -1;
    }
    // Waits until launchd's next daemon after `killed` serves: its start has switched sleep on.
    static bool nextDaemonServes(pid_t killed) {
        return testenv::waitFor([&] { return daemonPid() > 0 && daemonPid() != killed; }, 30) &&
               testenv::SimLaunchd::waitUntilDaemonServes(30);
    }

    // Started as `nobody` and engaged through SIGUSR1, system sleep switched off by the daemon.
    pid_t startEngaged() {
        const pid_t pid = startApp({}, /*asNobody=*/true);
        ::kill(pid, SIGUSR1);
        EXPECT_TRUE(testenv::waitFor([&] { return sleepDisabled() && statusFile()["active"] == true; }, 30))
            << statusFile().dump() << stderrOf(0);
        return pid;
    }

    std::optional<testenv::SimLaunchd> launchd_;
};

// Whether the application's status menu shows a row of that title: choosing it answers only then
// (its action runs).
bool menuShows(const char* title) { return simmac({"click-menu", title}) == 0; }

// Off while the daemon cannot take the "disable" (its queue filled by another local user while it
// was stopped): system sleep stays off for now, and the menu says so; once the flood is over, the
// application, which kept trying, has it back on within 10 s.
TEST_F(TovrelAsUserEndToEndAsRoot, AnOffThatDidNotTakeIsTriedUntilSleepIsBackOn) {
    const pid_t pid = startEngaged();
    const pid_t daemon = daemonPid();
    ASSERT_GT(daemon, 0);
    const StoppedDaemon stopped{daemon};
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    ASSERT_EQ(testenv::asUnprivilegedUser([] { return fillHelperQueue(nullptr); }), "full");

    ::kill(pid, SIGUSR2);
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["active"] == false; }, 30)) << stderrOf(0);
    EXPECT_TRUE(sleepDisabled()) << "the disable cannot have reached the daemon";
    // The row is there to be chosen only while it shows; choosing it tries again at once.
    EXPECT_TRUE(testenv::waitFor([] { return menuShows(MenuController::stillDisabledTitle); }, 20))
        << stderrOf(0);
    EXPECT_TRUE(sleepDisabled());

    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    const auto floodOver = std::chrono::steady_clock::now();
    EXPECT_TRUE(testenv::waitFor([] { return !sleepDisabled(); }, 30)) << stderrOf(0);
    EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - floodOver).count(), 10.0);
    // The daemon switches sleep on before it answers: the row goes once the answer is read.
    EXPECT_TRUE(testenv::waitFor([] { return !menuShows(MenuController::stillDisabledTitle); }, 20))
        << "the row is gone";

    ::kill(pid, SIGTERM);
    EXPECT_TRUE(running_[0].waitFor(20));
}

// How long the application took to write a whole state dump to its standard error (`errFile`) after
// its signal: how long its main thread's loop could not run.
double stateDumpDelay(pid_t pid, const std::string& errFile) {
    const int fd = ::open(errFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 30;
    off_t at = ::lseek(fd, 0, SEEK_END);
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, SIGPWR);
    std::string tail;
    double delay = 30;
    while (std::chrono::steady_clock::now() - sent < std::chrono::seconds(30)) {
        char buffer[4096];
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n > 0) {
            tail.append(buffer, static_cast<size_t>(n));
            at += n;
            if (tail.find("\n====================\n") != std::string::npos) {
                delay = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
                break;
            }
            continue;
        }
        ::usleep(500);
    }
    ::close(fd);
    return delay;
}

// Off while the daemon is stopped (SIGSTOP): nothing the application does waits on it, so for a
// minute of menu opens and signals its loop never stalls for a daemon's bound (on an idle machine,
// never past 100 ms); the menu says within 10 s that sleep is still disabled, and once the daemon
// runs again sleep is back on within 5 s and the row is gone.
TEST_F(TovrelAsUserEndToEndAsRoot, AStoppedDaemonStallsNothingAndAnOffShowsWhatItLeft) {
    const pid_t pid = startEngaged();
    const pid_t daemon = daemonPid();
    ASSERT_GT(daemon, 0);
    const StoppedDaemon stopped{daemon};
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    const auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };

    const auto off = std::chrono::steady_clock::now();
    ASSERT_TRUE(menuShows("Off")) << stderrOf(0);
    std::optional<double> rowAfter;
    double longestStall = 0;
    int rounds = 0;
    int over100ms = 0;
    for (; since(off) < 60; ++rounds) {
        const double stall = stateDumpDelay(pid, errFiles_[0]);
        over100ms += stall > 0.1;
        longestStall = std::max(longestStall, stall);
        // A menu opened and chosen from, and a disengage signal, none of which may wait either.
        if (!rowAfter && menuShows(MenuController::stillDisabledTitle)) rowAfter = since(off);
        EXPECT_TRUE(menuShows("Off"));
        ::kill(pid, SIGUSR2);
    }
    std::cout << "[ MEASURED ] " << rounds << " rounds of a state dump and menu opens over 60 s: longest stall "
              << static_cast<int>(longestStall * 1000) << " ms, " << over100ms << " over 100 ms; the row after "
              << rowAfter.value_or(-1) << " s\n";
    // A call that waits on the stopped daemon stalls for its whole bound, so the fault shows as a
    // stall of that bound; shorter ones are the machine's (a loaded machine shows them with the
    // daemon running too, above a second at a load of 35 on 15 cores).
    EXPECT_LT(longestStall, HelperProtocol::receiveTimeoutSeconds / 2.0) << stderrOf(0);
    ASSERT_TRUE(rowAfter) << "the menu never said sleep is still disabled\n" << stderrOf(0);
    EXPECT_LE(*rowAfter, 10.0);
    EXPECT_TRUE(sleepDisabled()) << "the disable cannot have reached the daemon";

    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    const auto resumed = std::chrono::steady_clock::now();
    EXPECT_TRUE(testenv::waitFor([] { return !sleepDisabled(); }, 30)) << stderrOf(0);
    const double backOn = since(resumed);
    EXPECT_LE(backOn, 5.0);
    EXPECT_TRUE(testenv::waitFor([] { return !menuShows(MenuController::stillDisabledTitle); }, 10)) << "the row is gone";
    std::cout << "[ MEASURED ] sleep back on " << static_cast<int>(backOn * 1000) << " ms after SIGCONT\n";

    ::kill(pid, SIGTERM);
    EXPECT_TRUE(running_[0].waitFor(20));
}

// Processes of `nobody` that connect to the helper's socket and close at once, as fast as they can,
// until the object goes: any local user can so keep the daemon's queue full. `refused()` counts the
// connects the queue had no room for.
class ConnectFlood {
public:
    explicit ConnectFlood(int processes) {
        refused_ = static_cast<std::atomic<long>*>(
            ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        new (refused_) std::atomic<long>(0);
        sockaddr_un addr;
        const bool addressed = HelperProtocol::fillAddress(addr, testenv::daemonSocket());
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(testenv::nobodyGid) != 0 ||
                    ::setuid(testenv::nobodyUid) != 0)
                    ::_exit(100);
                if (!addressed) ::_exit(1);
                for (;;) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EAGAIN)
                        refused_->fetch_add(1, std::memory_order_relaxed);
                    ::close(fd);
                }
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~ConnectFlood() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
        ::munmap(refused_, sizeof(std::atomic<long>));
    }
    ConnectFlood(const ConnectFlood&) = delete;
    ConnectFlood& operator=(const ConnectFlood&) = delete;

    long refused() const { return refused_->load(); }

private:
    std::vector<pid_t> pids_;
    std::atomic<long>* refused_;
};

// During a flood of connect-and-close loops that keeps the daemon's queue full, the application
// keeps trying for room within each command's bound. Each toggle meets a full queue for sure: the
// daemon is stopped (SIGSTOP) until the flood has found the queue without room and the application
// has taken the toggle (its status file says so), and then runs again against the flood. A client
// that gave up at a full queue would send its command again only at the hold's first retry, so
// every toggle takes effect on the system's flag sooner than that after its signal.
TEST_F(TovrelAsUserEndToEndAsRoot, EveryToggleDuringAFloodTakesEffectWithinTwoSeconds) {
    const pid_t pid = startApp({}, /*asNobody=*/true);
    const pid_t daemon = daemonPid();
    ASSERT_GT(daemon, 0);
    const StoppedDaemon stopped{daemon};
    ConnectFlood flood(4);
    const auto stoppedNow = [&] { return platform::ProcStat::field(daemon, platform::ProcStat::stateField) == "T"; };
    std::vector<double> delays;
    for (int toggle = 0; toggle < 10; ++toggle) {
        SCOPED_TRACE("toggle " + std::to_string(toggle));
        const bool on = toggle % 2 == 0;
        ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
        ASSERT_TRUE(testenv::waitFor(stoppedNow, 30));
        const long refusedBefore = flood.refused();
        ASSERT_TRUE(testenv::waitFor([&] { return flood.refused() > refusedBefore; }, 30)) << "the queue never filled";
        const auto sent = std::chrono::steady_clock::now();
        ::kill(pid, on ? SIGUSR1 : SIGUSR2);
        ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["active"] == on; }, 30)) << stderrOf(0);
        ASSERT_EQ(::kill(daemon, SIGCONT), 0);
        EXPECT_TRUE(testenv::waitFor([&] { return sleepDisabled() == on; }, 30)) << stderrOf(0);
        delays.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    }
    const long refused = flood.refused();
    std::cout << "[ MEASURED ] toggle delays (s):";
    for (const double d : delays) std::cout << " " << std::round(d * 1000) / 1000;
    std::cout << "; connects the full queue refused: " << refused << "\n";
    for (size_t i = 0; i < delays.size(); ++i) EXPECT_LT(delays[i], HelperHold::firstRetrySecs) << "toggle " << i;

    ::kill(pid, SIGTERM);
    EXPECT_TRUE(running_[0].waitFor(20));
}

// The daemon killed under an application engaged with the lid shut on battery: launchd starts it
// again, and that start switches sleep back on, as every start does; the application, which saw its
// daemon end, has it off again within 5 s of that.
TEST_F(TovrelAsUserEndToEndAsRoot, ARestartedDaemonIsReArmedWithinFiveSeconds) {
    const pid_t pid = startEngaged();
    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    ASSERT_EQ(simmac({"power", "battery"}), 0);
    const pid_t daemon = daemonPid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    // Read in this process, not through simmac, so that the short moment sleep is on is not missed.
    ASSERT_TRUE(testenv::waitFor([] { return !sleepDisabled(); }, 30)) << "the new daemon switched sleep on";
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(testenv::waitFor([] { return sleepDisabled(); }, 30)) << stderrOf(0);
    EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count(), 5.0);
    EXPECT_NE(daemonPid(), daemon);
    EXPECT_EQ(simmacStatus()["wouldSleep"], false);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(running_[0].waitFor(20));
    EXPECT_FALSE(sleepDisabled()) << "the quit switched it back on";
}

// On, the lid shut on battery, and the daemon killed while its "enable" runs; then the quit. The
// run ends with its daemon, so it cannot switch sleep off after the next daemon's start switched it
// on: once the run is gone, sleep is on, and nothing is left that could switch it off.
TEST_F(TovrelAsUserEndToEndAsRoot, ARunOfAKilledDaemonCannotSwitchSleepOffAfterTheQuit) {
    const pid_t pid = startApp({}, /*asNobody=*/true);
    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    ASSERT_EQ(simmac({"power", "battery"}), 0);
    const pid_t daemon = daemonPid();
    const pid_t run = killDaemonDuringASlowRunAfter(pid, SIGUSR1, "1");
    ASSERT_GT(run, 0) << stderrOf(0);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(running_[0].waitFor(20));
    ASSERT_TRUE(nextDaemonServes(daemon));
    ASSERT_TRUE(testenv::waitForProcessEnd(run, 30)) << "the run of the killed daemon";
    EXPECT_FALSE(sleepDisabled());
    EXPECT_EQ(simmacStatus()["wouldSleep"], true);
}

// Engaged with the lid shut on battery, Off, and the daemon killed while its "disable" runs; On
// again once the next daemon serves. Whenever the status file (and with it every window) says sleep
// is held through the Helper, it is: also once the killed daemon's run is gone.
TEST_F(TovrelAsUserEndToEndAsRoot, ARunOfAKilledDaemonCannotUndoTheNextDaemonsHold) {
    const pid_t pid = startEngaged();
    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    ASSERT_EQ(simmac({"power", "battery"}), 0);
    const pid_t daemon = daemonPid();
    const pid_t run = killDaemonDuringASlowRunAfter(pid, SIGUSR2, "0");
    ASSERT_GT(run, 0) << stderrOf(0);
    ASSERT_TRUE(nextDaemonServes(daemon));
    ::kill(pid, SIGUSR1);
    const auto saysHeld = [&] {
        const Json file = statusFile();
        return file["active"] == true && file["helper"] == true;
    };
    ASSERT_TRUE(testenv::waitFor(saysHeld, 30)) << statusFile().dump() << stderrOf(0);
    EXPECT_TRUE(sleepDisabled());
    ASSERT_TRUE(testenv::waitForProcessEnd(run, 30)) << "the run of the killed daemon";
    EXPECT_TRUE(saysHeld()) << statusFile().dump();
    EXPECT_TRUE(sleepDisabled()) << "the killed daemon's disable came after the next daemon's enable";
    EXPECT_EQ(simmacStatus()["wouldSleep"], false);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(running_[0].waitFor(20));
}

// The screen runs: the helper daemon running, as they need it to keep a shut Mac on battery awake.
class TovrelScreenEndToEndAsRoot : public TovrelWithDaemonEndToEndAsRoot {};

// Engaged with "Keep screen on" and the helper approved: the virtual display mirrors the panel while
// the lid is open, stays as the one screen when the lid shuts on battery, mirrors again when it opens,
// and goes with the engagement, the panel's brightness untouched.
TEST_F(TovrelScreenEndToEndAsRoot, VirtualDisplayFollowsTheLid) {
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
TEST_F(TovrelScreenEndToEndAsRoot, BacklightFallbackSurvivesAKill) {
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
