#pragma once
// Power-source information: a snapshot of the machine's power sources (mains adapter, batteries)
// and a notification whenever they change.
//
// descriptions() is the snapshot walked in the system's order: one JSON value per listed source,
// normally an object with the system's keys ("Power Source State": "AC Power" or "Battery Power",
// "Current Capacity", "Max Capacity", ...). A source whose description is not a dictionary shows as a
// non-object value; callers skip it. nullopt when the information or its list is unavailable.
//
// createRunLoopSource() gives a descriptor source: the caller adds descriptor() to a run loop in the
// modes it chooses and calls perform() whenever it is readable; perform() calls the callback once
// per change of the power sources (nothing for unrelated wake-ups). Destroying the source stops it.
// nullptr when the system cannot give one.
//
// Thread safety: descriptions() from any thread; a run-loop source belongs to the thread whose loop
// carries it.

#include "platform/EventSource.h"
#include "platform/Json.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

// A descriptor source (platform/EventSource.h) of power-source changes.
class PowerSourceRunLoopSource : public EventSource {};

class PowerSources {
public:
    static constexpr const char* powerSourceStateKey = "Power Source State";
    static constexpr const char* acPowerValue = "AC Power";
    static constexpr const char* batteryPowerValue = "Battery Power";
    static constexpr const char* currentCapacityKey = "Current Capacity";
    static constexpr const char* maxCapacityKey = "Max Capacity";

    virtual ~PowerSources() = default;
    virtual std::optional<std::vector<Json>> descriptions() = 0;
    virtual std::unique_ptr<PowerSourceRunLoopSource> createRunLoopSource(std::function<void()> callback) = 0;
};

}  // namespace platform
