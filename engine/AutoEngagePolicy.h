#pragma once
// AutoEngagePolicy: the decision table of Auto mode. Given what just happened and the facts the
// caller gathered, it answers what to do, in order: engage, start or cancel the grace period after
// which the Mac may sleep again (the stand-down), disengage, or take over a manual engagement.
//
// Guarantees: it keeps no state; all memory (engaged, by whom, the grace timer) is the caller's.
// A working source never disturbs a manual engagement; the battery guard's latch blocks engaging
// only. Every answer while Auto is on (for sourceChanged and autoToggled) comes from one rule, so a
// re-decision restarts a stand-down with the full grace period.
//
// Pure: callable from any thread (the application calls it on the main thread), cannot fail.

#include <cstdint>
#include <vector>

namespace AutoEngagePolicy {

struct Facts {
    bool autoEnabled = false;
    bool working = false;
    bool engaged = false;
    bool engagedByAuto = false;
    bool dontDieTriggered = false;
    std::int64_t graceSecs = 0;  // as stored: a preference holds any 64-bit count
};

enum class Event { sourceChanged, graceFired, autoToggled, adoptedFromManual };

struct Action {
    enum class Kind { standDown, engage, adoptAsAuto, disengage, cancelStandDown };

    Kind kind = Kind::engage;
    std::int64_t after = 0;  // seconds; meaningful for standDown only

    static Action standDown(std::int64_t after) { return {Kind::standDown, after}; }
    static Action engage() { return {Kind::engage, 0}; }
    static Action adoptAsAuto() { return {Kind::adoptAsAuto, 0}; }
    static Action disengage() { return {Kind::disengage, 0}; }
    static Action cancelStandDown() { return {Kind::cancelStandDown, 0}; }

    friend bool operator==(const Action& a, const Action& b) {
        return a.kind == b.kind && (a.kind != Kind::standDown || a.after == b.after);
    }
};

// The actions to carry out, in order; possibly none.
std::vector<Action> decide(Event event, const Facts& facts);

}  // namespace AutoEngagePolicy
