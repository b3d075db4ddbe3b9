// The virtual clock's verbs: what each moves and what each runs.

#include "platform/RunLoop.h"
#include "platform/VirtualClock.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace platform;

namespace {

// Both readings are compared as differences from the start, so the checks hold whatever instant
// the virtual clock begins at.
TEST(VirtualClock, VerbsMoveTheirClocks) {
    VirtualClockScope scope;
    VirtualClock& clock = scope.clock();
    EXPECT_EQ(&Clock::current(), &clock);
    EXPECT_EQ(&RunLoop::main().clock(), &clock);
    const double mono = clock.now(), wall = clock.wallNow();

    int fired = 0;
    Timer timer;
    timer.schedule(1, [&] { ++fired; });
    clock.moveOnly(2);  // moves both clocks, runs nothing
    EXPECT_DOUBLE_EQ(clock.now() - mono, 2);
    EXPECT_DOUBLE_EQ(clock.wallNow() - wall, 2);
    EXPECT_EQ(fired, 0);
    clock.runDue();
    EXPECT_EQ(fired, 1);

    // The wall offset becomes 2 + 3600 = 3602 while the monotonic one stays at 2.
    clock.jumpWall(3600);  // a sleep and wake: wall time only
    EXPECT_DOUBLE_EQ(clock.now() - mono, 2);
    EXPECT_DOUBLE_EQ(clock.wallNow() - wall, 3602);

    clock.advance(0.5);
    EXPECT_DOUBLE_EQ(clock.now() - mono, 2.5);
    EXPECT_DOUBLE_EQ(clock.wallNow() - wall, 3602.5);
}

TEST(VirtualClock, ScopeRestoresTheSystemClock) {
    { VirtualClockScope scope; }
    // The inner block has already destroyed the scope, so these checks see what its end put back.
    EXPECT_FALSE(Clock::current().isVirtual());
    EXPECT_FALSE(RunLoop::main().clock().isVirtual());
    RunLoop::resetMain();
}

// The function holds itself by reference and queues another run each time, so the queue never
// empties at this instant. runDue() must throw, or the test would not end.
TEST(VirtualClock, WorkThatRepostsItselfAtOneInstantIsReportedNotHung) {
    VirtualClockScope scope;
    std::function<void()> again = [&] { MainQueue::async(again); };
    MainQueue::async(again);
    EXPECT_THROW(scope.clock().runDue(), std::runtime_error);
}

}  // namespace
