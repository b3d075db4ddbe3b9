#pragma once
// The motion sensor: the I/O registry and HID access that the walk detector uses to find the
// built-in accelerometer, wake its driver and receive its input reports.
//
// SensorRegistry stands for the registry: services are looked up by class name, a service's
// properties can be written, and a HID device object can be made for a service. HIDDevice stands for
// one device: its properties are read, it is opened and closed, an input-report callback is
// registered with a caller-owned buffer, and it is scheduled on a run loop in a set of modes, after
// which every report is copied into the buffer and the callback is called on that loop's thread
// with the buffer, the report's length and the moment the sensor took it (seconds on the monotonic
// scale of platform::Clock::current().now()). A driver asked to batch its reports ("BatchInterval",
// in microseconds) keeps them and hands them over together, each with its own moment, in order.
//
// Failure: matchingServices() gives nullopt when the lookup fails (no matching dictionary, an error
// of the registry), an empty list when nothing matches. createDevice() gives nullptr when no HID
// device can be made for the service. open() returns 0 on success, an error code otherwise.
// setProperty() reports nothing, as the system's registry write is not checked.
//
// Ownership: the buffer and the callback's captures must outlive the schedule; a device is
// unscheduled and closed before it is destroyed (destroying it does both).
//
// Thread: main thread only. The implementation is installed through platform::Service<SensorRegistry>.

#include "platform/Json.h"
#include "platform/RunLoop.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class HIDDevice {
public:
    using ReportCallback = std::function<void(const std::uint8_t* report, std::size_t length, double takenAt)>;

    virtual ~HIDDevice() = default;
    // A property of the device ("PrimaryUsagePage", "PrimaryUsage"); nullopt when it has none.
    virtual std::optional<Json> property(const std::string& key) const = 0;
    virtual int open() = 0;
    virtual void close() = 0;
    virtual void registerInputReportCallback(std::uint8_t* buffer, std::size_t length, ReportCallback callback) = 0;
    virtual void scheduleWithRunLoop(RunLoop& loop, RunLoopMode modes) = 0;
    virtual void unscheduleFromRunLoop(RunLoop& loop, RunLoopMode modes) = 0;
};

class SensorRegistry {
public:
    using Service = std::uint64_t;  // a registry entry; 0 is never a service

    virtual ~SensorRegistry() = default;
    virtual std::optional<std::vector<Service>> matchingServices(const std::string& className) = 0;
    virtual void setProperty(Service service, const std::string& key, std::int32_t value) = 0;
    virtual std::unique_ptr<HIDDevice> createDevice(Service service) = 0;
};

}  // namespace platform
