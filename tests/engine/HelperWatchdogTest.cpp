// The helper watchdog rule: when to re-send "enable" and how strikes count up, hold and reset.

#include "engine/HelperWatchdog.h"

#include <gtest/gtest.h>

#include <ostream>

namespace HelperWatchdog {
// GoogleTest finds this by argument-dependent lookup, so it must stand in Verdict's own namespace.
// The bool prints as a digit: {true, 3} reads (1, 3) in a failure message.
void PrintTo(const Verdict& v, std::ostream* os) { *os << "(" << v.rearm << ", " << v.strikes << ")"; }
}  // namespace HelperWatchdog

namespace {

using namespace HelperWatchdog;

TEST(HelperWatchdog, TickTable) {
    struct Case {
        const char* name;
        bool engaged;
        std::optional<bool> sleepDisabled;
        int strikes;
        Verdict expected;
    };
    // The starting counts are mostly above 0, so that a reset differs from a count left alone: 5
    // becomes 0 when not engaged, while 1 stays 1 when the flag is unreadable.
    const Case cases[] = {
        {"not engaged resets", false, false, 5, {false, 0}},
        {"not engaged, unreadable", false, std::nullopt, 3, {false, 0}},
        {"engaged, unreadable keeps the count", true, std::nullopt, 1, {false, 1}},
        {"engaged, sleep disabled resets", true, true, 4, {false, 0}},
        {"engaged, sleep still on strikes", true, false, 0, {true, 1}},
        {"engaged, sleep still on strikes again", true, false, 2, {true, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tick(c.engaged, c.sleepDisabled, c.strikes), c.expected);
    }
}

TEST(HelperWatchdog, ConsecutiveFailuresBecomeDegraded) {
    // Each step feeds the previous verdict's count back in, as the controller's timer does.
    struct Step {
        std::optional<bool> sleepDisabled;
        Verdict expected;
        bool degraded;
    };
    // Read row by row, the counts run 1, 2, 2, 3, 0, 1. Degraded begins at the second strike,
    // outlasts the unreadable step because the count is kept, and ends with the reset.
    const Step steps[] = {
        {false, {true, 1}, false},      {false, {true, 2}, true},  {std::nullopt, {false, 2}, true},
        {false, {true, 3}, true},       {true, {false, 0}, false}, {false, {true, 1}, false},
    };
    int strikes = 0;
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        Verdict v = tick(true, s.sleepDisabled, strikes);
        EXPECT_EQ(v, s.expected);
        strikes = v.strikes;
        EXPECT_EQ(degraded(strikes), s.degraded);
    }
}

}  // namespace
