#pragma once
// The power side of the simulated Mac's state, and where it lives in state.json. Every key is read
// with its default when missing, so a fresh root is a Mac with the lid open on AC power, fully
// charged, with no assertion held and no external display.
//
//   "lid":        {"closed": Boolean (false)}
//   "power":      {"source": "ac" | "battery" ("ac"),
//                  "currentCapacity": integer (100), "maxCapacity": integer (100),
//                  "sleepDisabled": Boolean (false)   - the system's SleepDisabled flag (pmset writes it),
//                  "refuseAssertions": Boolean (false) - fault switch: every new power assertion is refused}
//   "assertions": [{"pid", "pidStart", "id", "type", "name", "level"}]   - power assertions by process
//   "activities": [{"pid", "pidStart", "token", "options", "reason"}]   - process activities by process
//   "caffeinate": [{"pid", "pidStart", "args": [text...]}]               - running stand-in caffeinate tools
//   "displays":   {"external": [ {...} ]}   - attached external displays (sim/DisplayServer.h); only
//                                             their count matters here
//   "counters":   {"assertion": integer}    - the last assertion id handed out, system-wide
//
// Process-held entries die with their process (Machine::read drops them). Thread safety: pure reads
// of a state value.

#include "platform/Json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct HeldAssertion {
    long long pid = 0;
    std::uint32_t id = 0;
    std::string type;
    std::string name;
    int level = 0;
};

struct HeldActivity {
    long long pid = 0;
    std::uint64_t options = 0;
    std::string reason;
};

struct PowerState {
    bool lidClosed = false;
    bool onAC = true;
    long long currentCapacity = 100;
    long long maxCapacity = 100;
    bool sleepDisabled = false;
    bool refuseAssertions = false;
    int externalDisplays = 0;
    std::vector<HeldAssertion> assertions;
    std::vector<HeldActivity> activities;

    // Reads a (dead-holder-free) state as Machine::read() returns it.
    static PowerState from(const platform::Json& state);
    // The charge in whole percent, computed in integers; 0 when the maximum is not positive.
    int batteryPercent() const;
};

// What a process holds in a state (or a `simmac status`, which shows the same keys): its power
// assertions, and whether a running stand-in caffeinate waits on it (`-w PID`).
int assertionsHeldBy(const platform::Json& state, long long pid);
bool caffeinateWaitsOn(const platform::Json& state, long long pid);

}  // namespace sim
