/*
 * Builds a typed snapshot of the power-related parts of a state, and answers a few questions about
 * what a process holds in it. Scalars come through the shared readers with their defaults, while
 * the process-held lists are walked entry by entry, skipping whatever is not an object and
 * defaulting wrongly typed fields. Nothing here writes to the state, so a snapshot describes only
 * the moment it was taken.
 */
#include "sim/PowerState.h"

#include "sim/DisplayServer.h"
#include "sim/Machine.h"

#include <climits>
#include <functional>
#include <string>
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
        // Only integers count as numbers here: a level of 1.5 or true gives the fallback and is
        // not converted.
        return it->is_number_integer() ? it->template get<T>() : fallback;
    }
}

// Calls `fn` for each object in the array state[key]; anything else there is skipped.
void forEachEntry(const Json& state, const char* key, const std::function<void(const Json&)>& fn) {
    auto list = state.find(key);
    if (list == state.end() || !list->is_array()) return;
    for (const Json& e : *list)
        if (e.is_object()) fn(e);
}

}  // namespace

PowerState PowerState::from(const Json& state) {
    PowerState p;
    p.lidClosed = readBool(state, "lid", "closed", false);
    // Every source other than the exact text "battery" counts as AC, including a misspelt one.
    p.onAC = readString(state, "power", "source", "ac") != "battery";
    p.currentCapacity = readInt(state, "power", "currentCapacity", 100);
    p.maxCapacity = readInt(state, "power", "maxCapacity", 100);
    p.sleepDisabled = readBool(state, "power", "sleepDisabled", false);
    p.refuseAssertions = readBool(state, "power", "refuseAssertions", false);

    p.externalDisplays = DisplayServer::externalDisplayCount(state);

    forEachEntry(state, "assertions", [&](const Json& a) {
        p.assertions.push_back({field<long long>(a, "pid", 0), field<std::uint32_t>(a, "id", 0),
                                field<std::string>(a, "type", ""), field<std::string>(a, "name", ""),
                                field<int>(a, "level", 0)});
    });
    forEachEntry(state, "activities", [&](const Json& a) {
        p.activities.push_back({field<long long>(a, "pid", 0), field<std::uint64_t>(a, "options", 0),
                                field<std::string>(a, "reason", "")});
    });
    return p;
}

int PowerState::batteryPercent() const {
    if (maxCapacity <= 0) return 0;
    // Widened before multiplying, since a large capacity times 100 could overflow long long. The
    // division truncates: 2 of 3 gives 200 / 3 = 66.
    __int128 percent = static_cast<__int128>(currentCapacity) * 100 / maxCapacity;
    // The capacities are not bounded when read, so an extreme ratio is pinned to the int range
    // before the cast.
    if (percent > INT_MAX) return INT_MAX;
    if (percent < INT_MIN) return INT_MIN;
    return static_cast<int>(percent);
}

int assertionsHeldBy(const Json& state, long long pid) {
    int n = 0;
    for (const auto& a : state.value("assertions", Json::array())) n += a.value("pid", 0ll) == pid;
    return n;
}

bool caffeinateWaitsOn(const Json& state, long long pid) {
    const std::string id = std::to_string(pid);
    for (const auto& c : state.value("caffeinate", Json::array())) {
        const auto args = c.value("args", Json::array());
        // Testing i + 1 keeps the pair inside the list and also copes with empty args, where
        // size() - 1 would wrap around. A trailing "-w" without a value matches nothing.
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-w" && args[i + 1] == id) return true;
    }
    return false;
}

}  // namespace sim
