// build/bin/Tovrel itself, offscreen: with automatic update checks chosen, the updater makes one
// background check of the simulated Mac's update feed shortly after launch, and quitting is clean;
// on a first launch with the box ticked, its daily schedule checks.

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/SoftwareUpdater.h"
#include "tests/app/support/UiTestEnv.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

namespace {

TEST(UpdateCheckAtLaunchEndToEnd, AChosenAutomaticCheckRunsOnceAfterLaunch) {
    testenv::TempHome home;
    // A returning user who chose automatic checks (and has seen the Welcome window).
    platform::Json prefs = {{platform::SoftwareUpdater::automaticChecksKey, true}, {"tovrel.didOnboard", true}};
    platform::Files::createDirectories(home.home() + "/Library/Preferences", 0700);
    platform::Files::writeAtomically(home.home() + "/Library/Preferences/app.gettovrel.json", prefs.dump());
    ASSERT_EQ(uitest::simmac({"update", "offer", "none"}), 0);

    platform::ProcessSpec spec{testenv::binPath("Tovrel"), {}, platform::Output::Null, platform::Output::Null,
                               {"QT_QPA_PLATFORM=offscreen", "TOVREL_TEST=1"}};
    auto app = platform::Process::launch(spec);
    auto checks = [] { return uitest::simmacStatus()["updateChecks"].value("background", -1ll); };
    EXPECT_TRUE(testenv::waitFor([&] { return checks() == 1; }, 30)) << uitest::simmacStatus().dump();
    EXPECT_EQ(uitest::simmacStatus()["updateChecks"]["user"], 0);
    app.terminate();
    const auto status = app.waitFor(20);
    ASSERT_TRUE(status) << "Tovrel did not quit";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(checks(), 1);
}

// A first launch, the box ticked as the updater's default and no choice recorded: no check at
// launch, but the updater's daily schedule, which `simmac update due` brings forward, checks.
TEST(UpdateCheckAtLaunchEndToEnd, AFirstLaunchWithTheBoxTickedLeadsToScheduledChecks) {
    testenv::TempHome home;
    ASSERT_EQ(uitest::simmac({"update", "offer", "none"}), 0);
    platform::ProcessSpec spec{testenv::binPath("Tovrel"), {}, platform::Output::Null, platform::Output::Null,
                               {"QT_QPA_PLATFORM=offscreen", "TOVREL_TEST=1"}};
    auto app = platform::Process::launch(spec);
    auto checks = [](const char* kind) { return uitest::simmacStatus()["updateChecks"].value(kind, -1ll); };
    ASSERT_TRUE(testenv::waitFor([] { return uitest::simmacStatus()["updateSchedule"].is_object(); }, 30))
        << uitest::simmacStatus().dump();
    ASSERT_EQ(uitest::simmac({"update", "due"}), 0);
    EXPECT_TRUE(testenv::waitFor([&] { return checks("background") == 1; }, 30)) << uitest::simmacStatus().dump();
    EXPECT_EQ(checks("user"), 0);
    app.terminate();
    const auto status = app.waitFor(20);
    ASSERT_TRUE(status) << "Tovrel did not quit";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(checks("background"), 1) << "one check, the scheduled one";
}

}  // namespace
