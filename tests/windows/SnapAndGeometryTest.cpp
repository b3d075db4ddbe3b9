// The snap-to-nearest-choice rule and the window geometry rules, as pure functions.

#include "windows/SettingsWindow.h"
#include "windows/WindowGeometry.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Runs tables of inputs through static functions and compares the results. The snap rule picks the
// closest entry of an ascending list, and the two geometry rules compute a window's frame from a
// size and either its old frame or the screen. The tests share no state, so their order does not
// matter.
TEST(SnapTest, SnapsToTheNearestChoiceTiesToTheEarlierAndNeverOverflows) {
    const std::vector<long long> pct{5, 10, 20};
    const std::vector<long long> grace{300, 900, 1800, 3600, 10800};
    struct Case {
        const std::vector<long long>* options;
        long long value, snapped;
    };
    // 15 is 5 away from both 10 and 20 and goes to 10; 600, 2700 and 7200 are the ties in the
    // second list. With LLONG_MIN, a plain signed difference between option and value would
    // overflow.
    const Case cases[] = {
        {&pct, 7, 5},         {&pct, 8, 10},          {&pct, 15, 10},          {&pct, 12, 10},
        {&pct, 0, 5},         {&pct, -1, 5},          {&pct, 3, 5},            {&pct, 16, 20},
        {&pct, 100, 20},      {&pct, 5, 5},           {&pct, LLONG_MAX, 20},   {&pct, LLONG_MIN, 5},
        {&grace, 600, 300},   {&grace, 1200, 900},    {&grace, 2700, 1800},    {&grace, 7200, 3600},
        {&grace, 20000, 10800}, {&grace, LLONG_MIN, 300}, {&grace, LLONG_MAX, 10800},
    };
    for (const Case& c : cases) EXPECT_EQ(SettingsWindow::snapToNearest(c.value, *c.options), c.snapped) << c.value;
    // Ties the tables above to the lists the settings window offers: a choice changed there fails
    // here.
    EXPECT_EQ(SettingsWindow::dontDiePctOptions(), pct);
    std::vector<long long> offered;
    for (const auto& option : SettingsWindow::autoGraceOptions()) offered.push_back(option.secs);
    EXPECT_EQ(offered, grace);
}

TEST(WindowGeometryTest, AResizeKeepsTheTopLeftCorner) {
    struct Case {
        ui::Rect frame;
        ui::Size size;
        ui::Rect expected;
    };
    const Case cases[] = {
        {{100, 80, 520, 400}, {520, 600}, {100, 80, 520, 600}},   // grows downwards
        {{100, 80, 520, 600}, {520, 300}, {100, 80, 520, 300}},   // shrinks upwards from the bottom
        {{-40, 0, 520, 300}, {520, 300}, {-40, 0, 520, 300}},     // unchanged
    };
    for (const Case& c : cases) EXPECT_EQ(WindowGeometry::resizedKeepingTopLeft(c.frame, c.size), c.expected);
}

TEST(WindowGeometryTest, CentringKeepsTheTitleBarOnScreen) {
    struct Case {
        ui::Rect screen;
        ui::Size size;
        ui::Rect expected;
    };
    // In the first row y is 25 + (775 - 400) / 2 = 212.5, rounded up to 213. In the last, centring
    // alone would give -75, so y is held at 25.
    const Case cases[] = {
        {{0, 25, 1280, 775}, {520, 400}, {380, 213, 520, 400}},
        {{1280, 0, 1920, 1080}, {440, 560}, {2020, 260, 440, 560}},  // a second screen
        {{0, 25, 1280, 700}, {520, 900}, {380, 25, 520, 900}},      // taller than the screen: top stays visible
    };
    for (const Case& c : cases) EXPECT_EQ(WindowGeometry::centred(c.screen, c.size), c.expected);
}

}  // namespace
