// Serial queues: order, sync from the main thread, their timers under the virtual clock (results
// posted to the main queue) and on the real clock, and what destroying a queue or timer does.

#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"
#include "platform/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <vector>

using namespace platform;

namespace {

// One async task per number goes in from the main thread, and the sync that follows doubles as the
// barrier that makes the results readable here.
TEST(SerialQueue, RunsTasksInOrderOnItsOwnThreadAndSyncWaits) {
    SerialQueue queue("test.order");
    std::vector<int> seen;  // touched only on the queue's thread until the sync below returns
    for (int i = 0; i < 100; ++i) queue.async([&seen, i] { seen.push_back(i); });
    bool onQueue = false;
    // sync queues behind the 100 async tasks, so its return means they have all run. Without that
    // wait the main thread would read the vector while the queue's thread was still filling it.
    queue.sync([&] { onQueue = queue.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(queue.syncValue<int>([] { return 42; }), 42);
}

TEST(SerialQueue, SyncHandsBackTheTasksException) {
    SerialQueue queue("test.throw");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(queue.syncValue<int>([] { return 1; }), 1);  // the queue keeps working
}

TEST(SerialQueueDeathTest, SyncFromItsOwnThreadAborts) {
    // The "threadsafe" style runs the test again in a fresh process instead of only forking this
    // one, which matters when threads are about. The queue is built inside the death statement, so
    // its thread belongs to the process that dies.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("test.deadlock");
            queue.sync([&] { queue.sync([] {}); });
        },
        "would deadlock");
}

TEST(SerialQueue, ThreadBlocksEverySignal) {
    SerialQueue queue("test.signals");
    sigset_t mask;
    // With a null set, pthread_sigmask changes nothing and only reports the calling thread's mask,
    // so it has to be called from a task on the queue.
    queue.sync([&] { pthread_sigmask(SIG_BLOCK, nullptr, &mask); });
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGPWR}) EXPECT_TRUE(sigismember(&mask, s)) << s;
}

TEST(SerialQueue, DestroyedFromItsOwnTaskDropsTheRest) {
    auto queue = std::make_unique<SerialQueue>("test.selfdestroy");
    std::promise<void> go, destroyed;
    std::atomic<bool> laterRan{false};
    // The first task holds the queue until go is set, so the second task is certainly waiting
    // behind it when the queue is destroyed.
    queue->async([&] {
        go.get_future().wait();
        queue.reset();
        destroyed.set_value();
    });
    queue->async([&] { laterRan = true; });
    go.set_value();
    destroyed.get_future().wait();
    EXPECT_FALSE(laterRan);
}

class QueueTimerVirtual : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the virtual clock is in place
    // before the queue exists and is taken away only after the queue has gone.
    VirtualClockScope scope;
    VirtualClock& clock = scope.clock();
    const double start = clock.now();
    SerialQueue queue{"test.timers"};
};

TEST_F(QueueTimerVirtual, RepeatingTimerPostsResultsThatAdvanceRuns) {
    QueueTimer poll(queue);
    std::vector<double> delivered;  // main thread only
    int ticks = 0;                  // queue thread only
    poll.schedule(1, 1, 0, [&] {
        EXPECT_TRUE(queue.isCurrent());
        const double at = clock.now() - start;
        ++ticks;
        MainQueue::async([&delivered, at] { delivered.push_back(at); });
    });
    // Deadlines 1, 2 and 3 fall within 3.5 seconds and 4 does not. The results posted to the main
    // queue have also run by the time advance returns, so they can be checked at once.
    clock.advance(3.5);
    EXPECT_EQ(delivered, (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(poll.isScheduled());
    poll.cancel();
    clock.advance(5);
    // The counter belongs to the queue's thread, so it is read there through a sync. It stays at 3
    // although five more seconds passed after the cancel.
    EXPECT_EQ(queue.syncValue<int>([&] { return ticks; }), 3);
    EXPECT_FALSE(poll.isScheduled());
}

TEST_F(QueueTimerVirtual, OneShotRescheduleAndFiringsAcrossQueuesInDeadlineOrder) {
    SerialQueue other("test.other");
    QueueTimer a(queue), b(other), c(queue);
    std::vector<std::string> order;  // main thread only
    // The label is captured by value because the handler runs after this call has returned.
    // Handlers from both queues append through the main queue, so the vector needs no lock.
    auto report = [&](std::string what) {
        return [&order, what] { MainQueue::async([&order, what] { order.push_back(what); }); };
    };
    a.schedule(2, 0, 0, report("a"));
    b.schedule(1.5, 0, 0, report("b"));
    c.schedule(1, 0, 0, report("never"));
    c.schedule(3, 0, 0, report("c"));  // replaces the earlier schedule
    Timer mainTimer;
    mainTimer.schedule(1.75, [&] { order.push_back("main"); });
    // A deadline equal to the new time counts as reached: b fires at 1.5, the main timer at 1.75
    // and a at 2. The replaced deadline of c at 1 would have come first.
    clock.advance(2);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "main", "a"}));
    EXPECT_FALSE(a.isScheduled());
    clock.advance(2);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "main", "a", "c"}));
}

TEST_F(QueueTimerVirtual, HandlerMayCancelOrDestroyItsOwnTimer) {
    QueueTimer selfCancel(queue);
    int ticks = 0;
    selfCancel.schedule(1, 1, 0, [&] {
        if (++ticks == 2) selfCancel.cancel();
    });
    auto owned = std::make_unique<QueueTimer>(queue);
    // The handler destroys the timer that is running it. The pointer is captured by reference and
    // lives in the test body, so it can still be checked afterwards.
    owned->schedule(1, 1, 0, [&] { owned.reset(); });
    clock.advance(5);
    EXPECT_EQ(queue.syncValue<int>([&] { return ticks; }), 2);
    EXPECT_EQ(owned, nullptr);
}

TEST_F(QueueTimerVirtual, DestroyingTheQueueCancelsItsTimers) {
    auto gone = std::make_unique<SerialQueue>("test.gone");
    QueueTimer timer(*gone);
    timer.schedule(1, 1, 0, [] {});
    gone.reset();
    EXPECT_FALSE(timer.isScheduled());
    clock.advance(3);  // nothing left to fire, and nothing waits on the dead queue
    EXPECT_THROW(timer.schedule(1, 0, 0, [] {}), std::logic_error);
}

TEST(QueueTimerReal, FiresOnTheQueueThread) {
    SerialQueue queue("test.real");
    QueueTimer timer(queue);
    std::promise<bool> fired;
    // An interval of 0 means one firing; a second would set the promise twice, which throws.
    timer.schedule(0.01, 0, 0.01, [&] { fired.set_value(queue.isCurrent()); });
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

}  // namespace
