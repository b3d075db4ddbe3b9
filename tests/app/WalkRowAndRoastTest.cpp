// What a walk shows: the roast beside the duck (its texts, the window after a walk, the clearing
// repaint, the switch), the walk row's texts, and a whole walk on the simulated Mac set going by
// `simmac walk start` while the controller is engaged.

#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"

#include <regex>

namespace {

using apptest::ControllerTest;

class WalkRowAndRoastTest : public ControllerTest {
protected:
    ui::StatusBarButton& button() { return *c().statusItem->button(); }
};

TEST_F(WalkRowAndRoastTest, RoastTexts) {
    struct Walking {
        long long elapsed;
        std::int64_t steps;
        const char* text;
    } walking[] = {
        {0, 0, "..."},          {2, 0, "..."},           {3, 0, "you faking?"},    {40, 0, "you faking?"},
        {1, 1, "barely a step"}, {1, 4, "barely a step"}, {1, 5, "look at you go"}, {9, 19, "look at you go"},
        {9, 20, "moving moving"}, {30, 59, "moving moving"}, {30, 60, "real walk huh"}, {2, 500, "real walk huh"},
    };
    for (const Walking& k : walking) {
        EXPECT_EQ(apptest::OpenController::walkingRoast(k.elapsed, k.steps), k.text) << k.elapsed << " s, " << k.steps << " steps";
    }
    struct After {
        std::int64_t steps;
        const char* text;
    } after[] = {
        {0, "that wasn't a walk"}, {1, "lol 1 steps"},  {3, "lol 3 steps"}, {4, "lol 4 steps"},
        {5, "okay champ"},         {19, "okay champ"},  {20, "decent walk"}, {59, "decent walk"},
        {60, "respectable"},       {900, "respectable"},
    };
    for (const After& k : after) EXPECT_EQ(apptest::OpenController::afterWalkRoast(k.steps), k.text) << k.steps << " steps";
}

// After a walk the remark stands left of the duck for 5.0 s, not a moment longer; the clearing
// repaint comes 6.0 s after the walk's end. Switched off, no remark is ever shown.
TEST_F(WalkRowAndRoastTest, RoastAfterAWalk) {
    start();
    struct Case {
        bool enabled;
        double endedAgo;
        std::optional<std::string> title;
    } cases[] = {
        {true, 0.0, "decent walk "}, {true, 4.99, "decent walk "}, {true, 5.0, std::nullopt},
        {false, 0.0, std::nullopt},  {true, 60, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (k.enabled ? "on, " : "off, ") << k.endedAgo << " s after");
        Settings::setRoastEnabled(k.enabled);
        c().lastWalkSteps = 33;
        c().lastWalkEndedAt = apptest::OpenController::now() - k.endedAgo;
        c().updateUI();
        EXPECT_EQ(button().title(), k.title.value_or(""));
        EXPECT_EQ(button().imagePosition(), k.title ? ui::ImagePosition::imageRight : ui::ImagePosition::imageOnly);
    }
    Settings::setRoastEnabled(true);

    // Two walk ends 3 s apart: only the second clearing is pending, and it repaints at its 6 s.
    c().lastWalkEndedAt = apptest::OpenController::now();
    c().schedulePostWalkRoastClear();
    advance(3);
    c().lastWalkEndedAt = apptest::OpenController::now();
    c().schedulePostWalkRoastClear();
    const double due = clock().now() + 6.0;
    ASSERT_TRUE(c().roastTimer);
    EXPECT_DOUBLE_EQ(c().roastTimer->fireDate(), due);
    c().updateUI();
    EXPECT_EQ(button().title(), "decent walk ");
    // The sleeping Z repaints too while idle: stopped, so that only the clearing timer repaints.
    c().stopZzzAnimation();
    advance(5.9);
    EXPECT_EQ(button().title(), "decent walk ") << "nothing repainted yet";
    advance(0.2);
    EXPECT_EQ(button().title(), "");
    EXPECT_EQ(button().imagePosition(), ui::ImagePosition::imageOnly);
    ASSERT_TRUE(c().roastTimer) << "a fired clearing timer stays in its slot";
    EXPECT_FALSE(c().roastTimer->isValid());
}

TEST_F(WalkRowAndRoastTest, WalkRowTexts) {
    struct Case {
        bool live;
        long long seconds;
        std::int64_t steps;
        const char* title;
    } cases[] = {
        {true, 75, 1, "🚶  1:15  ·  1 step"},
        {true, 0, 0, "🚶  0:00  ·  0 steps"},
        {true, 42, 57, "🚶  0:42  ·  57 steps"},
        {true, 3600, 2, "🚶  1:00:00  ·  2 steps"},
        {false, 3725, 0, "Last walk: 1:02:05 · 0 steps"},
        {false, 59, 1, "Last walk: 0:59 · 1 step"},
        {false, 600, 1200, "Last walk: 10:00 · 1200 steps"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.live ? apptest::OpenController::liveWalkTitle(k.seconds, k.steps)
                         : apptest::OpenController::lastWalkTitle(k.seconds, k.steps),
                  k.title);
    }

    // Hidden before the first walk; after one, its figures with the fraction dropped, until quit.
    start();
    EXPECT_TRUE(c().walkStatsMenuItem->isHidden());
    EXPECT_TRUE(c().walkStatsSeparator->isHidden());
    c().lastWalkDuration = 59.9;
    c().lastWalkSteps = 1;
    c().updateUI();
    EXPECT_FALSE(c().walkStatsMenuItem->isHidden());
    EXPECT_FALSE(c().walkStatsSeparator->isHidden());
    EXPECT_FALSE(c().walkStatsMenuItem->isEffectivelyEnabled());
    EXPECT_EQ(c().walkStatsMenuItem->title(), "Last walk: 0:59 · 1 step");
}

// A walk with the laptop while engaged, on the simulated Mac: the duck walks, swapping feet every
// 0.25 s, with its remark beside it; the open menu's row counts up each second; the walk's end
// leaves the last walk's row and the after-walk remark for 5 s. Disengaging in the middle of a
// second walk ends it too.
TEST_F(WalkRowAndRoastTest, WalkOnTheSimulatedMac) {
    start();
    c().engage();
    simmac({"walk", "start", "120"});
    for (int i = 0; i < 100 && !c().isWalkingNow; ++i) advance(0.1);
    ASSERT_TRUE(c().isWalkingNow) << "the detector declares the walk after 2 s of motion";
    ASSERT_TRUE(c().walkDetector.walkStartedAt());
    const double began = *c().walkDetector.walkStartedAt();

    std::vector<WalkPhase> phases;
    for (int i = 0; i < 4; ++i) {
        advance(0.25);
        phases.push_back(c().walkPhase);
        EXPECT_EQ(button().image()->source(), IconRenderer::walkIcon(c().walkPhase).get());
    }
    EXPECT_EQ(phases, (std::vector<WalkPhase>{WalkPhase::rightForward, WalkPhase::leftForward,
                                              WalkPhase::rightForward, WalkPhase::leftForward}));

    // 12 s at two steps a second: a few dozen steps.
    advance(11.0);
    EXPECT_EQ(button().title(), "moving moving ");
    EXPECT_EQ(button().imagePosition(), ui::ImagePosition::imageRight);
    std::vector<std::string> rows;
    menus.whileOpen([&](ui::Menu&) {
        for (int i = 0; i < 2; ++i) {
            advance(1.0);
            rows.push_back(c().walkStatsMenuItem->title());
        }
    });
    button().performClick();
    ASSERT_EQ(rows.size(), 2u);
    const std::regex live("🚶  0:1[0-9]  ·  [0-9]+ steps");
    for (const auto& r : rows) EXPECT_TRUE(std::regex_match(r, live)) << r;
    EXPECT_NE(rows[0], rows[1]) << "counts up while the menu is open";

    simmac({"walk", "stop"});
    for (int i = 0; i < 100 && c().isWalkingNow; ++i) advance(0.1);
    ASSERT_FALSE(c().isWalkingNow);
    const double ended = apptest::OpenController::now();
    ASSERT_TRUE(c().lastWalkDuration);
    EXPECT_NEAR(*c().lastWalkDuration, ended - began, 0.11);
    EXPECT_EQ(c().lastWalkSteps, c().walkDetector.sessionSteps());
    EXPECT_GE(c().lastWalkSteps, 20);
    EXPECT_LT(c().lastWalkSteps, 60);
    EXPECT_EQ(button().title(), "decent walk ");
    EXPECT_EQ(c().walkStatsMenuItem->title(),
              apptest::OpenController::lastWalkTitle(static_cast<long long>(*c().lastWalkDuration), c().lastWalkSteps));
    EXPECT_FALSE(c().walkAnimTimer);
    advance(6.0);
    EXPECT_EQ(button().title(), "");

    // A second walk, ended by disengaging.
    simmac({"walk", "start", "120"});
    for (int i = 0; i < 100 && !c().isWalkingNow; ++i) advance(0.1);
    ASSERT_TRUE(c().isWalkingNow);
    advance(1.0);
    c().disengage();
    EXPECT_FALSE(c().isWalkingNow);
    EXPECT_TRUE(std::regex_match(c().walkStatsMenuItem->title(), std::regex("Last walk: 0:0[0-9] · [0-9]+ steps?")))
        << c().walkStatsMenuItem->title();
    simmac({"walk", "stop"});
}

}  // namespace
