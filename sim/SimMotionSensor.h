#pragma once
// The simulated Mac's motion sensor: the sensor hub's registry entries and its accelerometer.
//
// Registry: class "AppleSPUHIDDevice" lists the hub's HID devices (a gyroscope, a lid-angle sensor
// and the accelerometer, in that order, told apart by "PrimaryUsagePage"/"PrimaryUsage"); class
// "AppleSPUHIDDriver" lists one driver service per device. Without the sensor ("simmac motion
// absent") both lists are empty. Property writes on a driver service go into the machine state.
//
// The accelerometer delivers 22-byte input reports (bytes 6, 10 and 14: X, Y and Z as signed 32-bit
// little-endian 16.16 fixed point in g; byte 0 the report id; bytes 18 to 21 a sequence number) on
// the run loop and in the modes it was scheduled with: one taken every "ReportInterval"
// microseconds, handed over at once or, where the driver's "BatchInterval" is longer, together once
// a batch, each with the moment it was taken; but only while its driver's "SensorPropertyReportingState" and "SensorPropertyPowerState" are 1 and
// the sensor is present. Lying still it reads (0, 0, −1) g; during a simulated walk ("simmac walk
// start N") its Z bounces once per step at N steps a minute, with a sway in X at half that rhythm.
// Changes of the machine state are noticed through inotify on the run loop, never by polling.
//
// Thread: main thread only, like the interface.

#include "platform/MotionSensor.h"
#include "sim/MotionState.h"

#include <memory>
#include <optional>

namespace sim {

class SimMotionSensor : public platform::SensorRegistry {
public:
    static constexpr Service kGyroService = 101, kLidAngleService = 102, kAccelService = 103;
    static constexpr Service kDriverOffset = 100;  // driver of device s is s + 100
    static constexpr double kBounceG = 0.35;        // vertical bounce of a step
    static constexpr double kSwayG = 0.06;          // sideways sway

    SimMotionSensor();
    ~SimMotionSensor() override;

    std::optional<std::vector<Service>> matchingServices(const std::string& className) override;
    void setProperty(Service service, const std::string& key, std::int32_t value) override;
    std::unique_ptr<platform::HIDDevice> createDevice(Service service) override;

    // The walk rhythm as the scheduled accelerometer last saw it in the machine state (tests use
    // it to wait until a change made by another process has arrived).
    std::optional<int> observedStepsPerMinute() const;
    bool observedPresent() const;

    struct Observed;

private:
    std::shared_ptr<Observed> observed_;
};

}  // namespace sim
