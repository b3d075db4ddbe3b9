// The Auto decision table: for each event and set of facts, the actions in order.

#include "engine/AutoEngagePolicy.h"

#include "engine/Settings.h"
#include "platform/UserDefaults.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <ostream>

namespace AutoEngagePolicy {
// Stands in the namespace of Action because GoogleTest finds PrintTo by argument-dependent lookup;
// elsewhere a failure would print raw bytes.
void PrintTo(const Action& a, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the names must keep the order of the enum.
    static const char* kinds[] = {"standDown", "engage", "adoptAsAuto", "disengage", "cancelStandDown"};
    *os << kinds[static_cast<int>(a.kind)];
    // Only a stand-down carries a delay worth printing, as in "standDown(300)".
    if (a.kind == Action::Kind::standDown) *os << "(" << a.after << ")";
}
}  // namespace AutoEngagePolicy

namespace {

using namespace AutoEngagePolicy;
using E = Event;

// Facts by field: autoEnabled, working, engaged, engagedByAuto, dontDieTriggered, graceSecs.
struct Case {
    const char* name;
    Event event;
    Facts facts;
    // Compared as a whole vector, so order and number of actions both count; an empty list means
    // that the event must do nothing.
    std::vector<Action> expected;
};

// Actions without a parameter are shared by the rows; stand-downs are built in place because each
// carries its own delay.
const Action cancel = Action::cancelStandDown();
const Action engage = Action::engage();
const Action disengage = Action::disengage();

// The source rows show the pattern. Work cancels a pending stand-down and engages only if nothing
// is engaged and the battery guard has not fired. Idleness touches only what Auto engaged itself:
// a grace of 300 gives standDown(300), while 0 or -5 disengages at once. A manual engagement is
// left alone, except by the adopt event, which hands it to Auto while work goes on and ends it
// when idle.
TEST(AutoEngagePolicy, DecisionTable) {
    const Case cases[] = {
        // sourceChanged: nothing at all while Auto is off.
        {"source, auto off, working", E::sourceChanged, {false, true, false, false, false, 300}, {}},
        {"source, auto off, idle while auto-engaged", E::sourceChanged, {false, false, true, true, false, 300}, {}},
        {"source, working, not engaged", E::sourceChanged, {true, true, false, false, false, 300}, {cancel, engage}},
        {"source, working, battery guard fired", E::sourceChanged, {true, true, false, false, true, 300}, {cancel}},
        {"source, working, engaged manually", E::sourceChanged, {true, true, true, false, false, 300}, {cancel}},
        {"source, working, engaged by auto", E::sourceChanged, {true, true, true, true, false, 300}, {cancel}},
        {"source, idle, engaged by auto, grace 300", E::sourceChanged, {true, false, true, true, false, 300},
         {Action::standDown(300)}},
        {"source, idle, engaged by auto, grace 0", E::sourceChanged, {true, false, true, true, false, 0}, {disengage}},
        {"source, idle, engaged by auto, negative grace", E::sourceChanged, {true, false, true, true, false, -5},
         {disengage}},
        {"source, idle, engaged manually", E::sourceChanged, {true, false, true, false, false, 300}, {}},
        {"source, idle, not engaged", E::sourceChanged, {true, false, false, false, false, 300}, {}},
        // graceFired: ignores autoEnabled and the battery guard.
        {"grace, engaged by auto, idle", E::graceFired, {false, false, true, true, true, 300}, {disengage}},
        {"grace, engaged by auto, working again", E::graceFired, {true, true, true, true, false, 300}, {}},
        {"grace, engaged manually", E::graceFired, {true, false, true, false, false, 300}, {}},
        {"grace, not engaged", E::graceFired, {true, false, false, false, false, 300}, {}},
        // autoToggled.
        {"toggled on, idle, engaged by auto", E::autoToggled, {true, false, true, true, false, 600},
         {Action::standDown(600)}},
        {"toggled on, working, not engaged", E::autoToggled, {true, true, false, false, false, 300}, {cancel, engage}},
        {"toggled off, engaged by auto", E::autoToggled, {false, true, true, true, false, 300}, {cancel, disengage}},
        {"toggled off, engaged manually", E::autoToggled, {false, true, true, false, false, 300}, {cancel}},
        {"toggled off, not engaged", E::autoToggled, {false, false, false, false, false, 300}, {cancel}},
        // adoptedFromManual: ignores autoEnabled and the battery guard.
        {"adopt, manual and working", E::adoptedFromManual, {false, true, true, false, true, 300},
         {Action::adoptAsAuto()}},
        {"adopt, manual and idle", E::adoptedFromManual, {true, false, true, false, false, 300}, {disengage}},
        {"adopt, not engaged", E::adoptedFromManual, {true, true, false, false, false, 300}, {}},
        {"adopt, already auto", E::adoptedFromManual, {true, true, true, true, false, 300}, {}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure. The check below is an EXPECT, so one wrong row does not hide
        // the others.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide(c.event, c.facts), c.expected);
    }
}

// The decision table relies on this: if equality ignored the delay, a row expecting standDown(300)
// would pass with a wrong grace.
TEST(AutoEngagePolicy, StandDownsDifferByTheirDelay) {
    EXPECT_EQ(Action::standDown(300), Action::standDown(300));
    EXPECT_NE(Action::standDown(300), Action::standDown(301));
    EXPECT_NE(Action::engage(), Action::disengage());
}

// The grace period goes from the preference to the stand-down without losing bits: a value past 32
// bits must not wrap to 0 and disengage at once.
TEST(AutoEngagePolicy, AGraceBeyondThirtyTwoBitsIsKeptWhole) {
    testenv::TempHome home;
    auto store = platform::UserDefaults::atPath(home.dir() + "/store.json");
    // Settings gets a plain pointer while the store stays owned here, so the previous one must be
    // put back before this test returns.
    platform::UserDefaults* previous = Settings::setD(store.get());
    // Cut to 32 bits, the first value would become 0 and the second 300. The third is 2^53 + 1,
    // which a double cannot hold: it would come back as 9007199254740992.
    for (const long long grace : {4294967296LL, 4294967296LL + 300, 9007199254740993LL}) {
        SCOPED_TRACE(grace);
        store->set("tovrel.autoGraceSecs", platform::Json(grace));
        // Idle and engaged by Auto, the one state in which the grace decides the action. The grace
        // itself is filled in from the setting on the next line.
        Facts facts{true, false, true, true, false};
        facts.graceSecs = Settings::autoGraceSecs();
        // The expected delay is the original number, so a loss in the store, in Settings or in the
        // decision shows up here.
        EXPECT_EQ(decide(E::sourceChanged, facts), std::vector<Action>{Action::standDown(grace)});
    }
    // Reached even when a check above fails, because the loop uses only EXPECT; an ASSERT would
    // return early and leave Settings pointing at a destroyed store.
    Settings::setD(previous);
}

}  // namespace
