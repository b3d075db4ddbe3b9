// The main run loop on the virtual clock: modes, timer firing order, handlers that change their own
// timers, nested runs, descriptor sources, and the seam another event loop drives it through.

#include "platform/RunLoop.h"
#include "platform/VirtualClock.h"

#include <gtest/gtest.h>

#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

class RunLoopTest : public ::testing::Test {
protected:
    VirtualClockScope scope;
    VirtualClock& clock = scope.clock();
    RunLoop& loop = RunLoop::main();
    const double start = clock.now();
    std::vector<std::string> log;

    // Seconds since the test began, to read fire times.
    double t() const { return clock.now() - start; }
    std::function<void()> note(const std::string& what) {
        return [this, what] { log.push_back(what + "@" + std::to_string(int(t() * 10 + 0.5))); };
    }
};

using Log = std::vector<std::string>;

TEST_F(RunLoopTest, DefaultModeTimerWaitsWhileTrackingAndCommonTimerFires) {
    Timer common, deflt;
    common.schedule(1, note("common"), RunLoopMode::Common, 1);
    deflt.schedule(1, note("default"), RunLoopMode::Default);

    loop.pushMode(RunLoopMode::EventTracking);  // a menu opens
    clock.advance(2.5);
    EXPECT_EQ(log, (Log{"common@10", "common@20"}));
    EXPECT_TRUE(deflt.isValid());

    loop.popMode();  // the menu closes: the overdue default-mode timer fires on the next pass
    clock.runDue();
    EXPECT_EQ(log, (Log{"common@10", "common@20", "default@25"}));
    EXPECT_FALSE(deflt.isValid());
}

TEST_F(RunLoopTest, ModalRunInsideAHandlerFiresOnlyItsModes) {
    Timer modalOnly, deflt, opener, common;
    modalOnly.schedule(2, note("modal"), RunLoopMode::Modal);
    deflt.schedule(2, note("default"), RunLoopMode::Default);
    common.schedule(3, note("common"), RunLoopMode::Common);
    opener.schedule(1, [&] {
        log.push_back("alert");
        loop.runInMode(RunLoopMode::Modal, 3);  // an alert held open for 3 s
        log.push_back(loop.currentMode() == RunLoopMode::Default ? "back" : "wrong mode");
    });
    clock.advance(5);
    EXPECT_EQ(log, (Log{"alert", "modal@20", "common@30", "back", "default@40"}));
    EXPECT_DOUBLE_EQ(t(), 5);
}

TEST_F(RunLoopTest, StopEndsANestedRunEarly) {
    Timer stopper;
    stopper.schedule(1, [&] { loop.stop(); });
    loop.runInMode(RunLoopMode::EventTracking, 10);
    EXPECT_DOUBLE_EQ(t(), 1);
    EXPECT_EQ(loop.currentMode(), RunLoopMode::Default);
}

TEST_F(RunLoopTest, NestedModesRunOnlyTheInnermostModesTimers) {
    Timer tracking, common;
    tracking.schedule(1, note("tracking"), RunLoopMode::EventTracking, 1);
    common.schedule(1, note("common"), RunLoopMode::Common, 1);
    loop.pushMode(RunLoopMode::EventTracking);
    clock.advance(1);
    loop.pushMode(RunLoopMode::Modal);  // an alert raised from an open menu
    clock.advance(1);
    loop.popMode();
    EXPECT_EQ(loop.currentMode(), RunLoopMode::EventTracking);
    clock.runDue();  // back in the menu: its overdue timer fires
    loop.popMode();
    EXPECT_EQ(loop.currentMode(), RunLoopMode::Default);
    clock.advance(1);
    EXPECT_EQ(log, (Log{"tracking@10", "common@10", "common@20", "tracking@20", "common@30"}));
}

TEST_F(RunLoopTest, ItemsDueTogetherRunInPostingOrder) {
    Timer a, b;
    a.schedule(1, note("a"));
    MainQueue::asyncAfter(1, note("task"));
    b.schedule(1, note("b"));
    MainQueue::async(note("now1"));
    MainQueue::async(note("now2"));
    clock.advance(1);
    EXPECT_EQ(log, (Log{"now1@0", "now2@0", "a@10", "task@10", "b@10"}));
}

TEST_F(RunLoopTest, AdvanceStepsToEachDeadlineIncludingOnesScheduledOnTheWay) {
    Timer repeating, chained;
    repeating.schedule(1, note("tick"), RunLoopMode::Common, 1);
    Timer first;
    first.schedule(0.5, [&] { chained.schedule(0.7, note("chained")); });
    clock.advance(3.5);
    EXPECT_EQ(log, (Log{"tick@10", "chained@12", "tick@20", "tick@30"}));
    // Bounded: it stops at exactly the requested time, with the repeating timer still armed.
    EXPECT_DOUBLE_EQ(t(), 3.5);
    EXPECT_DOUBLE_EQ(repeating.fireDate() - start, 4);
}

TEST_F(RunLoopTest, HandlersMayInvalidateRescheduleOrDestroyTimers) {
    // Invalidates itself on the third tick.
    Timer selfStop;
    int ticks = 0;
    selfStop.schedule(1, [&] { if (++ticks == 3) selfStop.invalidate(); }, RunLoopMode::Common, 1);

    // A settling delay: each firing restarts the same timer with a longer delay.
    Timer settle;
    int settles = 0;
    std::function<void()> again = [&] {
        log.push_back("settle@" + std::to_string(int(t() * 10 + 0.5)));
        if (++settles < 3) settle.schedule(settles, again);
    };
    settle.schedule(1, again);

    // Destroys its owner (and so itself) from its own handler.
    auto owned = std::make_unique<Timer>();
    owned->schedule(2, [&] { owned.reset(); }, RunLoopMode::Common, 1);

    // The first of two timers due together invalidates the second, which must then not fire.
    Timer killer, victim;
    killer.schedule(4, [&] { victim.invalidate(); });
    victim.schedule(4, note("victim"));

    clock.advance(10);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(selfStop.isValid());
    EXPECT_EQ(log, (Log{"settle@10", "settle@20", "settle@40"}));
    EXPECT_EQ(owned, nullptr);
    EXPECT_FALSE(victim.isValid());
}

TEST_F(RunLoopTest, RepeatingTimerSkipsFiringsMissedWhileTimeJumped) {
    Timer repeating;
    repeating.schedule(1, note("tick"), RunLoopMode::Common, 1);
    clock.moveOnly(5.5);
    EXPECT_TRUE(log.empty());
    clock.runDue();
    EXPECT_EQ(log, (Log{"tick@55"}));  // one late firing, not five
    EXPECT_DOUBLE_EQ(repeating.fireDate() - start, 6);
}

TEST_F(RunLoopTest, CancelledWorkItemDoesNotRun) {
    auto kept = std::make_shared<WorkItem>(note("kept"));
    auto cancelled = std::make_shared<WorkItem>(note("cancelled"));
    MainQueue::asyncAfter(0.12, kept);
    MainQueue::asyncAfter(0.12, cancelled);
    cancelled->cancel();
    clock.advance(1);
    EXPECT_EQ(log, (Log{"kept@1"}));
}

TEST_F(RunLoopTest, DescriptorSourceWaitsForItsMode) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int calls = 0;
    int id = loop.addDescriptor(fds[0], RunLoopMode::Default, [&] {
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ++calls;
    });
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    loop.pushMode(RunLoopMode::EventTracking);
    loop.dispatch();
    EXPECT_EQ(calls, 0);
    loop.popMode();
    loop.dispatch();
    EXPECT_EQ(calls, 1);
    loop.removeDescriptor(id);
    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    loop.dispatch();
    EXPECT_EQ(calls, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(RunLoopTest, ModeScopesLeftOutOfOrderOrTwiceNeverStrandTheLoop) {
    Timer deflt;
    deflt.schedule(1, note("default"), RunLoopMode::Default, 1);
    const auto menu = loop.enterMode(RunLoopMode::EventTracking);
    const auto alert = loop.enterMode(RunLoopMode::Modal);
    loop.leaveMode(menu);  // the menu's scope ends first, while the alert still runs
    EXPECT_EQ(loop.currentMode(), RunLoopMode::Modal);
    loop.leaveMode(menu);  // twice: nothing
    EXPECT_EQ(loop.currentMode(), RunLoopMode::Modal);
    loop.leaveMode(alert);
    EXPECT_EQ(loop.currentMode(), RunLoopMode::Default);
    loop.leaveMode(alert);
    loop.leaveMode(12345);  // never given out
    {
        ModeScope scope(RunLoopMode::EventTracking);
        scope.leave();
        EXPECT_EQ(loop.currentMode(), RunLoopMode::Default);
    }  // the destructor after leave(): nothing
    clock.advance(1);
    EXPECT_EQ(log, (Log{"default@10"}));

    // A popMode() in between takes the latest entry; its token is then simply stale.
    const auto a = loop.enterMode(RunLoopMode::EventTracking);
    const auto b = loop.enterMode(RunLoopMode::Modal);
    loop.popMode();
    loop.leaveMode(b);
    EXPECT_EQ(loop.currentMode(), RunLoopMode::EventTracking);
    loop.leaveMode(a);
    EXPECT_EQ(loop.currentMode(), RunLoopMode::Default);
    EXPECT_THROW(loop.enterMode(RunLoopMode::Common), std::invalid_argument);
}

TEST_F(RunLoopTest, RejectsWhatCannotBeRun) {
    EXPECT_THROW(loop.pushMode(RunLoopMode::Common), std::invalid_argument);
    EXPECT_THROW(loop.runInMode(RunLoopMode::Common, 1), std::invalid_argument);
    EXPECT_THROW(loop.popMode(), std::logic_error);
    EXPECT_THROW(loop.addDescriptor(-1, RunLoopMode::Common, [] {}), std::system_error);
}

TEST_F(RunLoopTest, TimerOutlivingItsLoopIsLeftInvalid) {
    Timer timer;
    timer.schedule(1, [] {});
    RunLoop::resetMain();
    EXPECT_FALSE(timer.isValid());
}

// The seam for another event loop: it watches pollDescriptor(), wakes at nextDeadline() and calls
// dispatch(). Work posted from another thread must make the descriptor readable.
TEST(RunLoopSeam, PostFromAnotherThreadMakesTheDescriptorReadable) {
    RunLoop::resetMain();
    RunLoop& loop = RunLoop::main();
    loop.dispatch();
    pollfd pfd{loop.pollDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 0), 0);

    bool ran = false;
    std::thread([&] { MainQueue::async([&] { ran = true; }); }).join();
    ASSERT_EQ(::poll(&pfd, 1, 0), 1);
    loop.dispatch();
    EXPECT_TRUE(ran);
    EXPECT_EQ(::poll(&pfd, 1, 0), 0);
    RunLoop::resetMain();
}

TEST(RunLoopSeam, DeadlineAllowsForToleranceOnTheRealClock) {
    RunLoop loop(systemClock());
    Timer watchdog, exact;
    watchdog.schedule(30, [] {}, RunLoopMode::Common, 30, 5, &loop);
    ASSERT_TRUE(loop.nextDeadline());
    EXPECT_DOUBLE_EQ(*loop.nextDeadline(), watchdog.fireDate() + 5);
    // A timer without tolerance inside that window sets the wake-up; the watchdog fires with it.
    exact.schedule(33, [] {}, RunLoopMode::Common, 0, 0, &loop);
    EXPECT_DOUBLE_EQ(*loop.nextDeadline(), exact.fireDate());
    // A default-mode timer does not count while the loop tracks a menu.
    Timer later;
    later.schedule(1, [] {}, RunLoopMode::Default, 0, 0, &loop);
    loop.pushMode(RunLoopMode::EventTracking);
    EXPECT_DOUBLE_EQ(*loop.nextDeadline(), exact.fireDate());
    loop.popMode();
}

TEST(RunLoopReal, RunReturnsWhenAnotherThreadAsksItToStop) {
    RunLoop::resetMain();
    RunLoop& loop = RunLoop::main();
    std::thread poster([] { MainQueue::async([] { RunLoop::main().stop(); }); });
    loop.run();  // blocks until the posted stop has run
    poster.join();
    RunLoop::resetMain();
}

TEST(RunLoopReal, TimerFiresOnTheRealClock) {
    RunLoop::resetMain();
    RunLoop& loop = RunLoop::main();
    Timer soon;
    bool fired = false;
    soon.schedule(0.01, [&] { fired = true; });
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, 10));
    RunLoop::resetMain();
}

}  // namespace
