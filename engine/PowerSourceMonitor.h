#pragma once
// PowerSourceMonitor: whether the Mac runs on AC power or on battery, with a report of each change,
// and the battery's charge in percent.
//
// start() reads the source into `current` (without a callback) and arms the system's power-source
// notification on the main run loop in the default mode only: a change while a menu is tracked is
// delivered when the menu closes. On each notification a reading that is neither `unknown` nor the
// value held becomes `current` and is reported through onChange. stop() disarms; `current` keeps its
// last value. start() again starts afresh with exactly one notification armed.
//
// batteryPercent() reads the system on every call: the first source reporting integer current and
// maximum capacities (maximum above 0) gives current * 100 / maximum, computed in integers and
// truncated, so a whole percentage reads as itself.
//
// Failure: silent. No information reads as `unknown` and no percentage; no notification source means
// no change is ever reported. Main thread only. Needs PowerSources installed.

#include "platform/PowerSources.h"

#include <functional>
#include <memory>
#include <optional>

class PowerSourceMonitor {
public:
    enum class Source { ac, battery, unknown };

    PowerSourceMonitor() = default;
    // Disarms: a notification must never reach a monitor that is gone.
    ~PowerSourceMonitor();
    PowerSourceMonitor(const PowerSourceMonitor&) = delete;
    PowerSourceMonitor& operator=(const PowerSourceMonitor&) = delete;

    Source current = Source::unknown;
    std::function<void(Source)> onChange;

    void start();
    void stop();
    std::optional<int> batteryPercent() const;
    Source detect() const;

private:
    void powerSourcesChanged();

    std::unique_ptr<platform::PowerSourceRunLoopSource> runLoopSource_;
    int runLoopSourceId_ = -1;
};
