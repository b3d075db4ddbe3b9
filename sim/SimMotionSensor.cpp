#include "sim/SimMotionSensor.h"

#include "platform/Clock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace sim {

struct SimMotionSensor::Observed {
    bool present = true;
    std::optional<int> stepsPerMinute;
};

namespace {

using platform::HIDDevice;
using platform::RunLoop;
using platform::RunLoopMode;
using Service = platform::SensorRegistry::Service;

constexpr int kIOReturnNoDevice = static_cast<int>(0xE00002C0);
constexpr double kDefaultIntervalUs = 100000;  // the hub's rate before anyone sets ReportInterval
constexpr std::size_t kReportBytes = 22;

Json deviceProperties(Service service) {
    switch (service) {
    case SimMotionSensor::kGyroService: return {{"PrimaryUsagePage", 0xFF00}, {"PrimaryUsage", 9}};
    case SimMotionSensor::kLidAngleService: return {{"PrimaryUsagePage", 0x20}, {"PrimaryUsage", 0x8A}};
    case SimMotionSensor::kAccelService: return {{"PrimaryUsagePage", 0xFF00}, {"PrimaryUsage", 3}};
    default: return nullptr;
    }
}

void putI32(std::uint8_t* p, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

std::int32_t fixed16(double g) { return static_cast<std::int32_t>(std::lround(g * 65536.0)); }

class SimHIDDevice : public HIDDevice {
public:
    SimHIDDevice(Service service, std::shared_ptr<SimMotionSensor::Observed> observed)
        : service_(service), properties_(deviceProperties(service)), observed_(std::move(observed)) {}

    ~SimHIDDevice() override {
        stopDelivery();
        open_ = false;
    }

    std::optional<Json> property(const std::string& key) const override {
        auto it = properties_.find(key);
        if (it == properties_.end()) return std::nullopt;
        return *it;
    }

    int open() override {
        if (!MotionState::from(Machine::read()).present) return kIOReturnNoDevice;
        open_ = true;
        refresh();
        return 0;
    }

    void close() override {
        open_ = false;
        timer_.invalidate();
    }

    void registerInputReportCallback(std::uint8_t* buffer, std::size_t length, ReportCallback callback) override {
        buffer_ = buffer;
        length_ = length;
        callback_ = std::move(callback);
    }

    void scheduleWithRunLoop(RunLoop& loop, RunLoopMode modes) override {
        stopDelivery();
        loop_ = &loop;
        modes_ = modes;
        watch_ = std::make_unique<MachineWatch>();
        watchId_ = loop.addDescriptor(watch_->fd(), modes, [this] {
            if (watch_->drain()) refresh();
        });
        refresh();
    }

    void unscheduleFromRunLoop(RunLoop&, RunLoopMode) override { stopDelivery(); }

private:
    void stopDelivery() {
        timer_.invalidate();
        if (loop_ && watchId_ >= 0) loop_->removeDescriptor(watchId_);
        watchId_ = -1;
        watch_.reset();
        loop_ = nullptr;
    }

    // Reads the machine state and starts, retimes or stops the reports to match it.
    void refresh() {
        MotionState state = MotionState::from(Machine::read());
        if (loop_) {
            observed_->present = state.present;
            observed_->stepsPerMinute = state.stepsPerMinute;
        }
        // What was taken before the rhythm changed was taken at the old rhythm: handed over now.
        if (state.stepsPerMinute != stepsPerMinute_ && timer_.isValid() && loop_) {
            const std::weak_ptr<bool> alive = alive_;
            deliverDue();
            if (alive.expired()) return;
        }
        if (state.stepsPerMinute && !stepsPerMinute_) stepPhase_ = 0;  // a new walk starts on a step
        stepsPerMinute_ = state.stepsPerMinute;
        present_ = state.present;

        const Service driver = service_ + SimMotionSensor::kDriverOffset;
        const bool reporting = state.driverProperty(driver, "SensorPropertyReportingState") == 1 &&
                               state.driverProperty(driver, "SensorPropertyPowerState") == 1;
        const bool deliver = open_ && loop_ && callback_ && buffer_ && present_ && reporting &&
                             service_ == SimMotionSensor::kAccelService;
        if (!deliver) {
            timer_.invalidate();
            return;
        }
        auto us = state.driverProperty(driver, "ReportInterval");
        const double interval = (us && *us > 0 ? static_cast<double>(*us) : kDefaultIntervalUs) / 1e6;
        // Reports are taken every interval; a batching driver hands them over once a batch.
        auto batchUs = state.driverProperty(driver, "BatchInterval");
        const double batch = std::max(interval, batchUs && *batchUs > 0 ? static_cast<double>(*batchUs) / 1e6 : 0.0);
        if (timer_.isValid() && timer_.interval() == batch && interval_ == interval) return;
        interval_ = interval;
        nextTakenAt_ = loop_->clock().now() + interval;
        timer_.schedule(batch, [this] { deliverDue(); }, modes_, batch, 0, loop_);
    }

    // Hands over every report taken by now, in order, each with the moment it was taken.
    void deliverDue() {
        const double now = loop_->clock().now();
        const std::weak_ptr<bool> alive = alive_;
        // The moments add up in floating point: a report due within a microsecond is due now.
        while (nextTakenAt_ <= now + 1e-6) {
            const double takenAt = nextTakenAt_;
            nextTakenAt_ += interval_;
            deliverReport(takenAt);
            // The callback may have stopped the delivery or destroyed this device.
            if (alive.expired() || !timer_.isValid()) return;
        }
    }

    void deliverReport(double takenAt) {
        double x = 0, y = 0, z = -1;
        if (stepsPerMinute_) {
            stepPhase_ += interval_ * *stepsPerMinute_ / 60.0;  // in steps
            const double a = 2 * std::numbers::pi * stepPhase_;
            z = -(1 + SimMotionSensor::kBounceG * std::sin(a));
            x = SimMotionSensor::kSwayG * std::sin(a / 2);
        }
        std::array<std::uint8_t, kReportBytes> report{};
        report[0] = 0x01;
        putI32(&report[6], fixed16(x));
        putI32(&report[10], fixed16(y));
        putI32(&report[14], fixed16(z));
        putI32(&report[18], static_cast<std::int32_t>(++sequence_));
        const std::size_t n = std::min(length_, report.size());
        std::memcpy(buffer_, report.data(), n);
        // The callback may stop the detector and so destroy this device: call a copy and touch
        // nothing of ours afterwards.
        ReportCallback callback = callback_;
        callback(buffer_, n, takenAt);
    }

    Service service_;
    Json properties_;
    std::shared_ptr<SimMotionSensor::Observed> observed_;
    bool open_ = false;
    bool present_ = true;
    std::uint8_t* buffer_ = nullptr;
    std::size_t length_ = 0;
    ReportCallback callback_;
    RunLoop* loop_ = nullptr;
    RunLoopMode modes_ = RunLoopMode::Common;
    std::unique_ptr<MachineWatch> watch_;
    int watchId_ = -1;
    platform::Timer timer_;
    double interval_ = kDefaultIntervalUs / 1e6;
    double nextTakenAt_ = 0;  // when the next report is taken, on the loop's clock
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<int> stepsPerMinute_;
    double stepPhase_ = 0;
    std::uint32_t sequence_ = 0;
};

bool isDevice(Service s) {
    return s == SimMotionSensor::kGyroService || s == SimMotionSensor::kLidAngleService ||
           s == SimMotionSensor::kAccelService;
}

}  // namespace

SimMotionSensor::SimMotionSensor() : observed_(std::make_shared<Observed>()) {}
SimMotionSensor::~SimMotionSensor() = default;

std::optional<std::vector<Service>> SimMotionSensor::matchingServices(const std::string& className) {
    const bool present = MotionState::from(Machine::read()).present;
    const std::vector<Service> devices{kGyroService, kLidAngleService, kAccelService};
    if (className == "AppleSPUHIDDevice") return present ? devices : std::vector<Service>{};
    if (className == "AppleSPUHIDDriver") {
        if (!present) return std::vector<Service>{};
        std::vector<Service> drivers;
        for (Service d : devices) drivers.push_back(d + kDriverOffset);
        return drivers;
    }
    return std::vector<Service>{};
}

void SimMotionSensor::setProperty(Service service, const std::string& key, std::int32_t value) {
    if (!isDevice(service - kDriverOffset)) return;
    try {
        MotionState::setDriverProperty(service, key, value);
    } catch (const std::exception&) {
        // A registry write is not checked by its callers; a sim root that cannot be written simply
        // leaves the driver as it was, and the sensor stays silent.
    }
}

std::unique_ptr<platform::HIDDevice> SimMotionSensor::createDevice(Service service) {
    if (!isDevice(service) || !MotionState::from(Machine::read()).present) return nullptr;
    return std::make_unique<SimHIDDevice>(service, observed_);
}

std::optional<int> SimMotionSensor::observedStepsPerMinute() const { return observed_->stepsPerMinute; }
bool SimMotionSensor::observedPresent() const { return observed_->present; }

}  // namespace sim
