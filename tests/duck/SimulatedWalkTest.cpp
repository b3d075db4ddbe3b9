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

#include <set>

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

// The accelerometer takes a report every "ReportInterval" and hands it over at once, or, with a
// longer "BatchInterval", together with the others of its batch, each with the moment it was taken.
TEST_F(SimulatedWalkTest, ReportsAreHandedOverAtOnceOrOnceABatch) {
    struct Case {
        const char* what;
        std::int32_t batchUs;  // 0: not set
        int handovers;         // in 3 s
    } cases[] = {{"no batch", 0, 42}, {"a batch shorter than a report", 10000, 42}, {"batches of 1 s", 1000000, 3}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto driver = sim::SimMotionSensor::kAccelService + sim::SimMotionSensor::kDriverOffset;
        sensor_.setProperty(driver, "SensorPropertyReportingState", 1);
        sensor_.setProperty(driver, "SensorPropertyPowerState", 1);
        sensor_.setProperty(driver, "ReportInterval", 70000);
        sensor_.setProperty(driver, "BatchInterval", k.batchUs);
        auto device = sensor_.createDevice(sim::SimMotionSensor::kAccelService);
        ASSERT_TRUE(device);
        ASSERT_EQ(device->open(), 0);
        std::uint8_t buffer[22];
        std::vector<double> taken;
        std::set<double> handedOverAt;
        device->registerInputReportCallback(buffer, sizeof buffer, [&](const std::uint8_t*, std::size_t, double at) {
            taken.push_back(at);
            handedOverAt.insert(clock().now());
        });
        const double start = clock().now();
        device->scheduleWithRunLoop(platform::RunLoop::main(), platform::RunLoopMode::Common);
        clock().advance(3.0 + 1e-3);
        device->unscheduleFromRunLoop(platform::RunLoop::main(), platform::RunLoopMode::Common);
        device->close();
        ASSERT_EQ(taken.size(), 42u) << "one every 70 ms";
        for (size_t i = 0; i < taken.size(); ++i) EXPECT_NEAR(taken[i], start + 0.07 * static_cast<double>(i + 1), 1e-6);
        EXPECT_EQ(handedOverAt.size(), static_cast<size_t>(k.handovers));
    }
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
