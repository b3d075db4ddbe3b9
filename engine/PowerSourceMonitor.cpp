#include "engine/PowerSourceMonitor.h"

#include "platform/RunLoop.h"
#include "platform/Services.h"

#include <climits>
#include <vector>

using platform::Json;
using platform::PowerSources;

namespace {

// The descriptions that are dictionaries, in the system's order; empty without information.
std::vector<Json> descriptions() {
    std::vector<Json> out;
    auto all = platform::Service<PowerSources>::get().descriptions();
    if (!all) return out;
    for (auto& d : *all)
        if (d.is_object()) out.push_back(std::move(d));
    return out;
}

// An integer value of a description, wide enough that no capacity can overflow the percentage.
std::optional<__int128> integerValue(const Json& description, const char* key) {
    auto it = description.find(key);
    if (it == description.end()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<__int128>(it->get<unsigned long long>());
    if (it->is_number_integer()) return static_cast<__int128>(it->get<long long>());
    return std::nullopt;
}

}  // namespace

PowerSourceMonitor::~PowerSourceMonitor() { stop(); }

PowerSourceMonitor::Source PowerSourceMonitor::detect() const {
    for (const Json& d : descriptions()) {
        auto it = d.find(PowerSources::powerSourceStateKey);
        if (it == d.end() || !it->is_string()) continue;
        return it->get<std::string>() == PowerSources::acPowerValue ? Source::ac : Source::battery;
    }
    return Source::unknown;
}

std::optional<int> PowerSourceMonitor::batteryPercent() const {
    for (const Json& d : descriptions()) {
        auto current = integerValue(d, PowerSources::currentCapacityKey);
        auto maximum = integerValue(d, PowerSources::maxCapacityKey);
        if (!current || !maximum || *maximum <= 0) continue;
        // Integers, not floating point: 57 of 100 must read 57, not 56.
        __int128 percent = *current * 100 / *maximum;
        if (percent > INT_MAX) percent = INT_MAX;
        if (percent < INT_MIN) percent = INT_MIN;
        return static_cast<int>(percent);
    }
    return std::nullopt;
}

void PowerSourceMonitor::start() {
    TOVREL_ASSERT_MAIN_THREAD();
    stop();
    current = detect();
    runLoopSource_ = platform::Service<PowerSources>::get().createRunLoopSource([this] { powerSourcesChanged(); });
    if (!runLoopSource_) return;  // no change will ever be reported; `current` still holds
    // Default mode only, so that a change during menu tracking waits for the menu to close.
    platform::PowerSourceRunLoopSource* source = runLoopSource_.get();
    runLoopSourceId_ = platform::RunLoop::main().addDescriptor(source->descriptor(), platform::RunLoopMode::Default,
                                                               [source] { source->perform(); });
}

void PowerSourceMonitor::stop() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!runLoopSource_) return;
    platform::RunLoop::main().removeDescriptor(runLoopSourceId_);
    runLoopSourceId_ = -1;
    runLoopSource_.reset();
}

void PowerSourceMonitor::powerSourcesChanged() {
    Source detected = detect();
    // An unreadable moment never overwrites a known source.
    if (detected == Source::unknown || detected == current) return;
    current = detected;
    if (onChange) onChange(detected);
}
