// The daemon's serving code on a temporary socket: what each request does and gets back, start-up,
// set-up failures, connections served side by side, floods, a sleep tool that hangs, the back-off of
// a daemon out of descriptors, the peer check with clients running as `nobody`, and who holds system
// sleep off.

#include "engine/HelperProtocol.h"
#include "helperd/HelperServer.h"
#include "helperd/PeerCheck.h"
#include "helperd/PeerProcess.h"
#include "platform/ProcessCodePolicy.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ProcStat.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "tests/common/SimLaunchd.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/HelperTestSupport.h"
#include "tests/helper/support/Receive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// This test binary poses as the application, so that its forked children carry its identity.
TOVREL_CODE_IDENTITY("app.gettovrel", TOVREL_TEAM_ID);

namespace {

using namespace helpertest;

const std::string kSleepOff = "-a disablesleep 1";
const std::string kSleepOn = "-a disablesleep 0";

helperd::PeerVerifier verifierWithTeam(std::string team) {
    return [team](const helperd::Peer& peer) { return helperd::peerAllowed(peer, team); };
}

// The state letter of the process ('R', 'S', 'T' for stopped, ...), or 0.
char processState(pid_t pid) {
    const auto state = platform::ProcStat::field(pid, platform::ProcStat::stateField);
    return state && state->size() == 1 ? state->front() : 0;
}

// A connection to `path` that the daemon has greeted (its reads bounded at 15 s), or -1.
int greetedConnection(const std::string& path) {
    const int fd = connectRaw(path);
    if (fd < 0) return -1;
    timeval bound{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char greeting = 0;
    if (helpertest::receive(fd, &greeting, 1) == 1 && greeting == HelperProtocol::greeting) return fd;
    ::close(fd);
    return -1;
}

// What a request does and gets back, whoever runs the suite: the daemon serves this test's own
// client (the peer check has cases of its own) and records the pmset runs it would make.
class HelperDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The unprivileged client must be able to reach the socket inside the test's folder.
        ::chmod(home.dir().c_str(), 0755);
    }

    static helperd::PeerVerifier thisUserOrTeam() {
        return [](const helperd::Peer& peer) {
            return peer.uid == ::geteuid() || helperd::peerAllowed(peer, TOVREL_TEAM_ID);
        };
    }
    void start(helperd::PeerVerifier verifier = thisUserOrTeam(), SocketPidfds socketPidfds = SocketPidfds::handedOver,
               helperd::Pause pause = helperd::sleepFor) {
        daemon = std::make_unique<ServedDaemon>(socket, std::move(verifier), recordingPmset(log, runTool),
                                                socketPidfds, std::move(pause));
        ASSERT_TRUE(daemon->waitUntilServing());
    }
    std::vector<std::string> runs() const { return readLines(log); }

    testenv::TempHome home;
    const std::string socket = home.dir() + "/helper.sock";
    const std::string log = home.dir() + "/pmset.log";
    std::unique_ptr<ServedDaemon> daemon;
    bool runTool = false;
};

// The cases that see the real tool change the system's setting, or cross the peer check as `nobody`.
class HelperDaemonAsRoot : public HelperDaemonTest {
protected:
    void SetUp() override {
        TOVREL_NEEDS_ROOT("the stand-in pmset changes the setting for root only, and only root can become nobody");
        HelperDaemonTest::SetUp();
        runTool = true;
    }
};

TEST_F(HelperDaemonTest, AnswersEveryRequestItReadAndActsOnlyOnTheExactCommands) {
    struct Case {
        const char* name;
        std::string request;
        bool replied;
        std::vector<std::string> runs;
        Writes writes = Writes::afterGreeting;
    };
    const Case cases[] = {
        {"enable with line feed", "enable\n", true, {kSleepOff}},
        {"enable without line feed", "enable", true, {kSleepOff}},
        {"blanks, carriage return and line feed around", "  enable \r\n", true, {kSleepOff}},
        {"trailing tab", "enable\t", true, {kSleepOff}},
        {"disable", "disable\n", true, {kSleepOn}},
        {"other case", "Enable\n", true, {}},
        {"capitals", "ENABLE", true, {}},
        {"bare line feed", "\n", true, {}},
        {"both commands in one read", "enable\ndisable\n", true, {}},
        {"not UTF-8", "\xff\xfe" "enable", true, {}},
        {"an overlong encoding of a space", "\xc0\xa0" "enable", true, {}},
        {"Unicode white space and line separator around", "\u00a0enable\u2028", true, {kSleepOff}},
        {"longer than 63 bytes: the rest is never read", "enable" + std::string(57, ' ') + "XYZ", true, {kSleepOff}},
        {"connects and closes without writing", "", false, {}, Writes::nothing},
        // Written before anyone looked at the writer: neither greeted nor read.
        {"written before the greeting", "enable\n", false, {}, Writes::beforeGreeting},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = runs().size();
        // The daemon is held still while early bytes go out, so that they are surely there when it
        // looks at the connection.
        const bool early = c.writes == Writes::beforeGreeting;
        if (early) ::kill(daemon->pid(), SIGSTOP);
        const int fd = connectRaw(socket);
        if (early) {
            ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
            ::kill(daemon->pid(), SIGCONT);
        }
        ASSERT_GE(fd, 0);
        const Exchange e = exchangeOn(fd, early ? "" : c.request, early ? Writes::afterGreeting : c.writes);
        ::close(fd);
        ASSERT_TRUE(e.connected);
        EXPECT_EQ(e.greeted, c.writes != Writes::beforeGreeting);
        EXPECT_EQ(e.replied, c.replied);
        EXPECT_EQ(e.reply, c.replied ? "ok\n" : "");
        const auto all = runs();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.runs);
    }
}

TEST_F(HelperDaemonAsRoot, CarriesOutEachCommandAnewThroughTheRealTool) {
    start();
    EXPECT_EQ(sendRequest(socket, "enable\n").reply, "ok\n");
    EXPECT_TRUE(sleepDisabled());
    EXPECT_EQ(sendRequest(socket, "enable\n").reply, "ok\n");
    EXPECT_EQ(runs(), (std::vector<std::string>{kSleepOn, kSleepOff, kSleepOff}));
    EXPECT_EQ(sendRequest(socket, "disable\n").reply, "ok\n");
    EXPECT_FALSE(sleepDisabled());
}

TEST_F(HelperDaemonAsRoot, StartSwitchesSleepBackOnAndReplacesAStaleSocketFile) {
    setSleepDisabled(true);
    platform::Files::writeAtomically(socket, "left by an earlier run");
    start();
    // The probe that saw the daemon serving was its first connection: sleep was on before it.
    EXPECT_FALSE(sleepDisabled());
    EXPECT_EQ(runs(), std::vector<std::string>{kSleepOn});
    struct stat st;
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// The system's sleep setting is root's to change: the stand-in tool refuses anyone else, as the real
// one does, so only the daemon can switch sleep off for the application.
TEST_F(HelperDaemonAsRoot, TheSleepToolChangesTheSettingForRootOnly) {
    home.openTo(testenv::nobodyUid, testenv::nobodyGid);
    const auto pmset = [](const char* value) {
        return platform::runToCompletion({.path = testenv::binPath("pmset"),
                                          .args = {"-a", "disablesleep", value},
                                          .err = platform::Output::Pipe});
    };
    const std::string asNobody = testenv::asUnprivilegedUser([&] {
        const auto r = pmset("1");
        return std::to_string(r.status) + " " + r.err;
    });
    EXPECT_EQ(asNobody, "1 pmset: changing disablesleep requires root privileges\n");
    EXPECT_FALSE(sleepDisabled());
    EXPECT_EQ(pmset("1").status, 0);
    EXPECT_TRUE(sleepDisabled());
}

TEST_F(HelperDaemonAsRoot, SetUpFailureExitsWithStatusOneAfterSleepWasSwitchedOn) {
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {home.dir() + "/missing-folder/helper.sock", "No such file or directory"},  // bind fails
        {home.dir() + "/" + std::string(120, 'x'), "File name too long"},          // does not fit the address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        setSleepDisabled(true);
        std::fflush(stderr);
        testing::internal::CaptureStderr();
        ServedDaemon failing(c.path, verifierWithTeam(TOVREL_TEAM_ID), recordingPmset(log, runTool));
        EXPECT_EQ(failing.waitForExit(), std::optional<int>(1));
        std::fflush(stderr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[app.gettovrel.helper] cannot listen on " + c.path + ": bind() failed: " + c.reason + "\n");
        EXPECT_FALSE(sleepDisabled());
        EXPECT_FALSE(platform::Files::exists(c.path));
    }
}

// Served side by side: silent peers ahead, each greeted and waiting out its own time to write, delay
// no other client. One after the other, eight of them would hold a waiting client past its bound.
TEST_F(HelperDaemonTest, SilentPeersAheadDelayNoOtherClientsAnswer) {
    start();
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(connectRaw(socket));
        ASSERT_GE(silent.back(), 0);
        timeval bound{15, 0};
        ::setsockopt(silent.back(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char greeting = 0;
        ASSERT_EQ(helpertest::receive(silent.back(), &greeting, 1), 1) << "greeted";
    }
    for (const char* request : {"enable\n", "disable\n"}) {
        SCOPED_TRACE(request);
        const Exchange next = sendRequest(socket, request, Writes::afterGreeting, HelperProtocol::receiveTimeoutSeconds);
        EXPECT_EQ(next.reply, "ok\n") << "the waiting client timed out";
    }
    for (int fd : silent) {
        char bytes[2];
        EXPECT_EQ(helpertest::receive(fd, bytes, sizeof bytes), 0) << "closed without a reply once its time was up";
        ::close(fd);
    }
    EXPECT_EQ(runs(), (std::vector<std::string>{kSleepOn, kSleepOff, kSleepOn}));
}

// Connect-and-close as fast as several processes can, enough to fill the queue many times over: the
// daemon closes such connections as it accepts them, so the queue drains and the next client is
// answered within its bound once the flood ends.
TEST_F(HelperDaemonTest, AFloodOfClosedConnectionsLeavesTheNextClientItsAnswer) {
    start();
    constexpr int floods = 4;
    constexpr int perFlood = 10000;
    std::vector<pid_t> flooding;
    for (int i = 0; i < floods; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sockaddr_un addr;
            if (!HelperProtocol::fillAddress(addr, socket)) ::_exit(1);
            for (int n = 0; n < perFlood; ++n) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);  // EAGAIN once full
                ::close(fd);
            }
            ::_exit(0);
        }
        flooding.push_back(pid);
    }
    for (const pid_t pid : flooding) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Exchange next = sendRequest(socket, "enable\n", Writes::afterGreeting, HelperProtocol::receiveTimeoutSeconds);
    EXPECT_EQ(next.reply, "ok\n") << "the client after the flood timed out";
    EXPECT_EQ(runs(), (std::vector<std::string>{kSleepOn, kSleepOff}));
}

// Stopped and continued while it waits for a request (kill -STOP, a frozen session), the daemon
// still reads the request that came meanwhile: the interrupted read is not taken for a silent peer.
TEST_F(HelperDaemonTest, ADaemonStoppedWhileItReadsStillServesTheRequest) {
    start();
    const int fd = connectRaw(socket);
    ASSERT_GE(fd, 0);
    timeval bound{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char greeting = 0;
    ASSERT_EQ(::recv(fd, &greeting, 1, 0), 1);
    ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    EXPECT_TRUE(testenv::waitFor([&] { return processState(daemon->pid()) == 'T'; })) << "stopped";
    ASSERT_EQ(::send(fd, "enable\n", 7, MSG_NOSIGNAL), 7);
    ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
    std::string reply;
    char bytes[16];
    for (ssize_t n; (n = ::recv(fd, bytes, sizeof bytes, 0)) > 0;) reply.append(bytes, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(reply, "ok\n");
    EXPECT_EQ(runs(), (std::vector<std::string>{kSleepOn, kSleepOff}));
}

// A tool run killed at its bound whose end comes late (held here by a tracer that does not look,
// as a tool stuck in the kernel holds it) wedges nothing: the daemon goes on greeting, and only once
// the killed run is reaped does the run tried again start.
TEST_F(HelperDaemonTest, AKilledToolRunWhoseEndComesLateWedgesNothing) {
    // Each "enable" starts a tool that hangs until it is killed, and writes its process id.
    const std::string pids = home.dir() + "/tool.pids";
    const helperd::CommandRunner hangingTool = [this, pids](const std::vector<std::string>& args) {
        recordingPmset(log, false)(args);
        if (args.back() != "1") return pid_t{-1};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the daemon, whatever the test did
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        platform::Files::writeAtomically(pids, std::to_string(pid) + "\n");
        return pid;
    };
    // Long enough for the tracer to take hold of the tool before the kill, also on a busy machine.
    constexpr double bound = 3;
    daemon = std::make_unique<ServedDaemon>(socket, thisUserOrTeam(), hangingTool, SocketPidfds::handedOver,
                                            helperd::sleepFor, bound);
    ASSERT_TRUE(daemon->waitUntilServing());
    const int enabling = greetedConnection(socket);
    ASSERT_GE(enabling, 0);
    ASSERT_EQ(::send(enabling, "enable\n", 7, MSG_NOSIGNAL), 7);
    ASSERT_TRUE(testenv::waitFor([&] { return platform::Files::exists(pids); }));
    const pid_t tool = static_cast<pid_t>(std::stol(*platform::Files::read(pids)));
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, tool, nullptr, nullptr), 0) << std::strerror(errno);
    char reply = 0;
    EXPECT_EQ(helpertest::receive(enabling, &reply, 1), 0) << "the killed run is answered as failed";
    ::close(enabling);
    ASSERT_TRUE(testenv::waitFor([&] { return processState(tool) == 'Z'; })) << "killed at its bound";

    const Exchange meanwhile = sendRequest(socket, "", Writes::nothing, HelperProtocol::receiveTimeoutSeconds);
    EXPECT_TRUE(meanwhile.greeted) << "a client greeted while the killed run is not reaped";
    EXPECT_EQ(runs(), (std::vector<std::string>{kSleepOn, kSleepOff})) << "nothing more ran meanwhile";

    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, __WALL), tool);  // the tracer looks: the daemon may reap it now
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(testenv::waitFor([&] { return runs().size() == 3; })) << "the run tried again once it was reaped";
    EXPECT_EQ(runs().back(), kSleepOff);
}

// The queue is as deep as the system allows, so that idle connections any local user can open only
// delay the daemon: while it is stopped, connections are queued up to the system's limit.
TEST_F(HelperDaemonTest, QueuesAsManyConnectionsAsTheSystemAllows) {
    const auto limitText = platform::Files::read("/proc/sys/net/core/somaxconn");
    ASSERT_TRUE(limitText);
    const size_t deepest = std::min<size_t>(std::stoul(*limitText), HelperProtocol::listenBacklog);
    EXPECT_EQ(HelperProtocol::listenBacklog, SOMAXCONN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = deepest + 256;
    if (limit.rlim_max < wanted && ::geteuid() != 0)
        GTEST_SKIP() << "this user may open at most " << limit.rlim_max << " descriptors; the queue takes " << wanted;
    const rlimit before = limit;
    limit.rlim_cur = std::max(limit.rlim_cur, wanted);
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    start();
    // Idle once a whole exchange is over: nothing of its own is left queued.
    ASSERT_EQ(sendRequest(socket, "probe\n").reply, "ok\n");
    ::kill(daemon->pid(), SIGSTOP);
    std::vector<int> queued;
    sockaddr_un addr;
    ASSERT_TRUE(HelperProtocol::fillAddress(addr, socket));
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
        if (queued.size() > deepest + 1) break;
    }
    // The kernel counts a queue full only once it holds one more than its depth.
    EXPECT_EQ(queued.size(), deepest + 1);
    for (int fd : queued) ::close(fd);
    ::kill(daemon->pid(), SIGCONT);
    daemon.reset();
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// Whether the process `pid` is asleep in poll(2).
bool waitsInPoll(pid_t pid) {
    const auto call = platform::Files::read("/proc/" + std::to_string(pid) + "/syscall");
    return processState(pid) == 'S' && call && call->rfind(std::to_string(SYS_poll) + " ", 0) == 0;
}

// The lowest descriptor number the process `pid` has free: the one its next open or accept takes.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoi(entry.path().filename().string()));
    int fd = 0;
    while (open.contains(fd)) ++fd;
    return fd;
}

// Out of descriptors, a wait or an accept fails again at once: the daemon pauses between tries
// rather than spinning, says so once, and serves again as soon as it can.
TEST_F(HelperDaemonTest, BacksOffWhileItHasNoDescriptorsAndSaysSoOnce) {
    struct Case {
        const char* name;
        bool pollFails;  // the wait itself fails: it may watch fewer descriptors than it waits on
        std::string line;
    };
    const Case cases[] = {
        {"accept4() finds no descriptor", false,
         "[app.gettovrel.helper] accept4() failed errno=24: trying again every 100 ms\n"},
        {"poll() is refused", true, "[app.gettovrel.helper] poll() failed errno=22: trying again every 100 ms\n"},
    };
    const std::string pauseLog = home.dir() + "/pauses.log";
    const auto pauses = [&] { return readLines(pauseLog).size(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened beforehand: the daemon has no descriptor to spare for it when it pauses.
        const int pauseFd = ::open(pauseLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(pauseFd, 0);
        std::fflush(stderr);
        testing::internal::CaptureStderr();
        start(thisUserOrTeam(), SocketPidfds::handedOver, [pauseFd](double seconds) {
            const std::string line = std::to_string(seconds) + "\n";
            ssize_t ignored = ::write(pauseFd, line.data(), line.size());
            (void)ignored;
            helperd::sleepFor(seconds);
        });
        ::close(pauseFd);
        rlimit normal{};
        ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &normal), 0);
        int waiting = -1, inFlight = -1;
        if (c.pollFails) {
            // Lowered while a greeted connection waits to be read, once the daemon waits again, so
            // that the wait after that is the first call to fail.
            const int served = connectRaw(socket);
            char greeting;
            ASSERT_EQ(::recv(served, &greeting, 1, 0), 1);
            ASSERT_TRUE(testenv::waitFor([&] { return waitsInPoll(daemon->pid()); })) << "the daemon never waited";
            const rlimit none{0, normal.rlim_max};
            ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
            ASSERT_EQ(::send(served, "probe\n", 6, MSG_NOSIGNAL), 6);
            inFlight = served;  // answered once the daemon can wait again
        } else {
            // The daemon idle after a whole exchange: every number below its next is taken.
            ASSERT_EQ(sendRequest(socket, "probe\n").reply, "ok\n");
            const rlimit full{static_cast<rlim_t>(lowestFreeDescriptor(daemon->pid())), normal.rlim_max};
            ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &full, nullptr), 0);
            waiting = connectRaw(socket);
        }
        EXPECT_TRUE(testenv::waitFor([&] { return pauses() >= 3; })) << "no pause between the failed tries";
        for (const auto& p : readLines(pauseLog)) EXPECT_EQ(std::stod(p), helperd::backOffSeconds);
        ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
        if (inFlight >= 0) {
            timeval bound{15, 0};
            ::setsockopt(inFlight, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            char reply[8] = {};
            EXPECT_EQ(::recv(inFlight, reply, sizeof reply, MSG_WAITALL), 3);
            EXPECT_STREQ(reply, "ok\n");
            ::close(inFlight);
        }
        const Exchange after = waiting >= 0 ? exchangeOn(waiting, "probe\n") : sendRequest(socket, "probe\n");
        EXPECT_EQ(after.reply, "ok\n") << "served again";
        if (waiting >= 0) ::close(waiting);
        daemon.reset();
        std::fflush(stderr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST_F(HelperDaemonAsRoot, PeerCheckServesRootAndTheApplicationOfItsOwnTeamOnly) {
    TOVREL_NEEDS_INSTALLED_APPLICATION("/proc/self/exe");
    struct Case {
        const char* name;
        std::string daemonTeam;
        bool asNobody;
        SocketPidfds socketPidfds;
        bool served;
    };
    const Case cases[] = {
        {"the application of the daemon's team", TOVREL_TEAM_ID, true, SocketPidfds::handedOver, true},
        {"the application of another team", "OTHERTEAM9", true, SocketPidfds::handedOver, false},
        {"a daemon without a team", "", true, SocketPidfds::handedOver, false},
        {"root, even for a daemon without a team", "", false, SocketPidfds::handedOver, true},
        {"the application, on a kernel without socket pidfds", TOVREL_TEAM_ID, true, SocketPidfds::unknown, true},
        {"another team, on a kernel without socket pidfds", "OTHERTEAM9", true, SocketPidfds::unknown, false},
        // The kernel knows the option and still gives no pidfd: a pidfd opened from the pid now
        // could be a newer process's, one given the reused id.
        {"the application, when the socket gives no pidfd for it", TOVREL_TEAM_ID, true, SocketPidfds::peerReaped,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSleepDisabled(false);
        start(verifierWithTeam(c.daemonTeam), c.socketPidfds);
        const size_t before = runs().size();
        const auto client = [&] {
            const Exchange e = sendRequest(socket, "enable\n");
            if (!e.connected) return 2;
            return e.replied ? (e.reply == "ok\n" ? 0 : 3) : 1;
        };
        // The application stays running while it is looked at: the daemon holds sleep off only for
        // as long as the application that asked for it lives.
        std::optional<LiveApplication> app;
        if (c.asNobody) app.emplace([&] { return std::to_string(client()); });
        const int outcome = c.asNobody ? std::stoi(app->answer()) : client();
        EXPECT_EQ(outcome, c.served ? 0 : 1) << "0 served, 1 closed without reply, 2 no connection";
        EXPECT_EQ(sleepDisabled(), c.served);
        EXPECT_EQ(runs().size() - before, c.served ? 1u : 0u);
        daemon.reset();
    }
}

// Who may switch sleep off: root, and the application as it was built, writing for itself. The
// daemon judges the code that writes: not a process started with the loader's injection variables,
// nor one being traced or that its own user could trace (dumpable), at the greeting or by the time
// it writes, nor one running code that no protected file holds, nor bytes written before the daemon
// looked (by whatever the process ran before it exec'd the application), nor a forked child writing
// on its parent's connection.
TEST_F(HelperDaemonAsRoot, ServesOnlyTheApplicationAsBuiltWritingForItself) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(standInExecutable());
    enum class Traced { no, fromTheStart, afterTheGreeting };
    struct Case {
        const char* name;
        AppStandIn::Options options;
        Traced traced;
        bool served;
    };
    const std::string hiddenPreload = stageHiddenPreload(home.dir());
    ASSERT_FALSE(hiddenPreload.empty());
    const Traced no = Traced::no;
    const Case cases[] = {
        {"the application", {}, no, true},
        {"the application, waiting between its greeting and its write", {.afterGreeting = "wait"}, no, true},
        {"root", {.asRoot = true}, no, true},
        {"root, started with LD_PRELOAD", {.asRoot = true, .env = {"LD_PRELOAD=/nonexistent/inject.so"}}, no, true},
        {"started with LD_PRELOAD", {.env = {"LD_PRELOAD=/nonexistent/inject.so"}}, no, false},
        {"started with LD_AUDIT", {.env = {"LD_AUDIT=/nonexistent/audit.so"}}, no, false},
        {"started with LD_LIBRARY_PATH, even empty", {.env = {"LD_LIBRARY_PATH="}}, no, false},
        {"traced", {}, Traced::fromTheStart, false},
        {"traced between its greeting and its write", {.afterGreeting = "wait"}, Traced::afterTheGreeting, false},
        {"dumpable", {.dumpable = true}, no, false},
        {"made dumpable between its greeting and its write", {.afterGreeting = "dumpable"}, no, false},
        // Code that is no file's, or a file's that its user could have written, whatever the
        // environment shows by the time the daemon looks.
        {"started with LD_PRELOAD of a library that wipes it from the environment",
         {.env = {"LD_PRELOAD=" + hiddenPreload}}, no, false},
        {"runs code from anonymous memory", {.codeInMemory = "anonymous"}, no, false},
        {"runs code written over its own", {.codeInMemory = "written"}, no, false},
        {"wrote, then exec'd the application", {.writtenBeforeExec = "enable\n"}, no, false},
        {"a forked child writes", {.forkedWriter = true}, no, false},
    };
    const std::string standIn = stageStandIn(home.dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSleepDisabled(false);
        start(verifierWithTeam(TOVREL_TEAM_ID));
        const size_t before = runs().size();
        const bool early = !c.options.writtenBeforeExec.empty();
        // Held still until the writer has become the application, as a busy daemon would be.
        if (early) ::kill(daemon->pid(), SIGSTOP);
        AppStandIn peer(standIn, socket, c.options);
        ASSERT_TRUE(peer.started());
        const auto trace = [&] {
            EXPECT_EQ(::ptrace(PTRACE_SEIZE, peer.pid(), nullptr, nullptr), 0) << std::strerror(errno);
        };
        if (c.traced == Traced::fromTheStart) trace();
        std::string answer;
        if (early) {
            ::kill(daemon->pid(), SIGCONT);
            answer = peer.firstAnswer();
        } else if (c.options.afterGreeting == "wait") {
            ASSERT_TRUE(peer.send("enable"));
            ASSERT_EQ(peer.nextLine(), "greeted");
            if (c.traced == Traced::afterTheGreeting) trace();
            ASSERT_TRUE(peer.send(""));
            answer = peer.nextLine();
        } else {
            answer = peer.request("enable");
        }
        EXPECT_EQ(answer, c.served ? "served" : "refused");
        EXPECT_EQ(sleepDisabled(), c.served);
        EXPECT_EQ(runs().size() - before, c.served ? 1u : 0u);
        peer.kill();
        daemon.reset();
    }
}

// The application's own user can reach it only before its start: a tracer of that user that starts
// it (PTRACE_TRACEME, then the exec of the application), writes into it at its exec, keeps its memory
// open and lets it go leaves a process that then refuses debuggers, runs untraced and runs no code
// but its files', which the tracer can still write into: it is never served, as no such start gives it
// the application's group. Started untraced, it is served, and its memory, opened by its user just
// before the exec, is out of reach through that descriptor and cannot be opened again. A process of
// the user that holds the group whole (as the programs an application that kept it whole started
// did) keeps it through a traced exec: its start is refused for the real group it holds, traced or not.
TEST_F(HelperDaemonAsRoot, AProcessItsOwnUserTracedFromItsStartIsNeverServed) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(standInExecutable());
    struct Case {
        bool traced;
        testenv::GroupHeld starter;
        std::string report;
    };
    const auto user = testenv::GroupHeld::user, whole = testenv::GroupHeld::installedWhole;
    const Case cases[] = {
        {true, user, "written at its exec; written after it refused debuggers; refused"},
        {false, user, "its memory opened before the exec reaches nothing, cannot be opened again; served"},
        {true, whole, "written at its exec; written after it refused debuggers; refused"},
        {false, whole, "its memory opened before the exec reaches nothing, cannot be opened again; refused"},
    };
    const std::string standIn = stageStandIn(home.dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        setSleepDisabled(false);
        start(verifierWithTeam(TOVREL_TEAM_ID));
        // Any process of the user, not the application: its start is what the tracer holds.
        const std::string report = testenv::asUnprivilegedUser(
            [&]() -> std::string {
                int in[2], out[2], go[2];
                if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
                    return "no pipes";
                const pid_t app = ::fork();
                if (app == 0) {
                    ::dup2(in[0], STDIN_FILENO);
                    ::dup2(out[1], STDOUT_FILENO);
                    char byte;
                    if (c.traced ? ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 : ::read(go[0], &byte, 1) != 1)
                        ::_exit(101);
                    ::execl(standIn.c_str(), standIn.c_str(), socket.c_str(), static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                ::close(in[0]);
                ::close(out[1]);
                const std::string memPath = "/proc/" + std::to_string(app) + "/mem";
                std::string out_;
                int mem = -1;
                unsigned long at = 0;
                if (c.traced) {
                    int status = 0;
                    if (::waitpid(app, &status, 0) != app || !WIFSTOPPED(status)) return "not stopped at its exec";
                    user_regs_struct regs{};
                    if (::ptrace(PTRACE_GETREGS, app, nullptr, &regs) != 0) return "no registers";
                    at = regs.rsp;
                    errno = 0;
                    const long word = ::ptrace(PTRACE_PEEKDATA, app, reinterpret_cast<void*>(at), nullptr);
                    const bool wrote = errno == 0 &&
                                       ::ptrace(PTRACE_POKEDATA, app, reinterpret_cast<void*>(at), word) == 0;
                    out_ = wrote ? "written at its exec" : "not written at its exec";
                    mem = ::open(memPath.c_str(), O_RDWR | O_CLOEXEC);
                    if (::ptrace(PTRACE_DETACH, app, nullptr, nullptr) != 0) return out_ + "; not let go";
                } else {
                    mem = ::open(memPath.c_str(), O_RDWR | O_CLOEXEC);
                    at = reinterpret_cast<unsigned long>(&at);  // this process's memory, which the child had
                    if (::write(go[1], "x", 1) != 1) return "not started";
                }
                std::string line;
                for (char ch; ::read(out[0], &ch, 1) == 1 && ch != '\n';) line += ch;
                if (line != "ready") return out_ + "; did not start";
                // The byte read back and written as it was.
                char byte = 0;
                const bool written = mem >= 0 && ::pread(mem, &byte, 1, static_cast<off_t>(at)) == 1 &&
                                     ::pwrite(mem, &byte, 1, static_cast<off_t>(at)) == 1;
                if (c.traced) {
                    out_ += written ? "; written after it refused debuggers" : "; not written after";
                } else {
                    const int again = ::open(memPath.c_str(), O_RDWR | O_CLOEXEC);
                    out_ = std::string(mem < 0 ? "its memory not opened before the exec"
                                               : written ? "its memory opened before the exec still reaches it"
                                                         : "its memory opened before the exec reaches nothing") +
                           (again < 0 ? ", cannot be opened again" : ", opened again");
                    if (again >= 0) ::close(again);
                }
                if (mem >= 0) ::close(mem);
                const std::string request = "enable\n";
                if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
                    return out_ + "; not asked";
                line.clear();
                for (char ch; ::read(out[0], &ch, 1) == 1 && ch != '\n';) line += ch;
                ::close(in[1]);
                int status = 0;
                ::waitpid(app, &status, 0);
                return out_ + "; " + line;
            },
            c.starter);
        EXPECT_EQ(report, c.report);
        EXPECT_EQ(sleepDisabled(), !c.traced && c.starter == user);
        daemon.reset();
    }
}

// "disable" needs no identity: a process that held sleep off and then failed the check (made dumpable,
// or its code written over) can still let go of its own hold, and of nothing else; whatever else it
// asks is refused, as is anything from a process that fails the check and holds nothing.
TEST_F(HelperDaemonAsRoot, AProcessRefusedAtTheCheckCanStillReleaseItsOwnHold) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(standInExecutable());
    const std::string standIn = stageStandIn(home.dir());
    for (const char* change : {"!dumpable", "!written"}) {
        SCOPED_TRACE(change);
        setSleepDisabled(false);
        start(verifierWithTeam(TOVREL_TEAM_ID));
        AppStandIn holder(standIn, socket, {});
        AppStandIn other(standIn, socket, {});
        AppStandIn stranger(standIn, socket, {.dumpable = true});
        ASSERT_TRUE(holder.started() && other.started() && stranger.started());
        ASSERT_EQ(holder.request("enable"), "served");
        ASSERT_EQ(other.request("enable"), "served");
        ASSERT_EQ(holder.request(change), "done");
        EXPECT_EQ(holder.request("enable"), "refused");
        EXPECT_EQ(holder.request("status"), "refused");
        EXPECT_EQ(stranger.request("disable"), "refused");
        EXPECT_EQ(holder.request("disable"), "served");
        EXPECT_TRUE(sleepDisabled()) << "the other application's hold stays";
        EXPECT_EQ(holder.request("disable"), "refused") << "nothing held any more";
        EXPECT_EQ(other.request("disable"), "served");
        EXPECT_FALSE(sleepDisabled());
        daemon.reset();
    }
}

// A sleep tool that hangs holds up neither the greeting of the next client nor the release of an
// ended application's hold: it is killed at its bound, its command answered as failed (no reply),
// and what the holds want is run again until it takes.
TEST_F(HelperDaemonAsRoot, AHangingSleepToolDelaysNoGreetingAndNoRelease) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(standInExecutable());
    const auto hang = [](bool on) {
        sim::Machine::update([&](sim::Json& state) { sim::HelperState::setFlag(state, "pmsetHangs", on); });
    };
    const std::string standIn = stageStandIn(home.dir());
    constexpr double bound = 3;
    daemon = std::make_unique<ServedDaemon>(socket, verifierWithTeam(TOVREL_TEAM_ID), recordingPmset(log),
                                            SocketPidfds::handedOver, helperd::sleepFor, bound);
    ASSERT_TRUE(daemon->waitUntilServing());
    AppStandIn app(standIn, socket, {});
    ASSERT_TRUE(app.started());
    ASSERT_EQ(app.request("enable"), "served");
    ASSERT_TRUE(sleepDisabled());

    hang(true);
    ASSERT_TRUE(app.send("enable"));  // the watchdog's, run by a tool that hangs
    ASSERT_TRUE(testenv::waitFor([&] { return runs().size() == 3; })) << "the second run started";
    // Greeted while the tool hangs, before its run is killed and tried again.
    const int next = greetedConnection(socket);
    EXPECT_GE(next, 0);
    EXPECT_EQ(runs().size(), 3u) << "greeted only once the hung run was killed";
    if (next >= 0) ::close(next);
    EXPECT_EQ(app.nextLine(), "refused") << "the killed run is answered as failed";

    // Ended while the run tried again hangs; the tool works again afterwards.
    ASSERT_TRUE(testenv::waitFor([&] { return runs().size() == 4; }, 30)) << "tried again once the killed run ended";
    app.kill();
    hang(false);
    EXPECT_TRUE(testenv::waitFor([] { return !sleepDisabled(); }, 4 * bound)) << "the ended application's hold stays";
    EXPECT_EQ(runs(), (std::vector<std::string>{kSleepOn, kSleepOff, kSleepOff, kSleepOff, kSleepOn}));
}

// A run of the sleep tool ends with the daemon that started it, however the daemon ends: killed here
// with nobody to end what it left (no launchd), its hanging run is gone all the same, so no run of a
// daemon that is gone can change the setting after the next daemon has.
TEST_F(HelperDaemonAsRoot, ARunOfTheSleepToolEndsWithItsDaemon) {
    ASSERT_NO_FATAL_FAILURE(start());
    sim::Machine::update([](sim::Json& state) { sim::HelperState::setFlag(state, "pmsetHangs", true); });
    const int client = greetedConnection(socket);
    ASSERT_GE(client, 0);
    const std::string request = "enable\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pid_t run = -1;
    ASSERT_TRUE(testenv::waitFor([&] { return (run = testenv::toolRunOf(daemon->pid())) > 0; }));
    const testenv::KilledAtScopeEnd leftBehind{run};
    ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
    EXPECT_TRUE(daemon->waitForExit());
    EXPECT_TRUE(testenv::waitForProcessEnd(run, 10)) << "the run outlived its daemon";
    ::close(client);
}

// The code a peer runs is judged alike by a daemon that may not follow a process's mapped-file links
// (a root without CAP_SYS_ADMIN, as in many containers): each mapping is then reached by its name,
// while that still leads to the file mapped.
TEST_F(HelperDaemonAsRoot, CodeIsJudgedAlikeWithoutTheRightToFollowMappedFiles) {
    const std::string hiddenPreload = stageHiddenPreload(home.dir());
    ASSERT_FALSE(hiddenPreload.empty());
    // Not installed, so that the loader takes the preloaded library: what is judged here is the code.
    const std::string standIn = home.dir() + "/helper_peer";
    platform::Files::copyFile(standInExecutable(), standIn);
    ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
    struct Case {
        const char* name;
        AppStandIn::Options options;
        bool protectedCode;
    };
    const Case cases[] = {
        {"the application", {}, true},
        {"a library that wiped LD_PRELOAD from its environment", {.env = {"LD_PRELOAD=" + hiddenPreload}}, false},
        {"code in anonymous memory", {.codeInMemory = "anonymous"}, false},
        {"code written over its own", {.codeInMemory = "written"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppStandIn peer(standIn, socket, c.options);
        ASSERT_TRUE(peer.started());
        EXPECT_EQ(platform::CodeIdentityRecord::runsOnlyProtectedCode(peer.pid()), c.protectedCode);
        // The same judgement from a child without the capabilities that follow map_files links:
        // 0 as expected, 1 judged otherwise, 2 the links could still be followed, 3 no capset.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            if (::syscall(SYS_capget, &header, data) != 0) ::_exit(3);
            for (const int cap : {CAP_SYS_ADMIN, CAP_CHECKPOINT_RESTORE}) data[cap / 32].effective &= ~(1u << (cap % 32));
            if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
            const std::string mapFiles = "/proc/" + std::to_string(peer.pid()) + "/map_files";
            bool followed = false;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(mapFiles, error)) {
                const int fd = ::open(entry.path().c_str(), O_PATH | O_CLOEXEC);
                if (fd >= 0) followed = true, ::close(fd);
                break;
            }
            if (followed) ::_exit(2);
            ::_exit(platform::CodeIdentityRecord::runsOnlyProtectedCode(peer.pid()) == c.protectedCode ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1 judged otherwise, 2 map_files still followed, 3 no capset";
        peer.kill();
    }
}

// System sleep stays off while any application process that asked for it off still wants it, or
// root does: each application's "disable" releases its own hold, root's clears every hold, and an
// application's end (killed here, as by a crash) releases its hold, switching sleep back on when it
// was the last, without a word: that is normal work.
TEST_F(HelperDaemonAsRoot, SleepStaysOffWhileAnyoneWhoAskedStillWantsIt) {
    TOVREL_NEEDS_INSTALLED_APPLICATION(standInExecutable());
    struct Step {
        std::string who;  // "A", "B" (two applications) or "root"
        std::string what;  // a request, or "ends"
        bool sleepOff;     // afterwards
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        SocketPidfds socketPidfds = SocketPidfds::handedOver;
    };
    const Case cases[] = {
        {"two enable; the first to end leaves the other's hold",
         {{"A", "enable", true}, {"B", "enable", true}, {"A", "ends", true}, {"B", "ends", false}}},
        {"they end in the other order",
         {{"A", "enable", true}, {"B", "enable", true}, {"B", "ends", true}, {"A", "ends", false}}},
        {"each disable releases its own hold",
         {{"A", "enable", true}, {"B", "enable", true}, {"A", "disable", true}, {"B", "disable", false}}},
        {"a disable of one that held nothing leaves the other's",
         {{"A", "enable", true}, {"B", "disable", true}, {"A", "ends", false}}},
        {"an enable sent again (the watchdog's) is one hold",
         {{"A", "enable", true}, {"A", "enable", true}, {"A", "disable", false}}},
        {"a text that is no command changes no hold",
         {{"A", "enable", true}, {"A", "status", true}, {"A", "ends", false}}},
        {"a hold ended is gone for good", {{"A", "enable", true}, {"A", "disable", false}, {"A", "ends", false}}},
        {"root's enable evicts no application",
         {{"A", "enable", true}, {"root", "enable", true}, {"A", "ends", true}, {"root", "disable", false}}},
        {"an application's disable leaves root's",
         {{"root", "enable", true}, {"A", "enable", true}, {"A", "disable", true}, {"root", "disable", false}}},
        {"root's disable clears every hold",
         {{"A", "enable", true}, {"B", "enable", true}, {"root", "disable", false}, {"A", "ends", false},
          {"B", "ends", false}}},
        {"on a kernel without socket pidfds",
         {{"A", "enable", true}, {"B", "enable", true}, {"A", "ends", true}, {"B", "ends", false}},
         SocketPidfds::unknown},
    };
    const std::string standIn = stageStandIn(home.dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fflush(stderr);
        testing::internal::CaptureStderr();
        start(verifierWithTeam(TOVREL_TEAM_ID), c.socketPidfds);
        std::map<std::string, std::unique_ptr<AppStandIn>> applications;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.who + " " + step.what);
            if (step.who == "root") {
                ASSERT_EQ(sendRequest(socket, step.what + "\n").reply, "ok\n");
            } else if (step.what == "ends") {
                applications.at(step.who)->kill();
                // Served after the end was seen: the daemon has acted on it by the time this is answered.
                ASSERT_EQ(sendRequest(socket, "probe\n").reply, "ok\n");
            } else {
                auto& application = applications[step.who];
                if (!application) application = std::make_unique<AppStandIn>(standIn, socket, AppStandIn::Options{});
                ASSERT_TRUE(application->started());
                ASSERT_EQ(application->request(step.what), "served");
            }
            EXPECT_EQ(sleepDisabled(), step.sleepOff);
        }
        applications.clear();
        daemon.reset();
        std::fflush(stderr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// Without a pidfd from the socket, one is opened from the pid, and only for a process that was
// already running when the connection was accepted: a newer process holds a reused pid.
TEST(PeerProcessAsRoot, APidfdFromThePidOnlyForAProcessRunningAtTheAccept) {
    TOVREL_NEEDS_ROOT("only an executable owned by root has a valid code identity");
    TOVREL_NEEDS_INSTALLED_APPLICATION("/proc/self/exe");
    timespec longBefore = helperd::acceptTime();
    longBefore.tv_sec -= 1;
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toChild[1]);
        char byte;
        ssize_t ignored = ::read(toChild[0], &byte, 1);  // lives until told
        (void)ignored;
        ::_exit(0);
    }
    const timespec accepted = helperd::acceptTime();

    const int pidfd = helperd::openPeerPidfd(child, accepted);
    ASSERT_GE(pidfd, 0) << "started before the accept";
    EXPECT_TRUE(helperd::peerAllowed({child, 65534, 65534, pidfd}, TOVREL_TEAM_ID));
    ::close(pidfd);
    EXPECT_EQ(helperd::openPeerPidfd(child, longBefore), -1) << "started after the accept: not the peer";
    EXPECT_EQ(helperd::openPeerPidfd(0, accepted), -1);

    ::close(toChild[1]);
    int status;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(helperd::openPeerPidfd(child, accepted), -1) << "gone";
    ::close(toChild[0]);
}

TEST(PeerCheckAsRoot, RefusesWhatCannotBeTiedToALiveProcess) {
    TOVREL_NEEDS_ROOT("only an executable owned by root has a valid code identity");
    TOVREL_NEEDS_INSTALLED_APPLICATION("/proc/self/exe");
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(self, 0);
    const helperd::Peer alive{::getpid(), 65534, 65534, self};
    EXPECT_TRUE(helperd::peerAllowed(alive, TOVREL_TEAM_ID)) << "this binary carries the application's identity";

    // A pidfd of a process that has exited, with a pid that now names a valid application process:
    // what a reused process id looks like.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    const int gone = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(gone, 0);
    int status;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(helperd::peerAllowed({::getpid(), 65534, 65534, gone}, TOVREL_TEAM_ID));
    EXPECT_FALSE(helperd::peerAllowed({::getpid(), 65534, 65534, -1}, TOVREL_TEAM_ID)) << "no pidfd";
    ::close(gone);
    ::close(self);
}

}  // namespace
