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
#include "tests/helper/support/FakeServiceManager.h"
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

class HelperClientTest : public ::testing::Test {
protected:
    HelperClientTest() : scope(&manager) {
        helper = TovrelHelper::makeForTesting(socket, [this](double s) { pauses.push_back(s); });
    }

    void setIoreg(const std::string& output, int status) { ioreg.set(output, status); }
    size_t ioregRuns() const { return ioreg.runs(); }

    testenv::TempHome home;
    StandInIoreg ioreg;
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

// enable() and disable() return at once: each command is followed on the run loop, and its end is
// told through onAnswer.
TEST_F(HelperClientTest, EnableWithTheDaemonDownRegistersAgainAndTriesOnceMoreAfterAPause) {
    int ended = 0;
    helper->onAnswer = [&] { ++ended; };
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));
    testing::internal::CaptureStderr();
    helper->enable();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("enable", "connect()", ENOENT));
    EXPECT_EQ(manager.service.registrations, 1);
    EXPECT_TRUE(helper->awaitingAnswer()) << "the second attempt is still to come";
    EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::pending);
    testing::internal::CaptureStderr();
    clock.clock().advance(0.29);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    clock.clock().advance(0.01);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("enable", "connect()", ENOENT));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::unanswered);
    EXPECT_EQ(manager.service.registrations, 1) << "no third attempt";
    EXPECT_TRUE(pauses.empty()) << "the main thread never slept";
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));
    EXPECT_EQ(ioregRuns(), 1u) << "a failed enable leaves the cache";

    // Disable never retries.
    testing::internal::CaptureStderr();
    helper->disable();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("disable", "connect()", ENOENT));
    EXPECT_EQ(manager.service.registrations, 1);
    EXPECT_FALSE(helper->awaitingAnswer());
    EXPECT_EQ(ended, 2);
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
    clock.clock().advance(0.3);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !helper->awaitingAnswer(); }, 10));
    EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::answered);
    const std::vector<std::string> startThenEnable = {"-a disablesleep 0", "-a disablesleep 1"};
    EXPECT_EQ(readLines(log), startThenEnable) << "carried out before it was answered";
    setIoreg("\"SleepDisabled\" = Yes\n", 0);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(true)) << "an answered enable drops the cache";
}

// A daemon that takes no connection (stopped) or has no room for one (its queue full, as any local
// user can make it): enable() returns at once, and the command reads as unanswered once its bound
// has passed on the run loop. Neither re-registers: the daemon is there.
TEST_F(HelperClientTest, AStoppedDaemonOrAFullQueueHoldsNoCallAndEndsWithItsBound) {
    struct Case {
        const char* name;
        bool queueFull;
        std::string stderrText;
    } cases[] = {
        {"stopped: connected, never greeted", false, line("enable", "recv()", EAGAIN)},
        {"its queue full", true, line("enable", "connect()", EAGAIN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
        // A call that waited for room, or for the greeting, is let go by taking the daemon away, so
        // that the case fails rather than hangs.
        EXPECT_TRUE(testenv::returnsWithin(
            2, [&] { helper->enable(); },
            [&] {
                if (!released.exchange(true)) ::close(listener);
            }));
        EXPECT_TRUE(helper->awaitingAnswer());
        clock.clock().advance(HelperProtocol::receiveTimeoutSeconds - 0.01);
        EXPECT_TRUE(helper->awaitingAnswer());
        clock.clock().advance(0.01);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_FALSE(helper->awaitingAnswer());
        EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::unanswered);
        EXPECT_EQ(helper->answering(), TovrelHelper::Answering::silent);
        EXPECT_EQ(manager.service.registrations - registrationsBefore, 0);
        EXPECT_TRUE(pauses.empty());
        if (taken >= 0) ::close(taken);
        if (!released) ::close(listener);
    }
}

// A queue that is full when the command starts and gets room within its bound: the connect is tried
// again every few milliseconds until it gets in, and the command goes through.
TEST_F(HelperClientTest, AFullQueueIsTriedAgainUntilItHasRoom) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    ASSERT_TRUE(HelperProtocol::fillAddress(addr, socket));
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // The queue's one place taken, as a flood keeps it.
    int queued = connectRaw(socket);
    ASSERT_GE(queued, 0);
    for (const char* command : {"enable", "disable"}) {
        SCOPED_TRACE(command);
        testing::internal::CaptureStderr();
        if (std::string(command) == "enable") helper->enable();
        else helper->disable();
        clock.clock().advance(HelperProtocol::receiveTimeoutSeconds - 1.0);
        EXPECT_TRUE(helper->awaitingAnswer()) << "still trying for room";
        // The daemon takes the connection that filled its queue, and then the client's.
        const int first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(first, 0);
        ::close(first);
        ::close(queued);
        clock.clock().advance(0.01);
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ASSERT_GE(fd, 0) << "the client got in";
        ASSERT_EQ(::send(fd, &HelperProtocol::greeting, 1, MSG_NOSIGNAL), 1);
        std::string request;
        ASSERT_TRUE(platform::RunLoop::main().runUntil(
            [&] {
                char bytes[16];
                const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
                if (n > 0) request.append(bytes, static_cast<size_t>(n));
                return request.find('\n') != std::string::npos;
            },
            10));
        EXPECT_EQ(request, std::string(command) + "\n");
        ASSERT_EQ(::send(fd, "ok\n", 3, MSG_NOSIGNAL), 3);
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !helper->awaitingAnswer(); }, 10));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::answered);
        ::close(fd);
        queued = connectRaw(socket);
        ASSERT_GE(queued, 0);
    }
    ::close(queued);
    ::close(listener);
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
    ASSERT_TRUE(loop(10, [&] { return server.accepted() == 1; }));
    server.answerHeld();
    EXPECT_TRUE(loop(10, [&] { return answers > 0; }));
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(helper->awaitingAnswer());
    EXPECT_EQ(last(), std::make_pair(std::string("enable"), Delivery::answered));
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(true)) << "the answer drops the cached reading";

    // A newer command's answer is the one that counts; a waiting command's own answer ends it too.
    helper->disable();
    ASSERT_TRUE(loop(10, [&] { return server.accepted() == 2; }));
    helper->enable();
    ASSERT_TRUE(loop(10, [&] { return server.accepted() == 3; }));
    server.answerHeld();
    EXPECT_TRUE(loop(10, [&] { return answers > 1; }));
    EXPECT_EQ(answers, 2);
    helper->disable();
    ASSERT_TRUE(loop(10, [&] { return server.accepted() == 4; }));
    EXPECT_TRUE(helper->awaitingAnswer());
    EXPECT_TRUE(helper->disableAwaitingReply());
    EXPECT_FALSE(helper->awaitingAnswer());
    EXPECT_EQ(answers, 2);

    // Silence: the wait ends with the receive time-out, as a command that was not answered.
    helper->enable();
    ASSERT_TRUE(loop(10, [&] { return server.accepted() == 6; }));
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
    EXPECT_EQ(helper->answering(), TovrelHelper::Answering::unknown) << "its answer went with it";

    testing::internal::CaptureStderr();
    helper->disable();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::unanswered) << "nobody listens: at once";
    EXPECT_EQ(helper->answering(), TovrelHelper::Answering::absent);
}

// What the daemon made of a command, as the windows read it: only "ok" is answered; a connection
// closed before the greeting (the daemon's peer check) or another word is a refusal, a connection
// closed after the greeting unanswered (a daemon ended mid-command) is none, each until the next
// command ends; while the registration is not enabled nothing is known, and reading the status
// changes nothing.
TEST_F(HelperClientTest, WhatTheDaemonMadeOfTheLastCommand) {
    using Answering = TovrelHelper::Answering;
    FakeServer daemon(socket, {{}, {Answer::reply, "no\n"}, {Answer::closeWithoutReply}, {Answer::refuse}, {}});
    const Answering expected[] = {Answering::answered, Answering::refused, Answering::silent, Answering::refused,
                                  Answering::answered};
    EXPECT_EQ(helper->answering(), Answering::unknown) << "nothing ended yet";
    testing::internal::CaptureStderr();
    for (const Answering want : expected) {
        helper->disable();
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !helper->awaitingAnswer(); }, 10));
        EXPECT_EQ(helper->answering(), want);
    }
    (void)testing::internal::GetCapturedStderr();
    manager.service.status_ = Status::requiresApproval;
    EXPECT_EQ(helper->answering(), Answering::unknown);
    EXPECT_EQ(helper->status(), Status::requiresApproval);
    manager.service.status_ = Status::enabled;
    EXPECT_EQ(helper->answering(), Answering::answered) << "asked in any order, the status changed nothing";
    (void)helper->registerHelper();
    EXPECT_EQ(helper->answering(), Answering::unknown) << "registered anew, nothing heard yet";
}

// A connection the daemon closes after its greeting refuses nothing: an "enable" registers again and
// tries once more, as for a daemon that is not there.
TEST_F(HelperClientTest, AConnectionClosedAfterTheGreetingIsTriedAgain) {
    FakeServer daemon(socket, {{Answer::closeWithoutReply}, {}});
    const int registrationsBefore = manager.service.registrations;
    testing::internal::CaptureStderr();
    helper->enable();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return daemon.accepted() == 1; }, 10));
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return manager.service.registrations > registrationsBefore; }, 10));
    clock.clock().advance(0.3);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !helper->awaitingAnswer(); }, 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("enable", "recv()", 0));
    EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::answered);
    EXPECT_EQ(helper->answering(), TovrelHelper::Answering::answered);
    EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"enable\n", "enable\n"}));
}

// A stopped or slow daemon that answers after the bound: the command was counted unanswered at its
// bound, and the late "ok" counts when it comes, with the flag read anew; a newer command ends the wait.
TEST_F(HelperClientTest, ALateAnswerAfterTheBoundCounts) {
    FakeServer daemon(socket, {{Answer::hold, ""}});
    int answers = 0;
    helper->onAnswer = [&] { ++answers; };
    helper->enable();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return daemon.accepted() == 1; }, 10));
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(false));
    testing::internal::CaptureStderr();
    clock.clock().advance(HelperProtocol::receiveTimeoutSeconds);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("enable", "recv()", EAGAIN));
    EXPECT_FALSE(helper->awaitingAnswer());
    EXPECT_EQ(helper->answering(), TovrelHelper::Answering::silent);
    EXPECT_EQ(answers, 1);
    setIoreg("\"SleepDisabled\" = Yes\n", 0);
    clock.clock().advance(2.5);
    daemon.answerHeld();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return answers == 2; }, 10));
    EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::answered);
    EXPECT_EQ(helper->answering(), TovrelHelper::Answering::answered);
    EXPECT_EQ(helper->sleepDisabledLiveState(), std::optional<bool>(true)) << "read anew after the late answer";

    // A newer command stands for it: the older one's late answer is not waited for.
    helper->disable();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return daemon.accepted() == 2; }, 10));
    testing::internal::CaptureStderr();
    clock.clock().advance(HelperProtocol::receiveTimeoutSeconds);
    (void)testing::internal::GetCapturedStderr();
    helper->enable();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return daemon.accepted() == 3; }, 10));
    daemon.answerHeld();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !helper->awaitingAnswer(); }, 10));
    EXPECT_EQ(helper->lastCommand().command, "enable");
    EXPECT_EQ(helper->lastCommand().delivery, TovrelHelper::Delivery::answered);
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
            // A full descriptor table, so that socket() itself fails; the run loop that follows the
            // command is made before.
            (void)platform::RunLoop::main().pollDescriptor();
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
            (void)platform::RunLoop::main().runUntil([&] { return !helper->awaitingAnswer(); }, 10);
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
        {"the tool cannot start", [&] { ioreg.removeTool(); }},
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
