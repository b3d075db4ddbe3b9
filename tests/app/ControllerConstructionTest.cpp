// A controller just made is inert: nothing on screen, nothing running, nothing touched on disk.

#include "tests/app/support/ControllerFixture.h"

#include "app/ActivitySourcesPopover.h"
#include "platform/Files.h"

namespace {

using apptest::ControllerTest;

class ControllerConstructionTest : public ControllerTest {};

TEST_F(ControllerConstructionTest, MakesObjectsAndStartsNothing) {
    EXPECT_FALSE(c().statusItem);
    EXPECT_FALSE(c().menu);
    EXPECT_FALSE(c().active);
    EXPECT_EQ(c().engageReason, MenuController::EngageReason::manual);
    EXPECT_EQ(c().walkPhase, WalkPhase::leftForward);
    EXPECT_LT(c().lastTickPublishAt, 0) << "the distant past: the first throttled publish is never held back";
    for (const auto* timer : {&c().batteryTimer, &c().helperWatchdogTimer, &c().menuRefreshTimer, &c().autoGraceTimer,
                              &c().manualNapTimer, &c().hookHealTimer, &c().walkAnimTimer, &c().roastTimer,
                              &c().transitionTimer, &c().blinkTimer, &c().zzzTimer})
        EXPECT_FALSE(*timer);
    EXPECT_FALSE(c().builtinWasOnline);
    EXPECT_FALSE(c().zzzPhase);
    EXPECT_TRUE(ui::StatusBar::system().items().empty());
    // No folder, no status file, no sensor opened, no power or lid observation.
    EXPECT_FALSE(platform::Files::exists(home() + "/.tovrel"));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(c().powerSource.current, PowerSourceMonitor::Source::unknown);
    EXPECT_FALSE(c().lidMonitor.isClosed);

    // The Activity panel is made on first use, once.
    EXPECT_EQ(&c().sourcesPopover(), &c().sourcesPopover());
}

}  // namespace
