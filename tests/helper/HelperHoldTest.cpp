// The helper's hold on the virtual clock: what it sends again and when, against a stand-in daemon
// that answers as each case needs, with the system's flag from a stand-in `ioreg` and the
// registration from a fake service manager.

#include "engine/HelperHold.h"
#include "engine/TovrelHelper.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/VirtualClock.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/FakeServer.h"
#include "tests/helper/support/FakeServiceManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace helpertest;
using Status = platform::AppService::Status;

class HelperHoldTest : public ::testing::Test {
protected:
    HelperHoldTest() {
        helper->onAnswer = [this] {
            ++ended;
            hold.commandEnded();
        };
        hold.onChange = [this] { ++changes; };
    }

    // The stand-in has read `n` commands and the client has seen the last one end.
    int commands(int n) {
        auto& loop = platform::RunLoop::main();
        EXPECT_TRUE(loop.runUntil([&] { return server->accepted() >= n; }, 10)) << "expected " << n << " commands";
        EXPECT_TRUE(loop.runUntil([&] { return !helper->awaitingAnswer(); }, 10));
        return server->accepted();
    }
    // Moves the clock by `seconds`; true when a command has started by then (it may have ended too).
    bool sentAfter(double seconds) {
        const int before = ended;
        clock.clock().advance(seconds);
        return helper->awaitingAnswer() || ended > before;
    }
    void serve(std::vector<Answer> script) {
        server.reset();  // the old one's socket goes first
        server = std::make_unique<FakeServer>(socket, std::move(script));
    }
    std::string lastRequest() const { return server->requests().empty() ? "" : server->requests().back(); }

    testenv::TempHome home;
    StandInIoreg ioreg;
    const std::string socket = home.dir() + "/helper.sock";
    FakeServiceManager manager;
    platform::ServiceScope<platform::ServiceManager> scope{&manager};
    platform::VirtualClockScope clock;
    std::unique_ptr<TovrelHelper> helper = TovrelHelper::makeForTesting(socket, [](double) {});
    TovrelHelper::SharedScope shared{*helper};
    std::unique_ptr<FakeServer> server;
    HelperHold hold;
    int changes = 0;
    int ended = 0;  // commands that ended
};

// Read and not taken: the daemon says so (a connection closed after the greeting is tried again
// by the client itself).
const Answer unanswered{Answer::reply, "no\n"};

// A hold whose "enable" goes unanswered is sent again after 2 s, then every 4 s, until the daemon
// answers; a daemon that ended after answering is re-armed 1 s later; stop() ends it all.
TEST_F(HelperHoldTest, AHoldNotTakenIsSentAgainBackingOffUntilAnswered) {
    serve({unanswered, unanswered, unanswered, {}});
    testing::internal::CaptureStderr();
    helper->enable();
    hold.hold();
    EXPECT_EQ(commands(1), 1);
    EXPECT_TRUE(hold.retrying());
    // An attempt ends at its start or up to the end of the step that started it, so each next one
    // is looked for in a window that widens by that step.
    EXPECT_FALSE(sentAfter(1.9));
    EXPECT_TRUE(sentAfter(0.2)) << "2 s after the first";
    EXPECT_EQ(commands(2), 2);
    EXPECT_FALSE(sentAfter(3.8));
    EXPECT_TRUE(sentAfter(0.4)) << "then 4 s";
    EXPECT_EQ(commands(3), 3);
    EXPECT_FALSE(sentAfter(3.6));
    EXPECT_TRUE(sentAfter(0.6)) << "and 4 s again, the longest pause";
    EXPECT_EQ(commands(4), 4);
    EXPECT_FALSE(hold.retrying()) << "answered";
    EXPECT_FALSE(sentAfter(30));
    EXPECT_EQ(server->requests(), std::vector<std::string>(4, "enable\n"));

    hold.daemonEnded();
    EXPECT_FALSE(sentAfter(0.9));
    EXPECT_TRUE(sentAfter(0.2)) << "a lost hold is re-armed 1 s after its daemon ended";
    EXPECT_EQ(commands(5), 5);
    EXPECT_FALSE(hold.retrying());

    hold.stop();
    hold.daemonEnded();
    EXPECT_FALSE(sentAfter(30)) << "nothing after stop";
    EXPECT_EQ(changes, 0) << "a hold raises no warning";
    (void)testing::internal::GetCapturedStderr();
}

// A release is done once the system's flag reads off after its "disable" ended, answered or not.
// While the flag reads on it warns and sends "disable" again with the same back-off, also after an
// answer (the daemon's pmset may have failed); the next attempt that ends with the flag off ends it.
TEST_F(HelperHoldTest, AReleaseIsWatchedUntilTheFlagReadsOff) {
    struct Case {
        const char* name;
        Answer answer;
    } cases[] = {{"unanswered", unanswered}, {"answered, the flag still on", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({c.answer});
        changes = 0;
        ioreg.sleepDisabled(true);
        testing::internal::CaptureStderr();
        helper->disable();
        hold.release();
        EXPECT_EQ(commands(1), 1);
        EXPECT_TRUE(hold.stillDisabled());
        EXPECT_EQ(changes, 1);
        EXPECT_TRUE(sentAfter(2));
        EXPECT_EQ(commands(2), 2);
        EXPECT_EQ(lastRequest(), "disable\n");
        EXPECT_TRUE(hold.stillDisabled());
        EXPECT_EQ(changes, 1) << "told once";
        ioreg.sleepDisabled(false);
        EXPECT_FALSE(sentAfter(3.9));
        EXPECT_TRUE(sentAfter(0.2));
        EXPECT_EQ(commands(3), 3);
        EXPECT_FALSE(hold.stillDisabled());
        EXPECT_EQ(changes, 2);
        EXPECT_FALSE(hold.retrying());
        EXPECT_FALSE(sentAfter(30));
        (void)testing::internal::GetCapturedStderr();
    }
}

// Without a registration nothing can be sent, and the flag alone tells: the release is watched for
// as long as it reads on (a daemon that ended with its hold when its approval was withdrawn), and a
// release of sleep that reads off at once needs nothing. check() finds sleep left disabled when
// nothing of this process asked for it, and retryNow() reads the flag again at once.
TEST_F(HelperHoldTest, WithoutARegistrationTheFlagAloneEndsTheWatch) {
    serve({{}});
    manager.service.status_ = Status::requiresApproval;
    ioreg.sleepDisabled(false);
    hold.release();
    EXPECT_FALSE(hold.stillDisabled());
    EXPECT_FALSE(hold.retrying()) << "sleep is on: nothing to watch";

    ioreg.sleepDisabled(true);
    clock.clock().advance(2.1);  // past the cached reading
    hold.check();
    EXPECT_TRUE(hold.stillDisabled());
    EXPECT_EQ(changes, 1);
    const size_t readings = ioreg.runs();
    clock.clock().advance(6.5);
    EXPECT_EQ(ioreg.runs(), readings + 2) << "read again at each retry, 2 s and then 4 s on";
    EXPECT_TRUE(hold.stillDisabled()) << "watched as long as the flag reads on";
    ioreg.sleepDisabled(false);
    hold.retryNow();
    EXPECT_FALSE(hold.stillDisabled());
    EXPECT_FALSE(hold.retrying());
    EXPECT_FALSE(sentAfter(30));
    EXPECT_EQ(server->accepted(), 0) << "nothing was ever sent";

    // A hold while not registered retries nothing.
    hold.hold();
    EXPECT_FALSE(hold.retrying());
    hold.daemonEnded();
    EXPECT_FALSE(hold.retrying());
}

// A registration approved with nothing heard from its daemon gets the command the hold wants, once:
// not while it is not enabled, not again once an answer came, and not while a command is in
// flight; a hold sends "enable", a release "disable".
TEST_F(HelperHoldTest, ConfirmAsksADaemonNothingWasHeardFromForWhatTheHoldWants) {
    serve({{}});
    ioreg.sleepDisabled(false);
    manager.service.status_ = Status::requiresApproval;
    hold.release();
    hold.confirm();
    EXPECT_FALSE(sentAfter(0)) << "not enabled: nothing to ask";

    manager.service.status_ = Status::enabled;
    hold.confirm();
    EXPECT_EQ(commands(1), 1);
    EXPECT_EQ(lastRequest(), "disable\n");
    EXPECT_EQ(helper->answering(), TovrelHelper::Answering::answered);
    hold.confirm();
    EXPECT_FALSE(sentAfter(0)) << "answered already";

    // Held now: the "disable" answered is no answer to it.
    hold.hold();
    hold.confirm();
    hold.confirm();
    EXPECT_EQ(commands(2), 2) << "one command, not one per call";
    EXPECT_EQ(lastRequest(), "enable\n");
}

// A released hold whose daemon was found absent sends nothing more by itself: confirm() asks it
// again, but at most once in reaskSecs however often it is called, and the daemon that came up
// meanwhile answers.
TEST_F(HelperHoldTest, ConfirmAsksAgainADaemonThatFailedAtAPace) {
    ioreg.sleepDisabled(false);
    manager.service.status_ = Status::enabled;
    hold.release();
    auto& loop = platform::RunLoop::main();
    hold.confirm();
    ASSERT_TRUE(loop.runUntil([&] { return helper->answering() == TovrelHelper::Answering::absent; }, 10));
    EXPECT_FALSE(hold.retrying()) << "the flag reads off: the release has taken";

    serve({{}, {}});
    hold.confirm();
    EXPECT_FALSE(sentAfter(0)) << "asked just now";
    EXPECT_FALSE(sentAfter(HelperHold::reaskSecs / 2)) << "nothing goes out by itself";
    clock.clock().advance(HelperHold::reaskSecs / 2);
    hold.confirm();
    hold.confirm();
    EXPECT_EQ(commands(1), 1) << "one command, not one per call";
    EXPECT_EQ(lastRequest(), "disable\n");
    EXPECT_EQ(helper->answering(), TovrelHelper::Answering::answered);
    clock.clock().advance(HelperHold::reaskSecs);
    hold.confirm();
    EXPECT_FALSE(sentAfter(0)) << "answered: nothing to ask";
}

// Approval withdrawn while held: the release that follows cannot be sent, yet sleep was left
// disabled by the daemon that ended, so it warns; approval given again lets "disable" go out.
TEST_F(HelperHoldTest, AReleaseAfterTheApprovalWasWithdrawnWarnsAndResumesWithIt) {
    serve({{}});
    ioreg.sleepDisabled(true);
    helper->enable();
    hold.hold();
    EXPECT_EQ(commands(1), 1);
    manager.service.status_ = Status::requiresApproval;
    helper->disable();
    hold.release();
    EXPECT_TRUE(hold.stillDisabled());
    EXPECT_FALSE(sentAfter(6.5)) << "nothing goes out without a registration";
    manager.service.status_ = Status::enabled;
    EXPECT_TRUE(sentAfter(4));
    EXPECT_EQ(commands(2), 2);
    EXPECT_EQ(lastRequest(), "disable\n");
    EXPECT_TRUE(hold.stillDisabled()) << "the stand-in runs no pmset";
    ioreg.sleepDisabled(false);
    hold.retryNow();
    EXPECT_EQ(commands(3), 3);
    EXPECT_FALSE(hold.stillDisabled());
}

}  // namespace
