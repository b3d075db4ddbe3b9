// A walk with the laptop on the simulated Mac, set going by `simmac` in another process: the
// detector finds the accelerometer through the registry, wakes its driver, and turns the stepping
// rhythm into a walk and a step count; lying still gives none.

#include "duck/WalkDetector.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/VirtualClock.h"
#include "sim/SimMotionSensor.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

namespace {

class SimulatedWalkTest : public ::testing::Test {
protected:
    SimulatedWalkTest() : install_(&sensor_) {
        detector_.onWalkStart = [this] { ++starts_; };
        detector_.onWalkStop = [this] { ++stops_; };
    }
    ~SimulatedWalkTest() override { detector_.stop(); }

    // Runs `simmac` with the test's sim root; returns its exit status.
    int simmac(std::vector<std::string> args, std::string* out = nullptr) {
        platform::ProcessSpec spec{.path = testenv::binPath("simmac"), .args = std::move(args)};
        spec.out = platform::Output::Pipe;
        spec.err = platform::Output::Pipe;
        auto r = platform::runToCompletion(spec, 30.0);
        if (out) *out = r.out;
        return r.status;
    }
    // The other process's change reaches the sensor through the run loop.
    bool waitForRhythm(std::optional<int> spm) {
        return platform::RunLoop::main().runUntil([&] { return sensor_.observedStepsPerMinute() == spm; }, 10.0);
    }
    platform::VirtualClock& clock() { return clockScope_.clock(); }

    testenv::TempHome home_;
    platform::VirtualClockScope clockScope_;
    sim::SimMotionSensor sensor_;
    platform::ServiceScope<platform::SensorRegistry> install_;
    WalkDetector detector_;
    int starts_ = 0, stops_ = 0;
};

TEST_F(SimulatedWalkTest, WalkingAtAKnownRhythmCountsItsSteps) {
    ASSERT_TRUE(WalkDetector::isHardwareAvailable());
    ASSERT_TRUE(detector_.start());
    clock().advance(3.0);
    EXPECT_FALSE(detector_.isWalking()) << "lying still";

    ASSERT_EQ(simmac({"walk", "start", "120"}), 0);
    ASSERT_TRUE(waitForRhythm(120));
    const double walkBegan = clock().wallNow();
    clock().advance(12.0);
    EXPECT_TRUE(detector_.isWalking());
    EXPECT_EQ(starts_, 1);
    ASSERT_TRUE(detector_.walkStartedAt());
    // Two seconds of motion before the walk is declared, give or take the first reports.
    EXPECT_NEAR(*detector_.walkStartedAt() - walkBegan, 2.1, 0.25);

    ASSERT_EQ(simmac({"walk", "stop"}), 0);
    ASSERT_TRUE(waitForRhythm(std::nullopt));
    const double walkEnded = clock().wallNow();
    clock().advance(4.0);
    EXPECT_FALSE(detector_.isWalking());
    EXPECT_EQ(stops_, 1);
    // Two steps a second from the walk's start to the end of the rhythm.
    const double walked = walkEnded - *detector_.walkStartedAt();
    EXPECT_NEAR(static_cast<double>(detector_.sessionSteps()), 2.0 * walked, 1.5);

    std::string status;
    ASSERT_EQ(simmac({"status"}, &status), 0);
    auto json = platform::parseJson(status);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["motion"]["walking"], false);
    EXPECT_EQ((*json)["motion"]["drivers"]["203"]["ReportInterval"], 70000) << status;
}

TEST_F(SimulatedWalkTest, SlowerRhythmFewerSteps) {
    ASSERT_EQ(simmac({"walk", "start", "80"}), 0);
    ASSERT_TRUE(detector_.start());
    clock().advance(20.0);
    ASSERT_TRUE(detector_.isWalking());
    const double walked = clock().wallNow() - *detector_.walkStartedAt();
    EXPECT_NEAR(static_cast<double>(detector_.sessionSteps()), walked * 80.0 / 60.0, 1.5);
}

TEST_F(SimulatedWalkTest, StandingStillGivesNoWalk) {
    ASSERT_TRUE(detector_.start());
    clock().advance(30.0);
    EXPECT_FALSE(detector_.isWalking());
    EXPECT_EQ(starts_, 0);
    EXPECT_EQ(detector_.sessionSteps(), 0);
    EXPECT_LT(detector_.deltaEMA(), WalkDetector::motionThreshold);
}

TEST_F(SimulatedWalkTest, MacWithoutTheSensor) {
    ASSERT_EQ(simmac({"motion", "absent"}), 0);
    EXPECT_FALSE(WalkDetector::isHardwareAvailable());
    EXPECT_FALSE(detector_.start());
    ASSERT_EQ(simmac({"motion", "present"}), 0);
    EXPECT_TRUE(detector_.start()) << "the next start tries again";
}

TEST_F(SimulatedWalkTest, SimmacRejectsBadArguments) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"walk"}, {"walk", "start", "fast"}, {"walk", "start", "10"}, {"walk", "start", "120x"},
             {"walk", "stop", "now"}, {"motion"}, {"motion", "maybe"}}) {
        EXPECT_EQ(simmac(args), 2) << args.size();
    }
    std::string status;
    ASSERT_EQ(simmac({"status"}, &status), 0);
    EXPECT_EQ((*platform::parseJson(status))["motion"]["stepsPerMinute"], nullptr) << "nothing changed";
}

}  // namespace
