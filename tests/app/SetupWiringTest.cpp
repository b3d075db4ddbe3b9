// What setup connects: the lid, the power source, the appearance and the wake each reach the
// controller when the simulated Mac changes, as the user would change it.

#include "tests/app/support/ControllerFixture.h"

#include "engine/SleepStack.h"
#include "platform/RunLoop.h"

#include <algorithm>

namespace {

using apptest::ControllerTest;

class SetupWiringTest : public ControllerTest {
protected:
    // Runs the main loop in real time (the simulated Mac's changes arrive through descriptors)
    // until `done`.
    static bool waitFor(const std::function<bool()>& done) { return platform::RunLoop::main().runUntil(done, 10); }

    bool published() {
        const auto all = calls();
        return std::find(all.begin(), all.end(), "publish") != all.end();
    }
};

TEST_F(SetupWiringTest, LidPowerAndAppearanceReachTheController) {
    start();
    (void)calls();

    // A lid change while idle rewrites the status file and schedules a screen pass.
    simmac({"lid", "closed"});
    ASSERT_TRUE(waitFor([&] { return c().lidMonitor.isClosed == true; }));
    EXPECT_TRUE(published());
    EXPECT_TRUE(c().screenPolicyReapply);
    EXPECT_EQ(statusFile()["lidClosed"], true);
    simmac({"lid", "open"});
    ASSERT_TRUE(waitFor([&] { return c().lidMonitor.isClosed == false; }));

    // AC power clears the battery guard's latch.
    simmac({"power", "battery"});
    ASSERT_TRUE(waitFor([&] { return c().powerSource.current == PowerSourceMonitor::Source::battery; }));
    c().dontDieTriggered = true;
    simmac({"power", "ac"});
    ASSERT_TRUE(waitFor([&] { return c().powerSource.current == PowerSourceMonitor::Source::ac; }));
    EXPECT_FALSE(c().dontDieTriggered);

    // A new appearance empties the icon caches and repaints on a later turn of the loop.
    const void* before = c().statusItem->button()->image()->source();
    simmac({"appearance", "dark"});
    ASSERT_TRUE(waitFor([&] { return c().statusItem->button()->image()->source() != before; }));
}

}  // namespace
