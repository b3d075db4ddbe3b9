// The helper client: when commands go out, each failure line and the retries, the reply it accepts,
// the live "SleepDisabled" reading with its 2-second cache, and the check before unregistering.
// The registration is a fake of the service manager; the daemon is the real serving code on a
// temporary socket, or a scripted stand-in where the real one never answers that way; `ioreg` is a
// script in a temporary tool folder.

#include "engine/HelperProtocol.h"
#include "engine/SleepDisabledOutput.h"
#include "engine/TovrelHelper.h"
#include "helperd/HelperServer.h"
#include "platform/Files.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/VirtualClock.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/FakeServer.h"
#include "tests/helper/support/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <utility>
#include <cstdlib>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

namespace {

using namespace helpertest;
using Status = platform::AppService::Status;

class FakeDaemonService : public platform::AppService {
public:
    Status status() const override { return status_; }
    void registerService() override {
        ++registrations;
        if (onRegister) onRegister();
        if (!registerError.empty()) throw platform::ServiceError(registerError);
    }
    void unregisterService() override {
        if (!unregisterError.empty()) throw platform::ServiceError(unregisterError);
        status_ = Status::notRegistered;
    }
    Status status_ = Status::enabled;
    int registrations = 0;
    std::function<void()> onRegister;
    std::string registerError, unregisterError;
};

// Hands out one fake registration that the test keeps and changes.
class FakeServiceManager : public platform::ServiceManager {
public:
    std::unique_ptr<platform::AppService> daemon(const std::string& plistName) override {
        lastPlist = plistName;
        struct Forward : platform::AppService {
            FakeDaemonService* to;
            Status status() const override { return to->status(); }
            void registerService() override { to->registerService(); }
            void unregisterService() override { to->unregisterService(); }
        };
        auto f = std::make_unique<Forward>();
        f->to = &service;
        return f;
    }
    void openSystemSettingsLoginItems() override { ++loginItemsOpened; }
    FakeDaemonService service;
    std::string lastPlist;
    int loginItemsOpened = 0;
};

class HelperClientTest : public ::testing::Test {
protected:
    HelperClientTest() : scope(&manager) {
        ::setenv("TOVREL_BIN_DIR", tools.path().c_str(), 1);
        setIoreg("    \"SleepDisabled\" = No\n", 0);
        helper = TovrelHelper::makeForTesting(socket, [this](double s) { pauses.push_back(s); });
    }
    ~HelperClientTest() override {
        if (oldBin) ::setenv("TOVREL_BIN_DIR", oldBin->c_str(), 1);
        else ::unsetenv("TOVREL_BIN_DIR");
    }

    // The stand-in `ioreg` prints `output`, exits with `status` and counts its runs.
    void setIoreg(const std::string& output, int status) {
        platform::Files::writeAtomically(tools.file("ioreg.out"), output);
        platform::Files::writeAtomically(
            tools.file("ioreg"),
            "#!/bin/sh\necho run >> '" + tools.file("ioreg.runs") + "'\ncat '" + tools.file("ioreg.out") +
                "'\nexit " + std::to_string(status) + "\n",
            0755);
    }
    size_t ioregRuns() const { return readLines(tools.file("ioreg.runs")).size(); }

    static std::optional<std::string> env(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

    testenv::TempHome home;
    testenv::TempDir tools;
    const std::optional<std::string> oldBin = env("TOVREL_BIN_DIR");
    const std::string socket = home.dir() + "/helper.sock";
    FakeServiceManager manager;
    platform::ServiceScope<platform::ServiceManager> scope;
    platform::VirtualClockScope clock;
    std::vector<double> pauses;
    std::unique_ptr<TovrelHelper> helper;
};

std::string line(const std::string& command, const std::string& step, int error) {
    return "[TovrelHelper] " + command + ": " + step + " failed errno=" + std::to_string(error) + "\n";
}

TEST_F(HelperClientTest, ReportsAndChangesTheRegistrationThroughTheServiceManager) {
    EXPECT_EQ(manager.lastPlist, "app.gettovrel.helper.plist");
    for (Status s : {Status::notRegistered, Status::enabled, Status::requiresApproval, Status::notFound}) {
        manager.service.status_ = s;
        EXPECT_EQ(helper->status(), s);
        EXPECT_EQ(helper->isEnabled(), s == Status::enabled);
    }
    // A registration that awaits the user's approval is no failure, even when the service manager
    // reports it as refused (its first time); anything else refused is.
    using Registration = TovrelHelper::Registration;
    struct Case {
        const char* name;
        std::string error;  // the service manager's
        Status after;       // the status it leaves
        std::optional<Registration> registration;  // none: thrown
    } cases[] = {
        {"registered and enabled", "", Status::enabled, Registration::done},
        {"registered, awaiting approval", "", Status::requiresApproval, Registration::awaitingApproval},
        {"refused, yet awaiting approval", "Operation not permitted", Status::requiresApproval,
         Registration::awaitingApproval},
        {"refused", "The helper could not be registered.", Status::notRegistered, std::nullopt},
        {"refused: not found", "The helper could not be registered.", Status::notFound, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.service.status_ = Status::notRegistered;
        manager.service.registerError = c.error;
        manager.service.onRegister = [&] { manager.service.status_ = c.after; };
        std::optional<Registration> registration;
        try {
            registration = helper->registerHelper();
        } catch (const platform::ServiceError& e) {
            EXPECT_EQ(e.what(), c.error) << "passed on unchanged";
        }
        EXPECT_EQ(registration, c.registration);
    }
    manager.service.onRegister = nullptr;
    manager.service.unregisterError = "Not now.";
    EXPECT_THROW(helper->unregister(), platform::ServiceError);
    helper->openLoginItemsPane();
    EXPECT_EQ(manager.loginItemsOpened, 1);
}

TEST_F(HelperClientTest, NothingGoesOutWhileTheRegistrationIsNotEnabled) {
    FakeServer server(socket, {{}});
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));  // fills the cache
    for (Status s : {Status::notRegistered, Status::requiresApproval, Status::notFound}) {
        manager.service.status_ = s;
        testing::internal::CaptureStderr();
        helper->enable();
        helper->disable();
        EXPECT_FALSE(helper->disableAndWait());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_EQ(manager.service.registrations, 0);
    EXPECT_TRUE(pauses.empty());
    setIoreg("\"SleepDisabled\" = Yes\n", 0);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false)) << "the cache was left alone";
    EXPECT_EQ(ioregRuns(), 1u);
}

TEST_F(HelperClientTest, EnableWithTheDaemonDownRegistersAgainPausesAndTriesOnceMore) {
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));
    testing::internal::CaptureStderr();
    helper->enable();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("enable", "connect()", ENOENT) + line("enable", "connect()", ENOENT));
    EXPECT_EQ(manager.service.registrations, 1);
    EXPECT_EQ(pauses, std::vector<double>{0.3});
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));
    EXPECT_EQ(ioregRuns(), 1u) << "a failed enable leaves the cache";

    // Disable never retries.
    testing::internal::CaptureStderr();
    helper->disable();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("disable", "connect()", ENOENT));
    EXPECT_EQ(manager.service.registrations, 1);
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(HelperClientTest, ARegistrationThatRevivesTheDaemonLetsTheSecondEnableThrough) {
    const std::string log = home.dir() + "/pmset.log";
    std::unique_ptr<ServedDaemon> daemon;
    // What launchd does on re-registration: the daemon starts and serves. Its pmset runs are only
    // recorded: the client's part ends once the daemon has acted on its command.
    manager.service.onRegister = [&] {
        daemon = std::make_unique<ServedDaemon>(socket, [](const helperd::Peer&) { return true; },
                                                recordingPmset(log, false));
        ASSERT_TRUE(daemon->waitUntilServing());
    };
    manager.service.registerError = "ignored by the retry";
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));
    testing::internal::CaptureStderr();
    helper->enable();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("enable", "connect()", ENOENT));
    const std::vector<std::string> startThenEnable = {"-a disablesleep 0", "-a disablesleep 1"};
    EXPECT_TRUE(testenv::waitFor([&] { return readLines(log) == startThenEnable; })) << testing::PrintToString(readLines(log));
    setIoreg("\"SleepDisabled\" = Yes\n", 0);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(true)) << "a sent enable drops the cache";
}

// A daemon that takes no connection (stopped) or has no room for one (its queue full, as any local
// user can make it): the call gives up within the receive time-out, and reads as no answer. Only a
// connect that failed is tried again; a daemon that is there but does not greet is not.
TEST_F(HelperClientTest, AStoppedDaemonOrAFullQueueHoldsNoCallPastItsBound) {
    struct Case {
        const char* name;
        bool queueFull;
        std::string stderrText;
        std::vector<double> pauses;
    } cases[] = {
        {"stopped: connected, never greeted", false, line("enable", "recv()", EAGAIN), {}},
        {"its queue full", true, line("enable", "connect()", EAGAIN) + line("enable", "connect()", EAGAIN), {0.3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pauses.clear();
        const int registrationsBefore = manager.service.registrations;
        // A daemon that listens and never accepts, its queue of one taken at once when it is to be
        // full.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        ASSERT_TRUE(HelperProtocol::fillAddress(addr, socket));
        ::unlink(socket.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 0), 0);
        const int taken = c.queueFull ? connectRaw(socket) : -1;
        if (c.queueFull) {
            ASSERT_GE(taken, 0);
        }
        testing::internal::CaptureStderr();
        std::atomic<bool> released{false};
        // A call that waited for room, or for the greeting, without bound is let go by taking the
        // daemon away, so that the case fails rather than hangs.
        EXPECT_TRUE(testenv::returnsWithin(
            HelperProtocol::receiveTimeoutSeconds + 10, [&] { helper->enable(); },
            [&] {
                if (!released.exchange(true)) ::close(listener);
            }));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(manager.service.registrations - registrationsBefore, c.queueFull ? 1 : 0);
        EXPECT_FALSE(helper->awaitingAnswer()) << "nothing was sent";
        if (taken >= 0) ::close(taken);
        if (!released) ::close(listener);
    }
}

TEST_F(HelperClientTest, AWaitingDisableAcceptsOnlyATrimmedOk) {
    struct Case {
        const char* name;
        Answer answer;
        bool result;
        std::string stderrText;
    };
    const Case cases[] = {
        {"ok", {Answer::reply, "ok\n"}, true, ""},
        {"white space and carriage return around", {Answer::reply, " \tok\r\n"}, true, ""},
        {"other case", {Answer::reply, "OK\n"}, false, ""},
        {"other text", {Answer::reply, "okay\n"}, false, ""},
        {"not UTF-8", {Answer::reply, "ok\xff"}, false, ""},
        {"closed without an answer", {Answer::closeWithoutReply, ""}, false,
         line("disable", "recv()", 0) + line("disable", "recv()", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(socket, {c.answer});
        const int registrationsBefore = manager.service.registrations;
        testing::internal::CaptureStderr();
        const bool result = helper->disableAndWait();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        // A recv() that returned 0 set no error number: none is left over from an earlier call.
        EXPECT_EQ(err, c.stderrText);
        EXPECT_EQ(server.accepted(), c.result ? 1 : 2) << "a failure is retried once";
        EXPECT_EQ(manager.service.registrations - registrationsBefore, c.result ? 0 : 1);
        EXPECT_EQ(server.requests().front(), "disable\n");
    }
}

// The shutdown's "disable": one connection that waits for the answer, never a retry.
TEST_F(HelperClientTest, TheShutdownsDisableWaitsForItsAnswerOnceWithoutARetry) {
    struct Case {
        const char* name;
        Answer answer;
        bool result;
        const char* stderrStart;
    };
    const Case cases[] = {
        {"ok", {Answer::reply, "ok\n"}, true, ""},
        {"closed without an answer", {Answer::closeWithoutReply, ""}, false,
         "[TovrelHelper] disable: recv() failed errno="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helper->sleepDisabledLiveState(true), std::optional<bool>(false));  // fills the cache
        setIoreg("\"SleepDisabled\" = Yes\n", 0);
        FakeServer server(socket, {c.answer});
        testing::internal::CaptureStderr();
        EXPECT_EQ(helper->disableAwaitingReply(), c.result);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(c.stderrStart, 0), 0u) << err;
        EXPECT_EQ(server.accepted(), 1);
        EXPECT_EQ(server.requests(), std::vector<std::string>{"disable\n"});
        EXPECT_EQ(manager.service.registrations, 0);
        EXPECT_TRUE(pauses.empty());
        // An answered one drops the cache: "ok" says the command was read, not what sleep is now.
        EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(c.result));
        setIoreg("\"SleepDisabled\" = No\n", 0);
    }
}

TEST_F(HelperClientTest, ASilentDaemonTimesOutAfterFiveSecondsAndTheRetryCanStillSucceed) {
    FakeServer server(socket, {{Answer::hold, ""}, {Answer::reply, "ok\n"}});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(helper->disableAndWait());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("disable", "recv()", EAGAIN));
    EXPECT_EQ(pauses, std::vector<double>{0.3});
    setIoreg("\"SleepDisabled\" = Yes\n", 0);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false)) << "the answer is cached as sleep on";
    EXPECT_EQ(ioregRuns(), 0u);
    EXPECT_EQ(helper->sleepDisabledLiveState(true), std::optional<bool>(true)) << "a forced query reads anyway";
}

// A command sent without waiting keeps its connection until the daemon answers it: only then may
// the system's flag be taken as the command left it. A newer command, or a waiting one, ends the
// watch without telling; a daemon that never answers ends it with the receive time-out.
TEST_F(HelperClientTest, ACommandNotWaitedForIsAwaitedUntilTheDaemonAnswers) {
    // Every command is held until the test answers it, except the one that waits for its answer.
    const Answer held{Answer::hold, ""};
    FakeServer server(socket, {held, held, held, held, {}, held});
    int answers = 0;
    helper->onAnswer = [&] { ++answers; };
    const auto loop = [](double seconds, const std::function<bool()>& done) {
        return platform::RunLoop::main().runUntil(done, seconds);
    };
    EXPECT_FALSE(helper->awaitingAnswer());

    using Delivery = TovrelHelper::Delivery;
    const auto last = [&] { return std::make_pair(helper->lastCommand().command, helper->lastCommand().delivery); };
    helper->enable();
    EXPECT_TRUE(helper->awaitingAnswer());
    EXPECT_EQ(last(), std::make_pair(std::string("enable"), Delivery::pending));
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));  // read now, and cached
    EXPECT_FALSE(loop(0.2, [&] { return answers > 0; })) << "no answer yet";
    setIoreg("\"SleepDisabled\" = Yes\n", 0);
    // Answered once held: on a busy machine the stand-in may not have read it yet.
    ASSERT_TRUE(testenv::waitFor([&] { return server.accepted() == 1; }));
    server.answerHeld();
    EXPECT_TRUE(loop(10, [&] { return answers > 0; }));
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(helper->awaitingAnswer());
    EXPECT_EQ(last(), std::make_pair(std::string("enable"), Delivery::answered));
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(true)) << "the answer drops the cached reading";

    // A newer command's answer is the one that counts; a waiting command's own answer ends it too.
    helper->disable();
    helper->enable();
    ASSERT_TRUE(testenv::waitFor([&] { return server.accepted() == 3; }));
    server.answerHeld();
    EXPECT_TRUE(loop(10, [&] { return answers > 1; }));
    EXPECT_EQ(answers, 2);
    helper->disable();
    EXPECT_TRUE(helper->awaitingAnswer());
    EXPECT_TRUE(helper->disableAwaitingReply());
    EXPECT_FALSE(helper->awaitingAnswer());
    EXPECT_EQ(answers, 2);

    // Silence: the wait ends with the receive time-out, as a command that was not answered.
    helper->enable();
    ASSERT_TRUE(helper->awaitingAnswer());
    testing::internal::CaptureStderr();
    clock.clock().advance(HelperProtocol::receiveTimeoutSeconds);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("enable", "recv()", EAGAIN));
    EXPECT_FALSE(helper->awaitingAnswer());
    EXPECT_EQ(answers, 3);
    EXPECT_EQ(last(), std::make_pair(std::string("enable"), Delivery::unanswered));
}

// The daemon process that answered is watched: its end is told, since what it held for this
// process ended with it. A daemon that is not there leaves the command unanswered at once.
TEST_F(HelperClientTest, TheEndOfTheDaemonThatAnsweredIsTold) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        // System calls only: a forked copy of a process with threads may take no lock.
        sockaddr_un addr;
        HelperProtocol::fillAddress(addr, socket);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            char request[64];
            (void)!::send(fd, &HelperProtocol::greeting, 1, MSG_NOSIGNAL);
            if (::recv(fd, request, sizeof request, 0) > 0)
                (void)!::send(fd, HelperProtocol::reply.data(), HelperProtocol::reply.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    int ended = 0;
    helper->onDaemonEnded = [&] { ++ended; };

    helper->disable();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !helper->awaitingAnswer(); }, 10));
    EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::answered);
    EXPECT_FALSE(platform::RunLoop::main().runUntil([&] { return ended > 0; }, 0.2)) << "it still runs";
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return ended > 0; }, 10));
    EXPECT_EQ(ended, 1);

    testing::internal::CaptureStderr();
    helper->disable();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::unanswered) << "nobody listens";
}

// Runs `body` in a forked child and returns what it wrote to standard error; `status` gets its
// wait status.
std::string stderrOfChild(const std::function<void()>& body, int* status) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 2);
        body();
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    ::waitpid(child, status, 0);
    return err;
}

TEST_F(HelperClientTest, SocketCreationFailureIsOneLine) {
    int status;
    const std::string err = stderrOfChild(
        [&] {
            // A full descriptor table, so that socket() itself fails.
            while (::open("/dev/null", O_RDONLY) >= 0) {
            }
            helper->disable();
        },
        &status);
    EXPECT_EQ(err, line("disable", "socket()", EMFILE));
}

TEST_F(HelperClientTest, SendFailureIsOneLineAndCannotRaiseSigpipe) {
    FakeServer server(socket, {{Answer::hold, ""}});
    int status;
    const std::string err = stderrOfChild(
        [&] {
            // Send calls fail as if the daemon had hung up, and any send that could raise SIGPIPE
            // (one without MSG_NOSIGNAL) kills the child outright.
            sock_filter program[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendto, 0, 4),  // anything else: allowed
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 3 * sizeof(__u64)),  // flags
                BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MSG_NOSIGNAL, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPIPE),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog prog{static_cast<unsigned short>(std::size(program)), program};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
                ::_exit(99);
            helper->disable();
        },
        &status);
    ASSERT_TRUE(WIFEXITED(status)) << "killed: a send without MSG_NOSIGNAL";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(err, line("disable", "send()", EPIPE));
}

TEST_F(HelperClientTest, LiveStateIsCachedForTwoSecondsWhateverItSaid) {
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));
    setIoreg("\"SleepDisabled\" = Yes\n", 0);
    clock.clock().moveOnly(1.9);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));
    EXPECT_EQ(ioregRuns(), 1u);
    clock.clock().moveOnly(0.1);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(true)) << "2.0 s old is stale";
    EXPECT_EQ(helper->sleepDisabledLiveState(true), std::optional<bool>(true));
    EXPECT_EQ(ioregRuns(), 3u) << "forced reads always run the tool";

    // The wall clock steps back: the reading's age is unknown, so it is stale, not fresh.
    setIoreg("\"SleepDisabled\" = No\n", 0);
    clock.clock().jumpWall(-3600);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));
    EXPECT_EQ(ioregRuns(), 4u);
    setIoreg("\"SleepDisabled\" = Yes\n", 0);
    clock.clock().moveOnly(1.0);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false)) << "a reading after the step is cached";
    EXPECT_EQ(ioregRuns(), 4u);

    // An inconclusive reading is cached like any other.
    setIoreg("no such property here\n", 0);
    EXPECT_EQ(helper->sleepDisabledLiveState(true), std::nullopt);
    setIoreg("\"SleepDisabled\" = No\n", 0);
    clock.clock().moveOnly(1.0);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::nullopt);
    EXPECT_EQ(ioregRuns(), 5u);
}

TEST_F(HelperClientTest, AnUnreadableRegistryIsAnInconclusiveReading) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"the tool cannot start", [&] { platform::Files::removeItem(tools.file("ioreg")); }},
        {"the tool fails", [&] { setIoreg("\"SleepDisabled\" = Yes\n", 1); }},
        {"the output is not UTF-8", [&] { setIoreg("\"SleepDisabled\" = Yes \xff\n", 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(helper->sleepDisabledLiveState(true), std::nullopt);
    }
}

TEST(SleepDisabledOutput, TheFirstDecidingLineOfThePropertyAnswers) {
    struct Case {
        const char* output;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"  {\n    \"SleepDisabled\" = Yes\n  }\n", true},
        {"    \"SleepDisabled\" = No\n", false},
        {"\"SleepDisabled\" = 1\n", true},
        {"\"SleepDisabled\" = 0\n", false},
        {"\"SleepDisabled\" = true", true},
        {"+-o IOPMrootDomain\n  \"IOSleepSupported\" = Yes\n", std::nullopt},
        {"SleepDisabled = Yes\n", std::nullopt},  // the name must be quoted
        {"\"SleepDisabled\" = ?\n\"SleepDisabled\" = No\n", false},  // an undecided line passes
        {"\"SleepDisabled\" = No 1\n", true},  // true-words are tested first
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(SleepDisabledOutput::parse(c.output), c.expected);
    }
}

TEST_F(HelperClientTest, PrepareForUnregisterTrustsOnlyTheSystemsFlag) {
    using Error = TovrelHelper::UnregisterPreparationError;
    struct Case {
        const char* name;
        bool daemonAnswers;
        std::string ioreg;
        int ioregStatus;
        std::optional<Error::Kind> thrown;
    };
    const Case cases[] = {
        {"daemon unreachable, sleep on", false, "\"SleepDisabled\" = No\n", 0, std::nullopt},
        {"daemon unreachable, sleep off", false, "\"SleepDisabled\" = Yes\n", 0, Error::sleepStillDisabled},
        {"daemon unreachable, unreadable", false, "", 1, Error::unableToConfirmSleepRestored},
        {"ok, but its pmset failed", true, "\"SleepDisabled\" = Yes\n", 0, Error::sleepStillDisabled},
        {"ok, sleep on", true, "\"SleepDisabled\" = No\n", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setIoreg(c.ioreg, c.ioregStatus);
        std::optional<FakeServer> server;
        if (c.daemonAnswers) server.emplace(socket, std::vector<Answer>{{}});
        testing::internal::CaptureStderr();
        std::optional<Error::Kind> thrown;
        try {
            helper->prepareForUnregister();
        } catch (const Error& e) {
            thrown = e.kind();
            EXPECT_EQ(e.errorDescription(), e.what());
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(thrown, c.thrown);
    }
    EXPECT_STREQ(Error(Error::sleepStillDisabled).what(),
                 "Duck could not turn macOS sleep back on. Try again while the Helper is running.");
    EXPECT_STREQ(Error(Error::unableToConfirmSleepRestored).what(),
                 "Duck could not confirm macOS sleep was restored. Try again while the Helper is running.");
    const std::unordered_set<Error> kinds{Error(Error::sleepStillDisabled), Error(Error::unableToConfirmSleepRestored),
                                          Error(Error::sleepStillDisabled)};
    EXPECT_EQ(kinds.size(), 2u) << "equal kinds are one value";
}

}  // namespace
