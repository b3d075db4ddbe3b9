// With TOVREL_TEST set the detector writes its motion measure: at every change of the moving flag,
// and otherwise at most every 2 s while reports arrive.

#include "duck/WalkDetector.h"

#include "platform/Services.h"
#include "platform/VirtualClock.h"
#include "tests/duck/support/DuckTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The switch is read once per process, so it is set before anything runs.
const bool kTestMode = [] { return ::setenv("TOVREL_TEST", "", 1) == 0; }();

// Plays both the registry and the device, and lives on the test's stack. createDevice() has to
// give away a unique_ptr, so it hands out a small Handle that forwards to this object; handing out
// this object itself would have it deleted by its new owner.
struct OneDeviceSensor : platform::SensorRegistry, platform::HIDDevice {
    std::uint8_t* buffer = nullptr;
    ReportCallback callback;

    // Each class name gets the same single service, so the lookup of the drivers and the lookup of
    // the devices both succeed.
    std::optional<std::vector<Service>> matchingServices(const std::string&) override {
        return std::vector<Service>{1};
    }
    void setProperty(Service, const std::string&, std::int32_t) override {}
    std::unique_ptr<platform::HIDDevice> createDevice(Service) override {
        struct Handle : platform::HIDDevice {
            OneDeviceSensor* s;
            explicit Handle(OneDeviceSensor* sensor) : s(sensor) {}
            std::optional<platform::Json> property(const std::string& k) const override { return s->property(k); }
            int open() override { return 0; }
            void close() override {}
            void registerInputReportCallback(std::uint8_t* b, std::size_t n, ReportCallback cb) override {
                s->registerInputReportCallback(b, n, std::move(cb));
            }
            void scheduleWithRunLoop(platform::RunLoop&, platform::RunLoopMode) override {}
            void unscheduleFromRunLoop(platform::RunLoop&, platform::RunLoopMode) override {}
        };
        return std::make_unique<Handle>(this);
    }
    // Answers 0xFF00 for the usage page and 3 for each other key, the pair by which the detector
    // recognises the accelerometer.
    std::optional<platform::Json> property(const std::string& key) const override {
        return platform::Json(key == "PrimaryUsagePage" ? 0xFF00 : 3);
    }
    int open() override { return 0; }
    void close() override {}
    void registerInputReportCallback(std::uint8_t* b, std::size_t, ReportCallback cb) override {
        buffer = b;
        callback = std::move(cb);
    }
    void scheduleWithRunLoop(platform::RunLoop&, platform::RunLoopMode) override {}
    void unscheduleFromRunLoop(platform::RunLoop&, platform::RunLoopMode) override {}

    // Writes z as a signed 16.16 fixed-point number, low byte first, at offset 14; x and y stay
    // zero. For -1.0 the raw value is -65536, or 0xFFFF0000, stored as 00 00 FF FF. The detector
    // must have been started, because buffer and callback are used without a check.
    void report(double zG) {
        std::uint8_t bytes[22] = {};
        // The cast goes through the signed type first, because converting a negative double
        // straight to an unsigned integer is undefined.
        auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(zG * 65536.0));
        for (int i = 0; i < 4; ++i) bytes[14 + i] = static_cast<std::uint8_t>(raw >> (8 * i));
        std::copy(bytes, bytes + 22, buffer);
        callback(buffer, 22, platform::Clock::current().now());
    }
};

// Splits at newlines and drops a tail that has none: "a\nb" gives only "a".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

TEST(WalkDetectorVerbose, WritesTheMeasureOnChangesAndEveryTwoSeconds) {
    ASSERT_TRUE(kTestMode);
    platform::VirtualClockScope clock;
    // Declared before the detector, so it is destroyed after it and the handle's pointer stays
    // valid to the end.
    OneDeviceSensor sensor;
    platform::ServiceScope<platform::SensorRegistry> install(&sensor);
    WalkDetector detector;
    ASSERT_TRUE(detector.start());

    // Capturing begins after start(), so the line that start() logs is not among those compared.
    ducktest::StderrCapture err;
    sensor.report(-1.0);  // primes: no line
    // The reports fall at 0.125 s to 2.5 s. The lines come at 0.125 s and 2.125 s, and the next
    // would be due at 4.125 s.
    for (int i = 0; i < 20; ++i) {  // 2.5 s still at 1/8 s: the first report and one 2 s later
        clock.clock().moveOnly(0.125);
        sensor.report(-1.0);
    }
    clock.clock().moveOnly(0.125);
    // The change of 0.4 g lifts the measure from 0 to 0.1 g, a quarter of the change, which is
    // already above the 0.028 g threshold.
    sensor.report(-1.4);  // a jump: the flag changes to moving at once
    clock.clock().moveOnly(0.125);
    // Another change of 0.4 g, only 0.125 s after the last line, so neither a flag change nor the
    // 2 s interval calls for a new one.
    sensor.report(-1.0);  // still moving by the measure: no line
    EXPECT_EQ(lines(err.text()), (std::vector<std::string>{"[WalkDetector] ema=0.0000g (still)",
                                                           "[WalkDetector] ema=0.0000g (still)",
                                                           "[WalkDetector] ema=0.1000g ← MOVING"}));
    detector.stop();
}

}  // namespace
