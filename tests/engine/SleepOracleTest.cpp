// The simulated Mac's "would it sleep now, and why" answer, by the real machine's rules.

#include "sim/SleepOracle.h"

#include "platform/PowerAssertions.h"
#include "platform/ProcessActivities.h"
#include "sim/Machine.h"

#include <gtest/gtest.h>

namespace {

using platform::PowerAssertions;
using platform::ProcessActivities;
using sim::HeldAssertion;
using sim::PowerState;

// The level defaults to on, and the row that passes levelOff shows that an assertion listed but
// switched off counts for nothing.
HeldAssertion held(const char* type, int level = PowerAssertions::levelOn) { return {42, 7, type, "test", level}; }

// Builds the oracle's input by hand, so the rules are tested without any stored machine state.
// Activities are not a parameter; the test that needs them adds them to the result.
PowerState machine(bool lidClosed, bool onAC, std::vector<HeldAssertion> assertions = {}, int externalDisplays = 0,
                   bool sleepDisabled = false) {
    PowerState s;
    s.lidClosed = lidClosed;
    s.onAC = onAC;
    s.assertions = std::move(assertions);
    s.externalDisplays = externalDisplays;
    s.sleepDisabled = sleepDisabled;
    return s;
}

// The lid and power arguments are neighbouring bools, and swapping them would still compile. These
// names keep each row readable.
constexpr bool open = false, closed = true, ac = true, battery = false;

// Sleep disabled wins in every position. With the lid open, an idle-sleep assertion is enough,
// while a system-sleep assertion works on AC only. With the lid closed on AC, it takes a
// system-sleep assertion or an external display, and on battery nothing that is held helps.
TEST(SleepOracle, SystemSleepTable) {
    const char* idle = PowerAssertions::preventUserIdleSystemSleep;
    const char* display = PowerAssertions::preventUserIdleDisplaySleep;
    const char* system = PowerAssertions::preventSystemSleep;
    struct Case {
        const char* name;
        PowerState state;
        bool wouldSleep;
    };
    const Case cases[] = {
        {"open, nothing held", machine(open, battery), true},
        {"open, idle-sleep assertion", machine(open, battery, {held(idle)}), false},
        {"open on AC, system-sleep assertion", machine(open, ac, {held(system)}), false},
        {"open on battery, system-sleep assertion only", machine(open, battery, {held(system)}), true},
        {"open, display assertion only", machine(open, ac, {held(display)}), true},
        {"open, idle-sleep assertion at level off", machine(open, ac, {held(idle, PowerAssertions::levelOff)}), true},
        {"open, sleep disabled", machine(open, battery, {}, 0, true), false},
        {"closed on battery, every assertion", machine(closed, battery, {held(idle), held(system), held(display)}, 1),
         true},
        {"closed on battery, sleep disabled", machine(closed, battery, {}, 0, true), false},
        {"closed on AC, nothing", machine(closed, ac), true},
        {"closed on AC, idle-sleep assertion", machine(closed, ac, {held(idle)}), true},
        {"closed on AC, system-sleep assertion", machine(closed, ac, {held(system)}), false},
        {"closed on AC, external display", machine(closed, ac, {}, 1), false},
        {"closed on AC, sleep disabled", machine(closed, ac, {}, 0, true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SleepAnswer a = sim::answerSleep(c.state);
        EXPECT_EQ(a.wouldSleep, c.wouldSleep) << a.reason;
        // A reason is required for both answers, staying awake as well as sleeping.
        EXPECT_FALSE(a.reason.empty());
    }
}

TEST(SleepOracle, ActivitiesAndTheDisplay) {
    PowerState s = machine(open, battery);
    // The activity stands in for an idle-sleep assertion, and its own text must turn up in the
    // reason so a user can see who keeps the machine awake.
    s.activities.push_back({42, ProcessActivities::userInitiated, "work"});
    sim::SleepAnswer a = sim::answerSleep(s);
    EXPECT_FALSE(a.wouldSleep);
    EXPECT_NE(a.reason.find("work"), std::string::npos) << a.reason;
    EXPECT_TRUE(a.displayWouldSleep);  // an idle-system activity leaves the display alone

    // The activity still keeps the system up at this point, so the added assertion can decide
    // about the display.
    s.assertions.push_back(held(PowerAssertions::preventUserIdleDisplaySleep));
    EXPECT_FALSE(sim::answerSleep(s).displayWouldSleep);

    // A display assertion cannot keep the display on through system sleep.
    s.lidClosed = true;
    // On battery with the lid closed the system sleeps despite the activity, and the display goes
    // with it although its assertion is still in the list.
    EXPECT_TRUE(sim::answerSleep(s).displayWouldSleep);
}

TEST(SleepOracle, ReadsItsInputsFromTheMachineState) {
    // External displays are counted by the length of their array, here 2. The charge comes from
    // the two capacities: 57 of 100 gives 57 percent.
    auto state = platform::parseJson(R"({
        "lid": {"closed": true},
        "power": {"source": "ac", "currentCapacity": 57, "maxCapacity": 100, "sleepDisabled": false},
        "displays": {"external": [{"name": "Studio"}, {"name": "Side"}]},
        "assertions": [{"id": 3, "type": "PreventSystemSleep", "name": "x", "level": 255, "pid": "bad"}]
    })");
    ASSERT_TRUE(state);
    PowerState p = PowerState::from(*state);
    EXPECT_TRUE(p.lidClosed);
    EXPECT_TRUE(p.onAC);
    EXPECT_EQ(p.batteryPercent(), 57);
    EXPECT_EQ(p.externalDisplays, 2);
    ASSERT_EQ(p.assertions.size(), 1u);
    EXPECT_EQ(p.assertions[0].pid, 0);  // a field of the wrong kind reads as its default
    // The lid is closed on AC, where the two external displays are already enough to keep the
    // machine awake.
    EXPECT_FALSE(sim::answerSleep(p).wouldSleep);

    // An empty state must read as a usable machine, with the lid open, on AC and fully charged,
    // because absent keys take defaults instead of failing.
    PowerState fresh = PowerState::from(platform::Json::object());
    EXPECT_FALSE(fresh.lidClosed);
    EXPECT_TRUE(fresh.onAC);
    EXPECT_EQ(fresh.batteryPercent(), 100);
    EXPECT_TRUE(sim::answerSleep(fresh).wouldSleep);
}

}  // namespace
