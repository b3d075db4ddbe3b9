#pragma once
// WalkDetector: tells when the user walks carrying the laptop, from the built-in accelerometer.
//
// The change between successive samples is smoothed into a motion measure (deltaEMA). Sustained
// motion (walkSustain) starts a walk, sustained stillness (stopSustain) ends it; a pause of up to
// gapTolerance inside a run of motion keeps the run. While a walk lasts every sample goes to the
// step counter, whose count is sessionSteps; walkStartedAt and sessionSteps keep the finished walk's
// values until the next walk starts.
//
// There is no timer: everything happens when a report arrives, on the main run loop in the common
// modes (so also while a menu is open). The driver is asked for a report every 70 ms, handed over
// in batches once a second; each report is judged at the moment it was taken, so a walk's start,
// its end and its steps keep their times and are seen up to a second late. onWalkStart and onWalkStop run synchronously inside the
// handling of a report or inside stop().
//
// Failure: no accelerometer or a device that does not open is logged ("[WalkDetector] ..."), start()
// returns false and the detector stays closed; the next start() tries again from the beginning.
// Reports shorter than 18 bytes are ignored.
//
// The sensor comes from platform::Service<platform::SensorRegistry>. Thread: main thread only. The
// owner stops the detector before destroying it (destroying it stops it too).

#include "duck/StepCounter.h"
#include "platform/MotionSensor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class WalkDetector {
public:
    static constexpr const char* kSPUService = "AppleSPUHIDDevice";
    static constexpr const char* kSPUDriver = "AppleSPUHIDDriver";
    static constexpr std::uint32_t kAccelPage = 0xFF00;
    static constexpr std::uint32_t kAccelUsage = 3;
    static constexpr std::size_t kReportLen = 22;
    static constexpr std::size_t kDataOffset = 6;
    static constexpr double kScale = 65536.0;  // raw units per g (16.16 fixed point)

    static constexpr double motionThreshold = 0.028;  // g of motion measure above which it is moving
    static constexpr double walkSustain = 2.0;        // seconds of motion to start a walk
    static constexpr double stopSustain = 1.5;        // seconds of stillness to stop it
    static constexpr double gapTolerance = 0.8;       // stillness tolerated inside a run of motion
    static constexpr double emaAlpha = 0.25;          // weight of the newest change

    WalkDetector();
    ~WalkDetector();
    WalkDetector(const WalkDetector&) = delete;
    WalkDetector& operator=(const WalkDetector&) = delete;

    // Whether an accelerometer exists; opens nothing.
    static bool isHardwareAvailable();

    // Opens the accelerometer and starts report delivery; whether it is available. While started,
    // does nothing and returns isAvailable.
    bool start();
    // Stops delivery, closes the device, clears the motion state, and ends a walk in progress
    // through onWalkStop (without a log line).
    void stop();

    std::function<void()> onWalkStart;
    std::function<void()> onWalkStop;

    bool isWalking() const { return isWalking_; }
    bool isAvailable() const { return isAvailable_; }
    std::optional<double> walkStartedAt() const { return walkStartedAt_; }  // wall-clock seconds
    std::int64_t sessionSteps() const { return stepCounter_.sessionSteps; }
    double deltaEMA() const { return deltaEMA_; }

private:
    static void wakeSPUDriver();
    static std::unique_ptr<platform::HIDDevice> findAccelerometer();
    void handleReport(const std::uint8_t* report, std::size_t length, double takenAt);
    void updateState(double now);
    static void log(const std::string& message);

    std::unique_ptr<platform::HIDDevice> device_;
    // Filled by the sensor with each report; allocated once with the detector.
    std::unique_ptr<std::array<std::uint8_t, kReportLen>> reportBuffer_;

    bool isWalking_ = false;
    bool isAvailable_ = false;
    std::optional<double> walkStartedAt_;
    double prevX_ = 0, prevY_ = 0, prevZ_ = 0;
    bool hasFirst_ = false;
    double deltaEMA_ = 0;
    std::optional<double> motionStartedAt_;
    std::optional<double> lastMotionAt_;
    std::optional<double> stillStartedAt_;
    StepCounter stepCounter_;
    double lastEMALogAt_ = -1e300;  // the distant past, so the first evaluated report logs
    bool lastWasMoving_ = false;
};
