// The resolution-change watch: arming and re-arming, its two timed checks, what clears it, and the
// local notification of a change, once per pair.

#include "tests/app/support/ScreenFixture.h"

#include "platform/ui/UserNotificationCenter.h"

#include <cmath>

namespace {

using platform::Json;
using Mode = VirtualDisplay::Mode;
using Watch = MenuController::TopologyYankWatch;

class ResolutionWatchTest : public apptest::ScreenTest {
protected:
    static std::string line(const std::string& event, const std::string& from, const std::string& to) {
        return "[Tovrel] topology-memory yank after " + event + ": built-in " + from + " -> " + to +
               " (read-only: notified, not undone)\n";
    }
    static Json notifications() { return sim::Machine::read().value("notifications", Json::object()); }
    static Json posted() { return notifications().value("posted", Json::array()); }
};

TEST_F(ResolutionWatchTest, ARearmingKeepsTheFirstReferenceAndMovesTheWindow) {
    start();
    const double t0 = apptest::OpenController::now();
    c().armTopologyYankWatch(kPanel, "phantom arrival");
    ASSERT_TRUE(c().topologyYankWatch);
    EXPECT_EQ(c().topologyYankWatch->reference, kPanel);
    EXPECT_DOUBLE_EQ(c().topologyYankWatch->until, t0 + 8.0);

    advance(3);
    c().armTopologyYankWatch(kScaled, "phantom teardown");
    EXPECT_EQ(c().topologyYankWatch->reference, kPanel) << "the mode from before the first event";
    EXPECT_EQ(c().topologyYankWatch->event, "phantom teardown");
    EXPECT_DOUBLE_EQ(c().topologyYankWatch->until, t0 + 11.0);

    // A change after the first arming's checks (2.5 s and 6.5 s) is seen by the second's, at 9.5 s.
    advance(5.9);
    setPanelMode(3);
    EXPECT_EQ(stderrOf([&] { advance(0.5); }), "");
    EXPECT_EQ(stderrOf([&] { advance(0.2); }), line("phantom teardown", "1512x982", "1352x878"));
    EXPECT_FALSE(c().topologyYankWatch);
}

TEST_F(ResolutionWatchTest, ArmingsThatWatchNothing) {
    start();
    struct Case {
        const char* name;
        bool external;
        bool reference;
        double pendingLeft;  // seconds left of a pending watch; NaN: none
        bool pendingAfter;
    } cases[] = {
        {"an external screen clears a live watch", true, true, 3, false},
        {"no reference keeps a live watch as it was", false, false, 3, true},
        {"no reference clears an ended watch", false, false, -1, false},
        {"no reference and no watch", false, false, NAN, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        freshMac();
        c().topologyYankWatch.reset();
        if (!std::isnan(k.pendingLeft))
            c().topologyYankWatch = Watch{kScaled, "phantom arrival", apptest::OpenController::now() + k.pendingLeft};
        const auto before = c().topologyYankWatch;
        if (k.external) simmac({"displays", "attach"});
        c().armTopologyYankWatch(k.reference ? std::optional<Mode>(kPanel) : std::nullopt, "phantom teardown");
        ASSERT_EQ(c().topologyYankWatch.has_value(), k.pendingAfter);
        if (k.pendingAfter) {
            EXPECT_EQ(c().topologyYankWatch->event, before->event);
            EXPECT_EQ(c().topologyYankWatch->until, before->until);
        }
    }
}

// The two checks after an arming: when a change is seen, how it is reported (point sizes only, so a
// change of pixels or rate alone reads alike), and what leaves the watch pending.
TEST_F(ResolutionWatchTest, TheChecksOfAWatch) {
    start();
    struct Case {
        const char* name;
        std::function<void()> change;  // at changeAt; nullptr: none
        double changeAt;
        double seenAt;  // when the line is written; 0: never
        std::string to;
        bool pendingAtEnd;  // still pending just before the window ends
    } cases[] = {
        {"unchanged", nullptr, 0, 0, "", true},
        {"changed at 1 s", [] { setPanelMode(3); }, 1, 2.5, "1352x878", false},
        {"changed at 5 s", [] { setPanelMode(3); }, 5, 6.5, "1352x878", false},
        {"pixels alone", [] { setPanelMode(6); }, 1, 2.5, "1512x982", false},
        {"refresh rate alone", [] { setPanelMode(1); }, 1, 2.5, "1512x982", false},
        {"System Settings in front", [] {
             setPanelMode(3);
             simmac({"frontmost", "com.apple.systempreferences"});
         }, 1, 0, "", false},
        {"the panel unreadable", [] { simmac({"displays", "builtin", "inactive"}); }, 1, 0, "", true},
        {"an external screen", [] { simmac({"displays", "attach"}); }, 1, 0, "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        freshMac();
        // Every check of the case before has run by now.
        advance(8);
        c().topologyYankWatch.reset();
        c().armTopologyYankWatch(kPanel, "phantom arrival");
        // Steps of an eighth of a second land exactly on the checks' times.
        double seenAt = 0;
        std::string seen;
        for (int step = 1; step * 0.125 < MenuController::TOPOLOGY_YANK_WINDOW_SECS; ++step) {
            if (k.change && step * 0.125 == k.changeAt) k.change();
            const std::string err = stderrOf([&] { advance(0.125); });
            if (!err.empty() && seen.empty()) {
                seen = err;
                seenAt = step * 0.125;
            }
        }
        EXPECT_EQ(seenAt, k.seenAt) << seen;
        EXPECT_EQ(seen, k.seenAt ? line("phantom arrival", "1512x982", k.to) : "");
        EXPECT_EQ(c().topologyYankWatch.has_value(), k.pendingAtEnd);
        // Any look after the window's end clears it.
        advance(0.2);
        c().runTopologyYankCheck();
        EXPECT_FALSE(c().topologyYankWatch);
    }
}

TEST_F(ResolutionWatchTest, NotifiedOncePerPairOutsideTestMode) {
    MenuController::setTestModeForTesting(false);
    start();
    const Mode large{3600, 2338, 1800, 1169, 120.0};
    c().notifyResolutionYank(kPanel, kScaled);
    c().notifyResolutionYank(kPanel, kScaled);
    c().notifyResolutionYank(kPanel, large);
    EXPECT_EQ(c().lastNotifiedYank, std::make_pair(kPanel, large));
    // The centre answers in order: had the repeated pair been offered, it would stand second.
    ASSERT_TRUE(testenv::waitFor([&] { return posted().size() == 2; })) << posted().dump();
    const Json first = posted()[0];
    EXPECT_EQ(first["identifier"], "tovrel.resolutionYank");
    EXPECT_EQ(first["title"], "Your resolution was changed");
    EXPECT_EQ(first["body"], "macOS switched the built-in display to 1352×878 (you had 1512×982). Pick it again in "
                             "System Settings → Displays if you didn't want that.");
    EXPECT_NE(posted()[1]["body"].get<std::string>().find("to 1800×1169 (you had 1512×982)"), std::string::npos);
    const unsigned options = notifications().value("requestedOptions", 0u);
    EXPECT_EQ(options, ui::authorizationOptionAlert | ui::authorizationOptionSound);
}

TEST_F(ResolutionWatchTest, ARefusedAuthorizationStillRecordsThePair) {
    MenuController::setTestModeForTesting(false);
    simmac({"notifications", "deny"});
    start();
    c().notifyResolutionYank(kPanel, kScaled);
    EXPECT_EQ(c().lastNotifiedYank, std::make_pair(kPanel, kScaled));
    ASSERT_TRUE(testenv::waitFor([] { return notifications().contains("requestedOptions"); }));
    EXPECT_TRUE(posted().empty());
}

TEST_F(ResolutionWatchTest, TestModeWritesTheLineButNotifiesNothing) {
    start();
    c().armTopologyYankWatch(kPanel, "phantom arrival");
    setPanelMode(3);
    EXPECT_EQ(stderrOf([&] { advance(2.5); }), line("phantom arrival", "1512x982", "1352x878"));
    EXPECT_FALSE(c().lastNotifiedYank);
    EXPECT_FALSE(notifications().contains("requestedOptions")) << "nothing was asked";
}

}  // namespace
