/*
 * Describes the simulated battery from the machine state and reports when that description
 * changes. A run-loop source keeps the last description it saw; when its descriptor wakes,
 * perform() builds a fresh one and calls back only if the two differ. The same function builds
 * what callers read and what is compared.
 */
#include "sim/SimPowerSources.h"

#include "sim/Machine.h"
#include "sim/PowerState.h"

namespace sim {
namespace {

using platform::Json;

class SimPowerSourceRunLoopSource : public platform::PowerSourceRunLoopSource {
public:
    explicit SimPowerSourceRunLoopSource(std::function<void()> callback)
        : callback_(std::move(callback)), last_(SimPowerSources::batteryDescription(Machine::read())) {}

    int descriptor() const override { return watch_.fd(); }

    void perform() override {
        if (!watch_.drain()) return;
        Json now = SimPowerSources::batteryDescription(Machine::read());
        if (now == last_) return;
        last_ = std::move(now);
        if (callback_) callback_();
    }

private:
    // Must stay declared before last_: members are built in this order, so the watch is open
    // before the baseline is read and a later change still wakes the descriptor.
    MachineWatch watch_;
    std::function<void()> callback_;
    Json last_;
};

}  // namespace

Json SimPowerSources::batteryDescription(const Json& state) {
    PowerState p = PowerState::from(state);
    Json d = Json::object();
    d["Name"] = "InternalBattery-0";
    d["Type"] = "InternalBattery";
    d["Is Present"] = true;
    d[powerSourceStateKey] = p.onAC ? acPowerValue : batteryPowerValue;
    d[currentCapacityKey] = p.currentCapacity;
    d[maxCapacityKey] = p.maxCapacity;
    return d;
}

std::optional<std::vector<Json>> SimPowerSources::descriptions() {
    return std::vector<Json>{batteryDescription(*Machine::readShared())};
}

std::unique_ptr<platform::PowerSourceRunLoopSource> SimPowerSources::createRunLoopSource(
    std::function<void()> callback) {
    auto source = std::make_unique<SimPowerSourceRunLoopSource>(std::move(callback));
    if (source->descriptor() < 0) return nullptr;  // no inotify: no notifications, as the interface allows
    return source;
}

}  // namespace sim
