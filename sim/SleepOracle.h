#pragma once
// Would this Mac sleep now if the user were idle, and why: the simulated Mac's answer by the rules
// of the real one, used by `simmac status` and by end-to-end tests as their oracle.
//
//  - Disabled system sleep ("SleepDisabled") keeps the Mac awake in every case.
//  - Lid open: idle sleep happens unless an assertion prevents idle system sleep
//    ("PreventUserIdleSystemSleep"; "PreventSystemSleep" counts only on AC), or a process activity
//    disables idle system sleep.
//  - Lid closed: the Mac sleeps, unless it is on AC with an external display attached (clamshell)
//    or on AC with a "PreventSystemSleep" assertion held. On battery only disabled system sleep
//    keeps it awake.
//  - The display sleeps whenever the system does, and otherwise unless an assertion prevents idle
//    display sleep ("PreventUserIdleDisplaySleep") or an activity disables idle display sleep.
// Only assertions at the "on" level count. Inputs are the keys of PowerState.h.
//
// Pure; any thread.

#include "sim/PowerState.h"

#include <string>

namespace sim {

struct SleepAnswer {
    bool wouldSleep = true;
    std::string reason;
    bool displayWouldSleep = true;
    std::string displayReason;
};

SleepAnswer answerSleep(const PowerState& state);

}  // namespace sim
