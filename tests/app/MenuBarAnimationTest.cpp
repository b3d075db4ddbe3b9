// The duck's four animations on the simulated Mac's real menu bar, in real time: the controller's
// timers ride on Qt's event loop through the run-loop driver, and the bar paints each frame. What
// the bar shows for the duck's item is sampled as pixels while the sleeping Z cycles, the duck
// morphs awake, blinks, and walks while `simmac walk start` runs.

#include "app/MenuController.h"
#include "tests/app/support/OpenController.h"
#include "engine/Settings.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/QtUI.h"
#include "platform/ui/StatusBar.h"
#include "tests/app/support/UiTestEnv.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <functional>

namespace {

class MenuBarAnimationTest : public ::testing::Test {
protected:
    MenuBarAnimationTest() {
        uitest::qtApp();
        MenuController::setTestModeForTesting(true);
        defaults_ = platform::UserDefaults::atPath(env_.home.dir() + "/defaults.json");
        previous_ = Settings::setD(defaults_.get());
        platform::RunLoop::resetMain();
        qt_ = std::make_unique<ui::QtUI>(ui::QtUI::Options{.driveRunLoop = true, .showMenuBar = true});
        controller_ = std::make_shared<apptest::OpenController>();
        controller_->setup();
    }
    ~MenuBarAnimationTest() override {
        controller_->cleanup();
        controller_.reset();
        qt_.reset();
        platform::RunLoop::resetMain();
        Settings::setD(previous_);
        MenuController::setTestModeForTesting(std::nullopt);
    }

    // The duck's item as the bar paints it now.
    QImage item() {
        auto& bar = qt_->menuBar();
        return bar.grab(bar.itemRect(*controller_->statusItem)).toImage();
    }

    // Every change of the painted item while Qt's loop runs, until `until` holds of the changes
    // seen so far or `seconds` have passed. The item is grabbed at each change of the bar's model,
    // so a frame shown for a moment only is seen however slowly the test polls.
    std::vector<QImage> watch(double seconds, const std::function<bool(const std::vector<QImage>&)>& until) {
        std::vector<QImage> changes{item()};
        auto& bar = ui::StatusBar::system();
        const auto listener = bar.addChangeListener([&] {
            QImage now = item();
            if (now != changes.back()) changes.push_back(std::move(now));
        });
        (void)uitest::spinQt([&] { return until(changes); }, seconds);
        bar.removeChangeListener(listener);
        return changes;
    }

    static std::size_t distinct(const std::vector<QImage>& images) {
        std::vector<QImage> seen;
        for (const QImage& i : images)
            if (std::find(seen.begin(), seen.end(), i) == seen.end()) seen.push_back(i);
        return seen.size();
    }

    uitest::SessionEnv env_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    platform::UserDefaults* previous_ = nullptr;
    std::unique_ptr<ui::QtUI> qt_;
    std::shared_ptr<apptest::OpenController> controller_;
};

TEST_F(MenuBarAnimationTest, TheDuckMovesOnTheBar) {
    apptest::OpenController& c = *controller_;

    // Idle: three Z frames and the plain sleeping duck, one every 0.6 s.
    const auto idle = watch(10.0, [](const auto& seen) { return distinct(seen) >= 4; });
    EXPECT_GE(distinct(idle), 4u) << "the Z frames and the plain sleeping duck";

    // Engaging: fresh morph frames for 0.4 s, then the awake duck at rest.
    c.engage();
    const auto morph = watch(10.0, [&](const auto&) { return !c.transitionTimer; });
    ASSERT_FALSE(c.transitionTimer);
    // The frames' number and shapes are the virtual clock's to check; here it is enough that the
    // bar painted warped ducks between the sleeping and the awake one.
    EXPECT_GE(distinct(morph), 3u) << "morph frames painted";
    const QImage awake = item();

    // A blink 4 to 6 s later: another duck for a moment, then the awake one again.
    ASSERT_TRUE(uitest::spinQt([&] { return c.blinkActive; }, 10.0)) << "no blink within 10 s";
    EXPECT_NE(item(), awake);
    ASSERT_TRUE(uitest::spinQt([&] { return !c.blinkActive; }, 2.0));
    EXPECT_EQ(item(), awake);

    // A walk: the duck swaps feet four times a second, its remark beside it.
    ASSERT_EQ(uitest::simmac({"walk", "start", "120"}), 0);
    ASSERT_TRUE(uitest::spinQt([&] { return c.isWalkingNow; }, 10.0)) << "no walk declared";
    const auto walking = watch(10.0, [](const auto& seen) { return seen.size() >= 5; });
    EXPECT_GE(walking.size(), 5u) << "frames swapped every 0.25 s";
    EXPECT_FALSE(c.statusItem->button()->title().empty());
    EXPECT_GT(item().width(), awake.width()) << "the remark stands beside the duck";
    ASSERT_EQ(uitest::simmac({"walk", "stop"}), 0);
}

}  // namespace
