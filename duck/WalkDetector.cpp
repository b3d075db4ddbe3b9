#include "duck/WalkDetector.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Services.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

using platform::SensorRegistry;

bool verboseLogging() {
    static const bool verbose = std::getenv("TOVREL_TEST") != nullptr;
    return verbose;
}

// Shortest decimal form that reads back as the same double, with ".0" for whole numbers.
std::string shortest(double v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// A property that is missing, not a number, or a number that is not exactly an unsigned 32-bit
// value (negative, fractional, too large) counts as 0, so that device does not match. Narrowing it
// instead would let a wrapped value pass for the accelerometer's usage, and converting an
// out-of-range double is undefined.
std::uint32_t uint32Property(const platform::HIDDevice& device, const char* key) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    auto value = device.property(key);
    if (!value || !value->is_number()) return 0;
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n <= kMax ? static_cast<std::uint32_t>(n) : 0;
    }
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) <= kMax ? static_cast<std::uint32_t>(n) : 0;
    }
    const double d = value->get<double>();
    if (!(d >= 0.0 && d <= static_cast<double>(kMax)) || d != std::trunc(d)) return 0;  // NaN fails too
    return static_cast<std::uint32_t>(d);
}

// A little-endian signed 32-bit 16.16 value, in g.
double readI32(const std::uint8_t* report, std::size_t offset) {
    std::uint32_t raw = std::uint32_t(report[offset]) | std::uint32_t(report[offset + 1]) << 8 |
                        std::uint32_t(report[offset + 2]) << 16 | std::uint32_t(report[offset + 3]) << 24;
    return static_cast<double>(static_cast<std::int32_t>(raw)) / WalkDetector::kScale;
}

}  // namespace

WalkDetector::WalkDetector() : reportBuffer_(std::make_unique<std::array<std::uint8_t, kReportLen>>()) {}

WalkDetector::~WalkDetector() {
    // The sensor holds the buffer and this object through its callback: never leave it scheduled.
    if (device_) {
        device_->unscheduleFromRunLoop(platform::RunLoop::main(), platform::RunLoopMode::Common);
        device_->close();
    }
}

bool WalkDetector::isHardwareAvailable() { return findAccelerometer() != nullptr; }

void WalkDetector::wakeSPUDriver() {
    SensorRegistry& registry = platform::Service<SensorRegistry>::get();
    auto services = registry.matchingServices(kSPUDriver);
    if (!services) return;
    // The sensor hub reports nothing until its driver is switched to reporting and powered; the
    // interval is in microseconds. Failed writes are not checked: the open or the reports tell.
    for (SensorRegistry::Service service : *services) {
        registry.setProperty(service, "SensorPropertyReportingState", 1);
        registry.setProperty(service, "SensorPropertyPowerState", 1);
        registry.setProperty(service, "ReportInterval", 70000);
        // Taken every 70 ms but handed over once a second, together: the main thread wakes once a
        // second for the accelerometer rather than fourteen times, and each report still counts
        // at the moment it was taken. What the detector decides comes up to a second later, which
        // is little beside the two seconds of motion a walk takes to show.
        registry.setProperty(service, "BatchInterval", 1000000);
    }
}

std::unique_ptr<platform::HIDDevice> WalkDetector::findAccelerometer() {
    SensorRegistry& registry = platform::Service<SensorRegistry>::get();
    auto services = registry.matchingServices(kSPUService);
    if (!services) return nullptr;
    for (SensorRegistry::Service service : *services) {
        auto device = registry.createDevice(service);
        if (!device) continue;
        // The hub carries several sensors of this class; the accelerometer is told by its usage.
        if (uint32Property(*device, "PrimaryUsagePage") == kAccelPage &&
            uint32Property(*device, "PrimaryUsage") == kAccelUsage)
            return device;
    }
    return nullptr;
}

bool WalkDetector::start() {
    if (device_) return isAvailable_;
    wakeSPUDriver();
    auto device = findAccelerometer();
    if (!device) {
        log("AppleSPUHIDDevice accelerometer not found (needs M-series MacBook)");
        return false;
    }
    if (device->open() != 0) {
        log("IOHIDDeviceOpen failed");
        return false;
    }
    reportBuffer_->fill(0);
    device->registerInputReportCallback(reportBuffer_->data(), kReportLen,
                                        [this](const std::uint8_t* report, std::size_t length, double takenAt) {
                                            handleReport(report, length, takenAt);
                                        });
    device->scheduleWithRunLoop(platform::RunLoop::main(), platform::RunLoopMode::Common);
    device_ = std::move(device);
    isAvailable_ = true;
    log("✓ accelerometer live (threshold=" + shortest(motionThreshold) + "g, sustain=" + shortest(walkSustain) +
        "s)");
    return true;
}

void WalkDetector::stop() {
    if (device_) {
        device_->unscheduleFromRunLoop(platform::RunLoop::main(), platform::RunLoopMode::Common);
        device_->close();
    }
    device_.reset();
    isAvailable_ = false;
    hasFirst_ = false;
    deltaEMA_ = 0;
    motionStartedAt_.reset();
    stillStartedAt_.reset();
    if (isWalking_) {
        isWalking_ = false;
        if (onWalkStop) onWalkStop();
    }
}

void WalkDetector::handleReport(const std::uint8_t* report, std::size_t length, double takenAt) {
    if (length < 18) return;
    const double x = readI32(report, kDataOffset);
    const double y = readI32(report, kDataOffset + 4);
    const double z = readI32(report, kDataOffset + 8);
    if (!hasFirst_) {
        // The first report after opening only primes the previous sample.
        prevX_ = x;
        prevY_ = y;
        prevZ_ = z;
        hasFirst_ = true;
        return;
    }
    const double m = std::sqrt((x - prevX_) * (x - prevX_) + (y - prevY_) * (y - prevY_) + (z - prevZ_) * (z - prevZ_));
    prevX_ = x;
    prevY_ = y;
    prevZ_ = z;
    deltaEMA_ += (m - deltaEMA_) * emaAlpha;
    // The moment the report was taken, on the wall clock: a batch's reports were taken apart.
    const platform::Clock& clock = platform::Clock::current();
    const double now = clock.wallNow() - std::max(0.0, clock.now() - takenAt);
    if (isWalking_) stepCounter_.processSample(x, y, z, now);
    updateState(now);
}

void WalkDetector::updateState(double now) {
    const bool moving = deltaEMA_ > motionThreshold;
    if (verboseLogging() && (moving != lastWasMoving_ || now - lastEMALogAt_ > 2.0)) {
        char line[96];
        std::snprintf(line, sizeof line, "ema=%.4fg %s", deltaEMA_, moving ? "← MOVING" : "(still)");
        log(line);
        lastEMALogAt_ = now;
        lastWasMoving_ = moving;
    }
    if (moving) {
        lastMotionAt_ = now;
        stillStartedAt_.reset();
        if (isWalking_) return;
        if (!motionStartedAt_) {
            motionStartedAt_ = now;
            return;
        }
        if (now - *motionStartedAt_ >= walkSustain) {
            isWalking_ = true;
            motionStartedAt_.reset();
            walkStartedAt_ = now;
            stepCounter_.reset();
            log("→ WALK START");
            if (onWalkStart) onWalkStart();
        }
        return;
    }
    // A short pause keeps the run of motion; a longer one forgets it.
    if (lastMotionAt_ && now - *lastMotionAt_ > gapTolerance) {
        motionStartedAt_.reset();
        lastMotionAt_.reset();
    }
    if (!isWalking_) return;
    if (!stillStartedAt_) {
        stillStartedAt_ = now;
        return;
    }
    if (now - *stillStartedAt_ < stopSustain) return;
    isWalking_ = false;
    stillStartedAt_.reset();
    lastMotionAt_.reset();
    log("→ WALK STOP");
    // walkStartedAt and the step count keep the finished walk: the stop callback records it.
    if (onWalkStop) onWalkStop();
}

void WalkDetector::log(const std::string& message) { platform::logLine("[WalkDetector] " + message); }
