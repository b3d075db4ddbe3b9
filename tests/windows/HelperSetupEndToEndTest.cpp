// The Helper set up and removed from the General tab for real: the simulated service manager
// registers it, the user approves it, the simulated launchd starts the daemon, and uninstalling has
// the daemon switch sleep back on before it is unregistered.

#include "engine/TovrelHelper.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "tests/common/SimLaunchd.h"
#include "tests/common/TestEnv.h"
#include "tests/windows/support/WindowFixture.h"
#include "windows/Controls.h"
#include "windows/SettingsWindow.h"

#include <QPushButton>

namespace {

class HelperSetupEndToEndAsRoot : public wintest::WindowTest {
protected:
    void SetUp() override { TOVREL_NEEDS_ROOT("the simulated launchd runs the helper daemon as root"); }
    ~HelperSetupEndToEndAsRoot() override {
        // Leave no daemon behind, whatever the test did.
        sim::Machine::update([](sim::Json& s) { sim::HelperState::setFlag(s, "registered", false); });
        (void)uitest::simmac({"approve-helper", "no"});
    }
    std::string row() { return find<windowkit::Label>(w.window(), "helperStatus")->text().toStdString(); }
    SettingsWindow w;
};

TEST_F(HelperSetupEndToEndAsRoot, SetUpApproveAndUninstallFromTheGeneralTab) {
    w.show();
    EXPECT_EQ(row(), "Not set up.");
    auto* button = find<QPushButton>(w.window(), "helperButton");
    button->click();
    // Not approved yet: no alert, the Login Items page opens and the row asks for the approval.
    EXPECT_TRUE(alerts.shown().empty()) << alerts.shown()[0].informativeText;
    EXPECT_EQ(uitest::simmacStatus()["helper"], "requiresApproval");
    EXPECT_EQ(row(), "Approve in Login Items.");
    ASSERT_EQ(uitest::simmac({"approve-helper"}), 0);
    // Uninstalling below waits for the daemon's answer: wait until it serves, not only runs.
    ASSERT_TRUE(testenv::SimLaunchd::waitUntilDaemonServes());
    // The user comes back from the system's settings: nothing heard from the daemon yet, so the
    // row checks, and its owner (here the test, as the menu controller does) asks the daemon.
    TovrelHelper::shared().onAnswer = [&] { w.stateChanged(); };
    w.confirmHelper = [] { TovrelHelper::shared().disable(); };
    w.windowDidBecomeKey();
    EXPECT_EQ(row(), "Checking the Helper…");
    EXPECT_TRUE(waitUntil([&] { return row() == "Ready for lid-closed battery mode."; })) << row();
    TovrelHelper::shared().onAnswer = nullptr;
    EXPECT_EQ(button->text(), "Uninstall Helper");

    alerts.answer("Uninstall");
    button->click();
    EXPECT_EQ(alerts.shown().size(), 1u) << "no error alert: " << alerts.shown().back().informativeText;
    EXPECT_EQ(row(), "Not set up.");
    const auto status = uitest::simmacStatus();
    EXPECT_EQ(status["helper"], "notRegistered");
    EXPECT_EQ(status["helperRunning"], false);
    EXPECT_EQ(TovrelHelper::shared().sleepDisabledLiveState(true), false);
}

}  // namespace
