// The update controller over the simulated Mac's updater: the launch check only after a recorded
// choice that is on, a background check when checks are switched on from off, a user check with the
// updater's own window whatever the flag says, and the Dock icon only while an update is offered.

#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/SoftwareUpdater.h"
#include "platform/ui/Application.h"
#include "tests/windows/support/WindowFixture.h"
#include "windows/UpdateController.h"

namespace {

// Drives an update controller made for testing and reads the outcome from outside it: check counts
// and schedule from the simulated Mac's status, alerts from the fixture, and the activation policy
// from the shared application. A test usually sets the feed and the recorded choice first, then
// calls the controller, then lets the event loop turn, because a check runs after the call that
// asks for it. The counts add up over a test, so expected values in the tables are running totals
// rather than checks per row.
class UpdateControllerTest : public wintest::WindowTest {
protected:
    // Starts each test without a Dock icon, so that a switch to the regular policy, and the return
    // from it, can be seen.
    UpdateControllerTest() : updates(UpdateController::makeForTesting()) {
        ui::Application::shared().setActivationPolicy(ui::ActivationPolicy::accessory);
    }

    struct Checks {
        long long background, user;
        bool operator==(const Checks&) const = default;
    };
    // The status is kept in a local because c refers into it. A missing count reads as -1, so it
    // can't pass for an expected 0.
    static Checks checks() {
        const auto status = uitest::simmacStatus();
        const auto& c = status["updateChecks"];
        return {c.value("background", -1ll), c.value("user", -1ll)};
    }
    // Lets a check that was asked for run its cycle.
    void settle() {
        // A fixed number of turns rather than a wait for a condition, so it also serves the tests
        // which expect that no check happens.
        for (int i = 0; i < 5; ++i) turn();
    }
    // Writes the setting directly, not through the controller's user action, which would start a
    // check of its own when going from off to on. Removing the entry is not the same as storing
    // false: with no entry the flag reads on.
    static void record(std::optional<bool> choice) {
        if (choice)
            Settings::d().setBool(platform::SoftwareUpdater::automaticChecksKey, *choice);
        else
            Settings::d().remove(platform::SoftwareUpdater::automaticChecksKey);
    }

    std::unique_ptr<UpdateController> updates;
};

TEST_F(UpdateControllerTest, TheLaunchCheckRunsOnlyAfterARecordedChoiceThatIsOn) {
    struct Case {
        std::optional<bool> recorded;
        bool flag;
        long long backgroundChecks;
    };
    // The first row is the subtle one: the flag reads on, yet without a recorded choice the launch
    // check stays away.
    const Case cases[] = {{std::nullopt, true, 0}, {false, false, 0}, {true, true, 1}};
    long long total = 0;
    for (const Case& c : cases) {
        record(c.recorded);
        EXPECT_EQ(updates->automaticChecksEnabled(), c.flag);
        updates->checkOnLaunchIfEnabled();
        settle();
        total += c.backgroundChecks;
        EXPECT_EQ(checks(), (Checks{total, 0})) << (c.recorded ? (*c.recorded ? "on" : "off") : "no entry");
    }
    EXPECT_TRUE(alerts.shown().empty()) << "a background check that finds nothing shows nothing";
}

TEST_F(UpdateControllerTest, SwitchingOnFromOffChecksOnceAndNothingElseChecks) {
    struct Step {
        bool enabled;
        long long backgroundChecks;
    };
    record(false);
    // Starting from off, only the first and last steps go from off to on, so the total moves to 1,
    // holds through the repeats and the switching off, and ends at 2.
    const Step steps[] = {{true, 1}, {true, 1}, {false, 1}, {false, 1}, {true, 2}};
    for (const Step& s : steps) {
        updates->setAutomaticChecksEnabledFromUserAction(s.enabled);
        settle();
        EXPECT_EQ(updates->automaticChecksEnabled(), s.enabled);
        EXPECT_EQ(checks().background, s.backgroundChecks);
    }
    EXPECT_TRUE(Settings::d().object(platform::SoftwareUpdater::automaticChecksKey).has_value());
}

TEST_F(UpdateControllerTest, AnOfferedUpdateBringsTheAppIntoTheDockUntilTheCycleEnds) {
    ASSERT_EQ(uitest::simmac({"update", "offer", "9.1.0"}), 0);
    record(true);
    // Sampled while the alert is being answered, since the policy is back to accessory by the time
    // settle() returns. If no alert came, this would stay empty and the comparison below would
    // fail.
    std::optional<ui::ActivationPolicy> whileShown;
    alerts.answerWith([&](const ui::Alert& a) {
        whileShown = ui::Application::shared().activationPolicy();
        return a.responseFor("OK");
    });
    const int activations = ui::Application::shared().activationCount();
    updates->checkOnLaunchIfEnabled();
    EXPECT_TRUE(alerts.shown().empty()) << "the check runs after the call";
    settle();
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, "A new version of Tovrel is available!");
    EXPECT_EQ(alerts.shown()[0].informativeText,
              std::string("Tovrel 9.1.0 is now available — you have ") + UpdateController::hostVersion() + ".");
    EXPECT_EQ(whileShown, ui::ActivationPolicy::regular);
    EXPECT_GT(ui::Application::shared().activationCount(), activations);
    EXPECT_EQ(ui::Application::shared().activationPolicy(), ui::ActivationPolicy::accessory);
}

TEST_F(UpdateControllerTest, CheckNowWorksWithChecksOffAndAlwaysTellsTheUser) {
    record(false);
    struct Case {
        std::vector<std::string> feed;
        std::string message;
        std::string informative;
    };
    const std::string version = UpdateController::hostVersion();
    const std::string upToDate = "Tovrel " + version + " is currently the newest version available.";
    // Offers an equal, a lower and a higher version as well as no update and a failing feed. Each
    // row must end in one alert, because a user check reports even when there is nothing to
    // install.
    const Case cases[] = {
        {{"update", "offer", "none"}, "You're up to date!", upToDate},
        {{"update", "offer", version}, "You're up to date!", upToDate},  // the same version is no update
        {{"update", "offer", "0.1"}, "You're up to date!", upToDate},
        {{"update", "offer", "99"}, "A new version of Tovrel is available!",
         "Tovrel 99 is now available — you have " + version + "."},
        {{"update", "fail", "The update feed could not be reached."}, "Update Error!",
         "The update feed could not be reached."},
    };
    long long user = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(uitest::simmac(c.feed), 0);
        updates->checkForUpdatesNow();
        settle();
        // The increment happens inside the assertion, so user already includes this row when the
        // counts are compared below.
        ASSERT_EQ(alerts.shown().size(), static_cast<size_t>(++user));
        EXPECT_EQ(alerts.shown().back().messageText, c.message) << c.feed.back();
        EXPECT_EQ(alerts.shown().back().informativeText, c.informative) << c.feed.back();
        EXPECT_EQ(checks(), (Checks{0, user}));
        EXPECT_EQ(ui::Application::shared().activationPolicy(), ui::ActivationPolicy::accessory) << c.feed.back();
    }
    EXPECT_FALSE(updates->automaticChecksEnabled()) << "a user check leaves the choice alone";
}

TEST_F(UpdateControllerTest, ASecondCheckWhileOneRunsIsDropped) {
    // No turn of the event loop comes between the two calls, so the first check is still under way
    // when the second is asked for. The total of 1 shows that the second is not queued for later
    // either.
    updates->checkForUpdatesNow();
    updates->checkForUpdatesNow();
    settle();
    EXPECT_EQ(checks(), (Checks{0, 1}));
}

// The updater's own schedule: while its flag reads on, also on a fresh install where no choice is
// recorded, it checks in the background once a day; `simmac status` shows the next check and
// `simmac update due` makes it due now. Switched off, it keeps no schedule and nothing checks.
TEST_F(UpdateControllerTest, WhileItsFlagIsOnTheUpdaterChecksDaily) {
    auto schedule = [] { return uitest::simmacStatus()["updateSchedule"]; };
    // Gives 0 when there is no schedule, so a time comparison fails instead of reading a field of
    // null.
    auto nextCheck = [&] { return schedule().is_object() ? schedule()["nextCheckAt"].get<double>() : 0.0; };
    const double day = 24 * 60 * 60;
    const double started = platform::Clock::current().wallNow();
    ASSERT_TRUE(updates->automaticChecksEnabled()) << "a fresh install: the box is ticked";
    ASSERT_TRUE(schedule().is_object()) << uitest::simmacStatus().dump();
    EXPECT_EQ(schedule()["intervalSecs"], day);
    // The controller was built by the fixture before started was read, so the two times differ
    // slightly; a minute's tolerance absorbs that.
    EXPECT_NEAR(nextCheck(), started + day, 60);
    settle();
    EXPECT_EQ(checks(), (Checks{0, 0})) << "the first scheduled check is a day away";

    ASSERT_EQ(uitest::simmac({"update", "due"}), 0);
    const double due = platform::Clock::current().wallNow();
    // The check counts, then the next one is set a day after it.
    ASSERT_TRUE(waitUntil([&] { return nextCheck() >= due + day - 1; })) << uitest::simmacStatus().dump();
    EXPECT_EQ(checks(), (Checks{1, 0}));
    EXPECT_TRUE(alerts.shown().empty()) << "a background check that finds nothing shows nothing";

    updates->setAutomaticChecksEnabledFromUserAction(false);
    EXPECT_TRUE(schedule().is_null());
    std::string err;
    // Status 1 is for a well-formed verb that can't be carried out now; bad arguments give 2, as
    // the last test shows.
    EXPECT_EQ(uitest::simmac({"update", "due"}, &err), 1);
    EXPECT_EQ(err, "simmac: the updater keeps no schedule: automatic checks are off\n");
    settle();
    EXPECT_EQ(checks(), (Checks{1, 0}));

    // On again: the check the switch starts, and a schedule a day on.
    updates->setAutomaticChecksEnabledFromUserAction(true);
    // The schedule is back as soon as the call returns, before the check it started has been
    // waited for. It is compared again after that check, when it must still be a day ahead.
    EXPECT_NEAR(nextCheck(), platform::Clock::current().wallNow() + day, 60);
    ASSERT_TRUE(waitUntil([&] { return checks().background == 2; }));
    settle();
    EXPECT_EQ(checks(), (Checks{2, 0}));
    EXPECT_NEAR(nextCheck(), platform::Clock::current().wallNow() + day, 60);
}

TEST_F(UpdateControllerTest, TheSimmacVerbsRefuseBadArguments) {
    // An empty version counts as a bad argument, just like a missing one or an unknown verb.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"update"}, {"update", "offer"}, {"update", "offer", ""}, {"update", "fetch", "1.0"}}) {
        std::string err;
        EXPECT_EQ(uitest::simmac(args, &err), 2);
        EXPECT_NE(err.find("usage: simmac update"), std::string::npos) << err;
    }
}

}  // namespace
