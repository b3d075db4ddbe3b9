/*
 * Decides from a PowerState snapshot whether system and display would sleep, and words the reason
 * for each. answerSleep settles the system first through answerSystem, because a sleeping system
 * decides the display as well. Both steps search the held assertions and activities with the same
 * two helpers and name the holder found.
 */
#include "sim/SleepOracle.h"

#include "platform/PowerAssertions.h"
#include "platform/ProcessActivities.h"

namespace sim {
namespace {

using platform::PowerAssertions;
using platform::ProcessActivities;

// Returns the first match in list order, or null. The pointer leads into s.assertions, so it is
// valid only while the snapshot lives unchanged.
const HeldAssertion* heldOfType(const PowerState& s, const char* type) {
    for (const auto& a : s.assertions)
        if (a.type == type && a.level == PowerAssertions::levelOn) return &a;
    return nullptr;
}

// All bits of the option must be set: for an option 0b110, options of 0b010 do not match but 0b111
// does.
const HeldActivity* activityWith(const PowerState& s, std::uint64_t option) {
    for (const auto& a : s.activities)
        if ((a.options & option) == option) return &a;
    return nullptr;
}

std::string describe(const HeldAssertion& a) {
    return a.type + " assertion \"" + a.name + "\" held by pid " + std::to_string(a.pid);
}

std::string describe(const HeldActivity& a) {
    return "activity \"" + a.reason + "\" held by pid " + std::to_string(a.pid);
}

// The order of the tests is the order of precedence, and the first that applies fixes both the
// answer and the reason. With several holders the reason names just one.
void answerSystem(const PowerState& s, SleepAnswer& out) {
    if (s.sleepDisabled) {
        out.wouldSleep = false;
        out.reason = "system sleep is disabled (SleepDisabled)";
        return;
    }
    if (!s.lidClosed) {
        const HeldAssertion* a = heldOfType(s, PowerAssertions::preventUserIdleSystemSleep);
        // A prevent-system-sleep assertion is honoured on AC only, whatever the lid does.
        if (!a && s.onAC) a = heldOfType(s, PowerAssertions::preventSystemSleep);
        if (a) {
            out.wouldSleep = false;
            out.reason = "lid open: idle sleep prevented by " + describe(*a);
            return;
        }
        if (const HeldActivity* act = activityWith(s, ProcessActivities::idleSystemSleepDisabled)) {
            out.wouldSleep = false;
            out.reason = "lid open: idle sleep prevented by " + describe(*act);
            return;
        }
        out.wouldSleep = true;
        out.reason = "lid open: nothing prevents idle sleep";
        return;
    }
    // Tested before the external displays, so a closed Mac on battery sleeps even with one
    // attached.
    if (!s.onAC) {
        out.wouldSleep = true;
        out.reason = "lid closed on battery: only disabled system sleep keeps it awake";
        return;
    }
    if (s.externalDisplays > 0) {
        out.wouldSleep = false;
        out.reason = "lid closed on AC with an external display (clamshell mode)";
        return;
    }
    // With the lid closed, idle-sleep assertions and process activities are not consulted at all.
    if (const HeldAssertion* a = heldOfType(s, PowerAssertions::preventSystemSleep)) {
        out.wouldSleep = false;
        out.reason = "lid closed on AC: sleep prevented by " + describe(*a);
        return;
    }
    out.wouldSleep = true;
    out.reason = "lid closed on AC without an external display or a PreventSystemSleep assertion";
}

}  // namespace

SleepAnswer answerSleep(const PowerState& s) {
    SleepAnswer out;
    answerSystem(s, out);
    // A display assertion does not keep the system awake: held alone with the lid open, both
    // answers are still "would sleep".
    if (out.wouldSleep) {
        out.displayWouldSleep = true;
        out.displayReason = "the system would sleep";
    } else if (const HeldAssertion* a = heldOfType(s, PowerAssertions::preventUserIdleDisplaySleep)) {
        out.displayWouldSleep = false;
        out.displayReason = "display sleep prevented by " + describe(*a);
    } else if (const HeldActivity* act = activityWith(s, ProcessActivities::idleDisplaySleepDisabled)) {
        out.displayWouldSleep = false;
        out.displayReason = "display sleep prevented by " + describe(*act);
    } else {
        out.displayWouldSleep = true;
        out.displayReason = "nothing prevents idle display sleep";
    }
    return out;
}

}  // namespace sim
