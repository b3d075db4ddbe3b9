// The planner's table: which actions lead from one desired state to another, in layer order.

#include "engine/SleepPlanner.h"

#include <gtest/gtest.h>

#include <ostream>

namespace SleepPlanner {
// Readable failures: "enable(caffeinate, true)".
void PrintTo(const LayerAction& a, std::ostream* os) {
    // GoogleTest finds PrintTo through the namespace of its argument, so it has to stand in
    // SleepPlanner. Both arrays are indexed by enum value: their order must follow Layer and Kind,
    // and a new enumerator without an entry here would read past the end.
    static const char* layers[] = {"caffeinate", "sleepPreventer", "closedLid", "virtualDisplay", "helper"};
    static const char* kinds[] = {"enable", "disable", "rearm"};
    *os << kinds[static_cast<int>(a.kind)] << "(" << layers[static_cast<int>(a.layer)];
    // The flag is left out for a disable because equality ignores it there, and printing it would
    // suggest a difference that does not count.
    if (a.kind != LayerAction::Kind::disable) *os << ", " << (a.preventDisplaySleep ? "true" : "false");
    *os << ")";
}
}  // namespace SleepPlanner

namespace {

using namespace SleepPlanner;
using L = Layer;
using A = LayerAction;

// Desired states by their fields: engaged, keepScreenOn, hasExternalDisplay, suppressVirtualDisplay.
constexpr Desired off{false, false, false, false};
// Engaged, screen kept on, no external display and no suppression: the one combination that calls
// for a virtual display.
constexpr Desired screenOn{true, true, false, false};
constexpr Desired screenOff{true, false, false, false};

struct Case {
    const char* name;
    // Empty means that no state was applied before, which plans the same way as coming from off.
    std::optional<Desired> from;
    Desired to;
    std::vector<LayerAction> expected;
};

TEST(SleepPlanner, PlanTable) {
    // The display flag reaches only caffeinate and sleepPreventer; the other layers are enabled
    // with false even when the screen is kept on.
    const std::vector<A> engageAllScreenOn = {A::enable(L::caffeinate, true), A::enable(L::sleepPreventer, true),
                                              A::enable(L::closedLid, false), A::enable(L::virtualDisplay, false),
                                              A::enable(L::helper, false)};
    const std::vector<A> engageNoVirtual = {A::enable(L::caffeinate, true), A::enable(L::sleepPreventer, true),
                                            A::enable(L::closedLid, false), A::enable(L::helper, false)};
    // Layers are switched off in the same order as they are switched on, not in reverse.
    const std::vector<A> disengageAll = {A::disable(L::caffeinate), A::disable(L::sleepPreventer),
                                         A::disable(L::closedLid), A::disable(L::virtualDisplay),
                                         A::disable(L::helper)};
    // A plan holds only what changes. From screenOff to screenOn the flag goes from false to true,
    // so the two layers that carry it are rearmed, the virtual display becomes wanted and is
    // enabled, and closedLid and helper are left alone. While the state stays disengaged, changes
    // in the other fields plan nothing.
    const Case cases[] = {
        {"nothing to off", std::nullopt, off, {}},
        {"nothing to off, every other field set", std::nullopt, {false, true, true, true}, {}},
        {"nothing to engaged with screen on", std::nullopt, screenOn, engageAllScreenOn},
        {"nothing to engaged, external display", std::nullopt, {true, true, true, false}, engageNoVirtual},
        {"nothing to engaged, virtual display suppressed", std::nullopt, {true, true, false, true}, engageNoVirtual},
        {"nothing to engaged without screen",
         std::nullopt,
         screenOff,
         {A::enable(L::caffeinate, false), A::enable(L::sleepPreventer, false), A::enable(L::closedLid, false),
          A::enable(L::helper, false)}},
        {"screen off to screen on",
         screenOff,
         screenOn,
         {A::rearm(L::caffeinate, true), A::rearm(L::sleepPreventer, true), A::enable(L::virtualDisplay, false)}},
        {"screen on to screen off",
         screenOn,
         screenOff,
         {A::rearm(L::caffeinate, false), A::rearm(L::sleepPreventer, false), A::disable(L::virtualDisplay)}},
        {"same engaged state", screenOn, screenOn, {}},
        {"engaged with screen on to off", screenOn, off, disengageAll},
        {"engaged without virtual display to off",
         Desired{true, true, true, false},
         off,
         {A::disable(L::caffeinate), A::disable(L::sleepPreventer), A::disable(L::closedLid), A::disable(L::helper)}},
        {"external display attached while engaged", screenOn, {true, true, true, false}, {A::disable(L::virtualDisplay)}},
        {"external display removed while engaged", {{true, true, true, false}}, screenOn,
         {A::enable(L::virtualDisplay, false)}},
        {"suppression lifted while engaged", {{true, true, false, true}}, screenOn, {A::enable(L::virtualDisplay, false)}},
        {"external display changes while screen is not kept on", screenOff, {true, false, true, false}, {}},
        {"off to off with other fields changing", off, {false, true, true, true}, {}},
        {"off to engaged plans like from nothing", off, screenOn, engageAllScreenOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing vectors checks order and length as well, so a misplaced or surplus action
        // fails the row.
        EXPECT_EQ(plan(c.from, c.to), c.expected);
    }
}

TEST(SleepPlanner, DisableIgnoresTheFlagInEquality) {
    A a = A::disable(L::helper);
    A b = a;
    // The flag is set by hand because the disable factory takes none.
    b.preventDisplaySleep = true;
    EXPECT_EQ(a, b);
    // For an enable the flag must count, or a table row with the wrong flag would pass unnoticed.
    EXPECT_NE(A::enable(L::helper, true), A::enable(L::helper, false));
    EXPECT_NE(A::enable(L::helper, false), A::rearm(L::helper, false));
}

}  // namespace
