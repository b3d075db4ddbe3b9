// The walk detector's state machine, driven report by report through a fake sensor: how the
// accelerometer is found and woken, when a walk starts and stops, and what stop() does.

#include "duck/WalkDetector.h"

#include "platform/Services.h"
#include "platform/VirtualClock.h"
#include "tests/duck/support/DuckTestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using platform::Json;
using Service = platform::SensorRegistry::Service;

struct FakeSensor;

struct FakeDevice : platform::HIDDevice {
    FakeSensor* sensor;
    Json props;
    explicit FakeDevice(FakeSensor* s, Json p) : sensor(s), props(std::move(p)) {}
    ~FakeDevice() override;
    std::optional<Json> property(const std::string& key) const override {
        if (!props.contains(key)) return std::nullopt;
        return props[key];
    }
    int open() override;
    void close() override;
    void registerInputReportCallback(std::uint8_t* buffer, std::size_t length, ReportCallback cb) override;
    void scheduleWithRunLoop(platform::RunLoop&, platform::RunLoopMode modes) override;
    void unscheduleFromRunLoop(platform::RunLoop&, platform::RunLoopMode) override;
};

struct FakeSensor : platform::SensorRegistry {
    std::map<Service, Json> devices;  // service -> properties
    std::vector<Service> drivers;
    std::vector<std::string> writes;  // "service key=value"
    int openResult = 0;
    int opens = 0, closes = 0;
    bool scheduled = false;
    platform::RunLoopMode scheduledModes{};
    std::uint8_t* buffer = nullptr;
    std::size_t bufferLength = 0;
    platform::HIDDevice::ReportCallback callback;

    std::optional<std::vector<Service>> matchingServices(const std::string& className) override {
        std::vector<Service> out;
        if (className == WalkDetector::kSPUService)
            for (auto& [s, p] : devices) out.push_back(s);
        if (className == WalkDetector::kSPUDriver) out = drivers;
        return out;
    }
    void setProperty(Service s, const std::string& key, std::int32_t value) override {
        writes.push_back(std::to_string(s) + " " + key + "=" + std::to_string(value));
    }
    std::unique_ptr<platform::HIDDevice> createDevice(Service s) override {
        auto it = devices.find(s);
        if (it == devices.end() || it->second.is_null()) return nullptr;
        return std::make_unique<FakeDevice>(this, it->second);
    }

    // Delivers one report with the values in g, as the sensor would into the registered buffer.
    // `ago`: how long before now the sensor took it, for a report handed over in a later batch.
    void report(double x, double y, double z, std::size_t length = 22, double ago = 0) {
        ASSERT_TRUE(scheduled && callback);
        std::uint8_t bytes[22] = {};
        auto put = [&](int off, double g) {
            auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(g * 65536.0));
            for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<std::uint8_t>(raw >> (8 * i));
        };
        put(6, x);
        put(10, y);
        put(14, z);
        std::copy(bytes, bytes + bufferLength, buffer);
        callback(buffer, length, platform::Clock::current().now() - ago);
    }
};

FakeDevice::~FakeDevice() = default;
int FakeDevice::open() {
    ++sensor->opens;
    return sensor->openResult;
}
void FakeDevice::close() { ++sensor->closes; }
void FakeDevice::registerInputReportCallback(std::uint8_t* buffer, std::size_t length, ReportCallback cb) {
    sensor->buffer = buffer;
    sensor->bufferLength = length;
    sensor->callback = std::move(cb);
}
void FakeDevice::scheduleWithRunLoop(platform::RunLoop&, platform::RunLoopMode modes) {
    sensor->scheduled = true;
    sensor->scheduledModes = modes;
}
void FakeDevice::unscheduleFromRunLoop(platform::RunLoop&, platform::RunLoopMode) { sensor->scheduled = false; }

class WalkDetectorTest : public ::testing::Test {
protected:
    WalkDetectorTest() : install_(&sensor) {
        sensor.devices[11] = Json{{"PrimaryUsagePage", 0xFF00}, {"PrimaryUsage", 9}};  // gyroscope
        sensor.devices[12] = Json(nullptr);                                           // no HID device
        sensor.devices[13] = Json{{"PrimaryUsagePage", "65280"}, {"PrimaryUsage", 3}};  // not a number
        sensor.devices[14] = Json{{"PrimaryUsagePage", 0xFF00}, {"PrimaryUsage", 3}};  // the accelerometer
        sensor.drivers = {21, 24};
        detector.onWalkStart = [this] { ++starts; };
        detector.onWalkStop = [this] { ++stops; };
    }

    // One report `dt` seconds after the previous one; still reports repeat gravity, moving ones
    // alternate between two readings 0.1 g apart, far above the 0.028 g threshold once smoothed.
    // Steps of 1/8 s add up exactly, so the sustain times are hit on the report.
    void still(double dt = 0.125) {
        clock().moveOnly(dt);
        sensor.report(0, 0, -1);
    }
    void moving(double dt = 0.125) {
        clock().moveOnly(dt);
        flip_ = !flip_;
        sensor.report(0, 0, flip_ ? -1.1 : -1.0);
    }
    // Moves until the measure counts as moving (the smoothing needs a few reports).
    void moveUntilMoving() {
        while (!(detector.deltaEMA() > WalkDetector::motionThreshold)) moving();
    }
    void stillUntilStill() {
        while (detector.deltaEMA() > WalkDetector::motionThreshold) still();
    }
    platform::VirtualClock& clock() { return clockScope_.clock(); }

    platform::VirtualClockScope clockScope_;
    FakeSensor sensor;
    platform::ServiceScope<platform::SensorRegistry> install_;
    WalkDetector detector;
    int starts = 0, stops = 0;
    bool flip_ = false;
};

TEST_F(WalkDetectorTest, StartWakesTheDriversAndOpensTheAccelerometer) {
    ducktest::StderrCapture err;
    ASSERT_TRUE(detector.start());
    EXPECT_TRUE(detector.isAvailable());
    EXPECT_EQ(sensor.writes, (std::vector<std::string>{
                                 "21 SensorPropertyReportingState=1", "21 SensorPropertyPowerState=1",
                                 "21 ReportInterval=70000", "21 BatchInterval=1000000",
                                 "24 SensorPropertyReportingState=1", "24 SensorPropertyPowerState=1",
                                 "24 ReportInterval=70000", "24 BatchInterval=1000000"}));
    EXPECT_EQ(sensor.opens, 1);
    EXPECT_EQ(sensor.bufferLength, 22u);
    EXPECT_EQ(sensor.scheduledModes, platform::RunLoopMode::Common);
    EXPECT_EQ(err.text(), "[WalkDetector] ✓ accelerometer live (threshold=0.028g, sustain=2.0s)\n");

    // Started again: nothing is opened or logged.
    ducktest::StderrCapture again;
    EXPECT_TRUE(detector.start());
    EXPECT_EQ(sensor.opens, 1);
    EXPECT_EQ(again.text(), "");
}

TEST_F(WalkDetectorTest, MissingOrUnopenableSensorFailsAndRetries) {
    sensor.devices.erase(14);
    {
        ducktest::StderrCapture err;
        EXPECT_FALSE(WalkDetector::isHardwareAvailable());
        EXPECT_FALSE(detector.start());
        EXPECT_EQ(err.text(), "[WalkDetector] AppleSPUHIDDevice accelerometer not found (needs M-series MacBook)\n");
    }
    sensor.devices[14] = Json{{"PrimaryUsagePage", 0xFF00}, {"PrimaryUsage", 3}};
    EXPECT_TRUE(WalkDetector::isHardwareAvailable());
    EXPECT_EQ(sensor.opens, 0) << "asking for the hardware opens nothing";
    sensor.openResult = -536870212;
    {
        ducktest::StderrCapture err;
        EXPECT_FALSE(detector.start());
        EXPECT_FALSE(detector.isAvailable());
        EXPECT_EQ(err.text(), "[WalkDetector] IOHIDDeviceOpen failed\n");
    }
    sensor.openResult = 0;
    sensor.writes.clear();
    EXPECT_TRUE(detector.start());
    EXPECT_EQ(sensor.writes.size(), 8u) << "each attempt wakes the driver again";
}

// A usage property is matched only when its number is exactly an unsigned 32-bit value; anything
// else counts as 0, so no wider, negative, fractional or huge number can pass for the accelerometer.
TEST_F(WalkDetectorTest, OnlyAnExactUnsigned32BitUsageMatches) {
    struct Case {
        const char* name;
        Json page;
        bool found;
    };
    const Case cases[] = {
        {"the page as an integer", 0xFF00, true},
        {"the page as a whole double", 65280.0, true},
        {"the page plus 2^32", std::uint64_t{0xFF00} + (std::uint64_t{1} << 32), false},
        {"a negative number that wraps to the page", std::int64_t{0xFF00} - (std::int64_t{1} << 32), false},
        {"a fraction above the page", 65280.5, false},
        {"a double beyond 32 bits that wraps to the page", 65280.0 + 4294967296.0, false},
        {"a double far out of range", 1e300, false},
        {"a negative double", -1.0, false},
    };
    sensor.devices.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sensor.devices[14] = Json{{"PrimaryUsagePage", c.page}, {"PrimaryUsage", 3}};
        EXPECT_EQ(WalkDetector::isHardwareAvailable(), c.found);
    }
}

TEST_F(WalkDetectorTest, FirstReportOnlyPrimes) {
    ASSERT_TRUE(detector.start());
    sensor.report(3, 3, 3);  // far from anything: it would be a huge change if it were compared
    EXPECT_EQ(detector.deltaEMA(), 0.0);
    still();
    EXPECT_GT(detector.deltaEMA(), 1.0) << "the second report is compared with the first";
}

TEST_F(WalkDetectorTest, ShortReportsAreIgnored) {
    ASSERT_TRUE(detector.start());
    sensor.report(0, 0, -1);
    clock().moveOnly(0.1);
    sensor.report(0, 0, 5, 17);
    EXPECT_EQ(detector.deltaEMA(), 0.0);
}

TEST_F(WalkDetectorTest, SustainedMotionStartsAWalkAndStillnessEndsIt) {
    ducktest::StderrCapture err;
    ASSERT_TRUE(detector.start());
    sensor.report(0, 0, -1);
    moveUntilMoving();
    for (int i = 0; i < 15; ++i) {
        moving();
        ASSERT_FALSE(detector.isWalking()) << "after report " << i;
    }
    moving();  // 2.0 s after the first moving report
    EXPECT_TRUE(detector.isWalking());
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(detector.walkStartedAt());
    EXPECT_DOUBLE_EQ(*detector.walkStartedAt(), clock().wallNow());
    EXPECT_EQ(detector.sessionSteps(), 0) << "the report that starts the walk is not counted";

    // A big bounce now counts as a step.
    clock().moveOnly(0.125);
    sensor.report(0, 0, -1.8);
    EXPECT_EQ(detector.sessionSteps(), 1);

    // A moving report during stillness starts the stillness over.
    stillUntilStill();
    still(1.0);
    moving();
    moving();
    stillUntilStill();  // this report begins the stretch of stillness
    for (int i = 0; i < 11; ++i) {
        still();
        ASSERT_TRUE(detector.isWalking()) << "after report " << i;
    }
    still();  // 1.5 s after the first still report
    EXPECT_FALSE(detector.isWalking());
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(detector.walkStartedAt()) << "the finished walk stays readable";
    EXPECT_EQ(detector.sessionSteps(), 1);
    const std::string log = err.text();
    EXPECT_NE(log.find("[WalkDetector] → WALK START\n"), std::string::npos);
    EXPECT_NE(log.find("[WalkDetector] → WALK STOP\n"), std::string::npos);

    // The next walk starts the count over.
    moveUntilMoving();
    still(0.5);  // a pause within the tolerance keeps the run
    const double next = clock().wallNow();
    while (!detector.isWalking()) moving();
    EXPECT_LT(clock().wallNow() - next, 1.9);
    EXPECT_EQ(detector.sessionSteps(), 0);
}

// Reports handed over together, a batch late, count at the moments they were taken: the walk
// starts at the report 2 s after the motion began, not when the batch came.
TEST_F(WalkDetectorTest, ABatchOfReportsCountsAtTheMomentsTheyWereTaken) {
    ducktest::StderrCapture err;
    ASSERT_TRUE(detector.start());
    clock().moveOnly(10.0);
    const double handedOver = clock().wallNow();
    // Taken every 1/8 s over the last 4 s: still, then moving (the second moving report is the
    // first that counts as moving, once smoothed).
    sensor.report(0, 0, -1, 22, 4.0);
    for (int k = 1; k <= 32; ++k) sensor.report(0, 0, k % 2 ? -1.1 : -1.0, 22, 4.0 - 0.125 * k);
    EXPECT_TRUE(detector.isWalking());
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(detector.walkStartedAt());
    EXPECT_NEAR(*detector.walkStartedAt(), handedOver - 4.0 + 0.125 * (2 + 16), 1e-9);
}

TEST_F(WalkDetectorTest, PauseLongerThanTheToleranceForgetsTheRun) {
    ASSERT_TRUE(detector.start());
    sensor.report(0, 0, -1);
    moveUntilMoving();
    for (int i = 0; i < 8; ++i) moving();
    stillUntilStill();
    ASSERT_FALSE(detector.isWalking());
    const double lastMotion = clock().wallNow() - 0.125;  // the report before was still moving
    while (clock().wallNow() - lastMotion <= 0.8) still();  // first still report past 0.8 s forgets
    moveUntilMoving();
    const double restart = clock().wallNow();
    while (!detector.isWalking()) moving();
    EXPECT_GE(clock().wallNow() - restart, 2.0 - 1e-9) << "the full 2 s count from the new run";
}

TEST_F(WalkDetectorTest, StopEndsAWalkWithoutALogLine) {
    ASSERT_TRUE(detector.start());
    sensor.report(0, 0, -1);
    moveUntilMoving();
    while (!detector.isWalking()) moving();
    ducktest::StderrCapture err;
    detector.stop();
    EXPECT_FALSE(detector.isWalking());
    EXPECT_FALSE(detector.isAvailable());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(sensor.closes, 1);
    EXPECT_FALSE(sensor.scheduled);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(detector.deltaEMA(), 0.0);
    detector.stop();  // not walking: nothing is called
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(sensor.closes, 1);

    // A new start primes afresh.
    ASSERT_TRUE(detector.start());
    EXPECT_EQ(sensor.opens, 2);
    sensor.report(2, 2, 2);
    EXPECT_EQ(detector.deltaEMA(), 0.0);
}

TEST(WalkDetectorNeverStarted, StopOnlyClears) {
    WalkDetector d;
    int stops = 0;
    d.onWalkStop = [&] { ++stops; };
    d.stop();
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(d.isAvailable());
}

}  // namespace
