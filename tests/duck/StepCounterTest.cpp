// The step counter: gravity is separated from the bounce, a step is a rising crossing of the
// threshold, and steps closer than the minimum gap are not counted.

#include "duck/StepCounter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Drives the counter with samples straight down (y only) of a given magnitude.
struct Feed {
    StepCounter counter;
    double now = 100.0;
    bool sample(double magnitude, double dt = 0.05) {
        now += dt;
        return counter.processSample(0, -magnitude, 0, now);
    }
    // Raises the smoothed signal above the threshold and lets it fall back; returns the steps counted.
    int pulse(double dtUp = 0.05) {
        int steps = 0;
        steps += sample(1.5, dtUp);
        for (int i = 0; i < 3; ++i) steps += sample(1.5, 0.0);
        for (int i = 0; i < 12; ++i) steps += sample(0.8, 0.0);
        return steps;
    }
};

TEST(StepCounter, StillDeviceCountsNothing) {
    Feed f;
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(f.sample(1.0));
    EXPECT_EQ(f.counter.sessionSteps, 0);
}

TEST(StepCounter, FirstCrossingAfterResetCountsAtOnce) {
    Feed f;
    // m = 1.5: gravity 1.025, s = 0.475, signal 0.19 > 0.08 on the very first sample.
    EXPECT_TRUE(f.sample(1.5));
    EXPECT_EQ(f.counter.sessionSteps, 1);
}

TEST(StepCounter, SignalStayingAboveCountsOneStep) {
    Feed f;
    int steps = 0;
    for (int i = 0; i < 20; ++i) steps += f.sample(1.3);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(f.counter.sessionSteps, 1);
}

TEST(StepCounter, MinimumGapBetweenSteps) {
    struct Case {
        double gap;
        int expectedSteps;
    } cases[] = {{0.29, 1}, {0.5, 2}};
    for (const auto& c : cases) {
        Feed f;
        f.now = 10.0;
        f.pulse(0.0);
        f.now = 10.0 + c.gap;  // the next rise happens exactly `gap` after the first step
        f.pulse(0.0);
        EXPECT_EQ(f.counter.sessionSteps, c.expectedSteps) << "gap " << c.gap;
    }
}

TEST(StepCounter, CrossingAtExactlyTheGapCounts) {
    Feed f;
    f.now = 0.0;
    f.pulse(0.0);
    f.now = 0.3;  // 0.3 - 0.0 is exactly the gap
    ASSERT_EQ(f.now - 0.0, 0.3);
    f.pulse(0.0);
    EXPECT_EQ(f.counter.sessionSteps, 2);
}

TEST(StepCounter, RejectedEarlyCrossingCannotCountLater) {
    Feed f;
    f.now = 10.0;
    f.pulse(0.0);
    // Rise again 0.1 s later and stay above for a full second: the early crossing is spent.
    f.now = 10.1;
    int steps = 0;
    for (int i = 0; i < 20; ++i) steps += f.sample(1.5, 0.05);
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(f.counter.sessionSteps, 1);
    // Only a fall to the threshold and a new rise counts again.
    for (int i = 0; i < 12; ++i) f.sample(0.8, 0.05);
    EXPECT_EQ(f.pulse(0.05), 1);
}

TEST(StepCounter, ResetKeepsTuningAndStartsOver) {
    Feed f;
    f.counter.stepThreshold = 0.5;
    f.pulse(0.0);
    EXPECT_EQ(f.counter.sessionSteps, 0) << "a 0.19 g signal is below a 0.5 g threshold";
    f.counter.stepThreshold = 0.08;
    f.pulse(1.0);
    ASSERT_EQ(f.counter.sessionSteps, 1);
    f.counter.stepThreshold = 0.5;
    f.counter.reset();
    EXPECT_EQ(f.counter.sessionSteps, 0);
    EXPECT_EQ(f.counter.stepThreshold, 0.5);
    // After the reset a crossing right away counts: there is no previous step to be too close to.
    f.counter.stepThreshold = 0.08;
    EXPECT_TRUE(f.sample(1.5, 0.0));
}

TEST(StepCounter, RegularBounceCountsOneStepPerCycle) {
    // Two steps a second for ten seconds, sampled every 70 ms as the sensor delivers.
    StepCounter counter;
    const double pi = std::acos(-1.0);
    double t = 0;
    for (; t < 10.0; t += 0.07) counter.processSample(0, 0, -(1 + 0.35 * std::sin(2 * pi * 2.0 * t)), t);
    EXPECT_NEAR(static_cast<double>(counter.sessionSteps), 20.0, 1.0);
}

}  // namespace
