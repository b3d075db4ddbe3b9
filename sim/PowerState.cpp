#include "sim/PowerState.h"

#include "sim/Machine.h"

#include <climits>
#include <type_traits>

namespace sim {

using platform::Json;

namespace {

// Entries are written by several tools; a field of the wrong kind reads as its default rather than
// making the whole state unreadable.
template <class T>
T field(const Json& entry, const char* key, T fallback) {
    auto it = entry.find(key);
    if (it == entry.end()) return fallback;
    if constexpr (std::is_same_v<T, std::string>) {
        return it->is_string() ? it->template get<std::string>() : fallback;
    } else {
        return it->is_number_integer() ? it->template get<T>() : fallback;
    }
}

}  // namespace

PowerState PowerState::from(const Json& state) {
    PowerState p;
    p.lidClosed = readBool(state, "lid", "closed", false);
    p.onAC = readString(state, "power", "source", "ac") != "battery";
    p.currentCapacity = readInt(state, "power", "currentCapacity", 100);
    p.maxCapacity = readInt(state, "power", "maxCapacity", 100);
    p.sleepDisabled = readBool(state, "power", "sleepDisabled", false);
    p.refuseAssertions = readBool(state, "power", "refuseAssertions", false);

    auto displays = state.find("displays");
    if (displays != state.end() && displays->is_object()) {
        auto ext = displays->find("external");
        if (ext != displays->end() && ext->is_array()) p.externalDisplays = static_cast<int>(ext->size());
    }

    auto assertions = state.find("assertions");
    if (assertions != state.end() && assertions->is_array()) {
        for (const Json& a : *assertions) {
            if (!a.is_object()) continue;
            HeldAssertion h;
            h.pid = field<long long>(a, "pid", 0);
            h.id = field<std::uint32_t>(a, "id", 0);
            h.type = field<std::string>(a, "type", "");
            h.name = field<std::string>(a, "name", "");
            h.level = field<int>(a, "level", 0);
            p.assertions.push_back(std::move(h));
        }
    }
    auto activities = state.find("activities");
    if (activities != state.end() && activities->is_array()) {
        for (const Json& a : *activities) {
            if (!a.is_object()) continue;
            HeldActivity h;
            h.pid = field<long long>(a, "pid", 0);
            h.options = field<std::uint64_t>(a, "options", 0);
            h.reason = field<std::string>(a, "reason", "");
            p.activities.push_back(std::move(h));
        }
    }
    return p;
}

int PowerState::batteryPercent() const {
    if (maxCapacity <= 0) return 0;
    __int128 percent = static_cast<__int128>(currentCapacity) * 100 / maxCapacity;
    if (percent > INT_MAX) return INT_MAX;
    if (percent < INT_MIN) return INT_MIN;
    return static_cast<int>(percent);
}

}  // namespace sim
