// The daemon's serving code on a temporary socket: what each request does and gets back, start-up,
// set-up failures, one connection at a time, and the peer check with a client running as `nobody`.

#include "engine/HelperProtocol.h"
#include "helperd/HelperServer.h"
#include "helperd/PeerCheck.h"
#include "helperd/PeerProcess.h"
#include "platform/CodeIdentityRecord.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    void start(helperd::PeerVerifier verifier = thisUserOrTeam(), bool socketPidfds = true) {
        daemon = std::make_unique<ServedDaemon>(socket, std::move(verifier), recordingPmset(log, runTool),
                                                socketPidfds);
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
        {"connects and closes without writing", "", false, {}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = runs().size();
        const Exchange e = sendRequest(socket, c.request, !c.request.empty());
        ASSERT_TRUE(e.connected);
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
    const std::string cases[] = {
        home.dir() + "/missing-folder/helper.sock",  // bind fails
        home.dir() + "/" + std::string(120, 'x'),     // does not fit the address
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        setSleepDisabled(true);
        ServedDaemon failing(path, verifierWithTeam(TOVREL_TEAM_ID), recordingPmset(log, runTool));
        EXPECT_EQ(failing.waitForExit(), std::optional<int>(1));
        EXPECT_FALSE(sleepDisabled());
        EXPECT_FALSE(platform::Files::exists(path));
    }
}

TEST_F(HelperDaemonTest, IdleConnectionsAheadStillLeaveAWaitingClientItsAnswerInTime) {
    start();
    // Served strictly one after the other: each idle connection holds the daemon until its bounded
    // read gives up. Two of them must still fit inside a waiting client's own receive time-out.
    const int idle[] = {connectRaw(socket), connectRaw(socket)};
    ASSERT_GE(idle[0], 0);
    ASSERT_GE(idle[1], 0);
    const Exchange next = sendRequest(socket, "disable\n", true, HelperProtocol::receiveTimeoutSeconds);
    EXPECT_EQ(next.reply, "ok\n") << "the waiting client timed out";
    for (int fd : idle) {
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "an idle connection is closed without a reply";
        ::close(fd);
    }
    EXPECT_EQ(runs(), (std::vector<std::string>{kSleepOn, kSleepOn}));
}

TEST_F(HelperDaemonAsRoot, PeerCheckServesRootAndTheApplicationOfItsOwnTeamOnly) {
    struct Case {
        const char* name;
        std::string daemonTeam;
        bool asNobody;
        bool socketPidfds;  // false: a kernel before 6.5
        bool served;
    };
    const Case cases[] = {
        {"the application of the daemon's team", TOVREL_TEAM_ID, true, true, true},
        {"the application of another team", "OTHERTEAM9", true, true, false},
        {"a daemon without a team", "", true, true, false},
        {"root, even for a daemon without a team", "", false, true, true},
        {"the application, on a kernel without socket pidfds", TOVREL_TEAM_ID, true, false, true},
        {"another team, on a kernel without socket pidfds", "OTHERTEAM9", true, false, false},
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

// The application whose "enable" was carried out last is held until a "disable" or a later
// "enable": when it ends first (killed here, as by a crash), sleep goes back on, with one line.
// Root's "enable" holds nobody and lasts until a "disable".
TEST_F(HelperDaemonAsRoot, SleepGoesBackOnWhenTheApplicationThatSwitchedItOffEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> byApp;   // the application's requests, in turn, before it is killed
        std::vector<std::string> byRoot;  // then root's
        bool anotherApp;                  // then another application's "enable"
        bool backOn;                      // the kill switches sleep back on
        bool sleepOff;                    // sleep after the kill
        bool socketPidfds = true;         // false: a kernel before 6.5, the pidfd opened from the pid
    } cases[] = {
        {"its enable", {"enable\n"}, {}, false, true, false},
        {"its enable, on a kernel without socket pidfds", {"enable\n"}, {}, false, true, false, false},
        {"its enable, re-sent by its watchdog", {"enable\n", "enable\n"}, {}, false, true, false},
        {"its enable, then a text that is no command", {"enable\n", "status\n"}, {}, false, true, false},
        {"its enable, then its disable", {"enable\n", "disable\n"}, {}, false, false, false},
        {"its enable, then root's disable", {"enable\n"}, {"disable\n"}, false, false, false},
        {"its enable, replaced by root's", {"enable\n"}, {"enable\n"}, false, false, true},
        {"its enable, replaced by another application's", {"enable\n"}, {}, true, false, true},
    };
    const auto application = [&](std::vector<std::string> requests) {
        return std::make_unique<LiveApplication>([this, requests] {
            std::string replies;
            for (const auto& r : requests) replies += sendRequest(socket, r).reply;
            return replies;
        });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fflush(stderr);
        testing::internal::CaptureStderr();
        start(verifierWithTeam(TOVREL_TEAM_ID), c.socketPidfds);
        auto app = application(c.byApp);
        std::string oks;
        for (size_t i = 0; i < c.byApp.size(); ++i) oks += "ok\n";
        ASSERT_EQ(app->answer(), oks);
        EXPECT_EQ(sleepDisabled(), c.byApp.back() != "disable\n");
        for (const auto& r : c.byRoot) ASSERT_EQ(sendRequest(socket, r).reply, "ok\n");
        std::unique_ptr<LiveApplication> other;
        if (c.anotherApp) {
            other = application({"enable\n"});
            ASSERT_EQ(other->answer(), "ok\n");
        }
        const pid_t pid = app->pid();
        const size_t before = runs().size();
        app->kill();
        // Served after the end was seen: the daemon has acted on it by the time this is answered.
        ASSERT_EQ(sendRequest(socket, "probe\n").reply, "ok\n");
        EXPECT_EQ(sleepDisabled(), c.sleepOff);
        const auto all = runs();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.backOn ? std::vector<std::string>{kSleepOn} : std::vector<std::string>{});
        if (other) {
            // The application now held is the other one.
            other->kill();
            ASSERT_EQ(sendRequest(socket, "probe\n").reply, "ok\n");
            EXPECT_FALSE(sleepDisabled());
        }
        daemon.reset();
        std::fflush(stderr);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = "[app.gettovrel.helper] the application (pid " + std::to_string(pid) +
                                 ") ended while it held system sleep off: switched it back on\n";
        EXPECT_EQ(err.find(line) != std::string::npos, c.backOn) << err;
    }
}

// Without a pidfd from the socket, one is opened from the pid, and only for a process that was
// already running when the connection was accepted: a newer process holds a reused pid.
TEST(PeerProcessAsRoot, APidfdFromThePidOnlyForAProcessRunningAtTheAccept) {
    TOVREL_NEEDS_ROOT("only an executable owned by root has a valid code identity");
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
