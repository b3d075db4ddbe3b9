// End to end on the simulated Mac: the application's client registers the daemon, the user approves
// it, the simulated launchd runs the real daemon on its real socket, and the sleep oracle answers
// from the flag the stand-in pmset set. Also the service manager's statuses and errors, and a
// daemon restart, which switches sleep back on before it serves.

#include "engine/HelperProtocol.h"
#include "engine/TovrelHelper.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Services.h"
#include "sim/HelperState.h"
#include "sim/Launchd.h"
#include "sim/Machine.h"
#include "sim/SimServiceManager.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

using Status = platform::AppService::Status;

platform::Json simmacStatus() {
    auto r = platform::runToCompletion(
        {.path = testenv::binPath("simmac"), .args = {"status"}, .out = platform::Output::Pipe});
    auto json = platform::parseJson(r.out);
    return json ? *json : platform::Json::object();
}

int simmac(std::vector<std::string> args) {
    return platform::runToCompletion({.path = testenv::binPath("simmac"), .args = std::move(args)}).status;
}

class HelperEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The one client instance of this process talks to the simulated service manager.
        static sim::SimServiceManager manager;
        platform::Service<platform::ServiceManager>::install(&manager);
    }
    void TearDown() override {
        // Whatever a test left, no daemon outlives its simulated Mac.
        sim::Machine::update([](sim::Json& state) {
            sim::HelperState::setFlag(state, "registered", false);
            sim::Launchd::reconcile(state);
        });
    }

    TovrelHelper& helper = TovrelHelper::shared();
    testenv::TempHome home;

    bool daemonServing() { return testenv::waitFor([] { return helpertest::connects(HelperProtocol::socketPath); }); }
    // Approved and registered, the daemon serving, and sleep switched off through it.
    void installAndEnable() {
        ASSERT_EQ(simmac({"approve-helper"}), 0);
        helper.registerHelper();
        ASSERT_TRUE(daemonServing());
        helper.enable();
        ASSERT_TRUE(testenv::waitFor([] { return helpertest::sleepDisabled(); }));
    }
    bool statusSays(const char* key, const platform::Json& value) {
        return testenv::waitFor([&] { return simmacStatus().value(key, platform::Json()) == value; });
    }
};

TEST_F(HelperEndToEndTest, RegisterApproveEnableThenDisableAndUninstall) {
    EXPECT_EQ(helper.status(), Status::notRegistered);
    helper.registerHelper();
    EXPECT_EQ(helper.status(), Status::requiresApproval);
    helper.openLoginItemsPane();
    EXPECT_EQ(sim::readInt(sim::Machine::read(), "helper", "loginItemsPageOpened", 0), 1);
    auto status = simmacStatus();
    EXPECT_EQ(status["helper"], "requiresApproval");
    EXPECT_EQ(status["helperRunning"], false);

    ASSERT_EQ(simmac({"approve-helper"}), 0);
    EXPECT_EQ(helper.status(), Status::enabled);
    EXPECT_EQ(simmacStatus()["helperRunning"], true);
    ASSERT_TRUE(daemonServing());

    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    ASSERT_EQ(simmac({"power", "battery"}), 0);
    EXPECT_EQ(simmacStatus()["wouldSleep"], true);

    helper.enable();
    ASSERT_TRUE(statusSays("sleepDisabled", true));
    EXPECT_EQ(simmacStatus()["wouldSleep"], false) << "closed lid on battery, kept awake by the helper";
    EXPECT_EQ(helper.sleepDisabledLiveState(true), std::optional<bool>(true));

    helper.disable();
    ASSERT_TRUE(statusSays("sleepDisabled", false));
    EXPECT_EQ(simmacStatus()["wouldSleep"], true);
    EXPECT_EQ(helper.sleepDisabledLiveState(true), std::optional<bool>(false));

    helper.enable();
    ASSERT_TRUE(statusSays("sleepDisabled", true));
    EXPECT_NO_THROW(helper.prepareForUnregister());
    EXPECT_FALSE(helpertest::sleepDisabled());
    helper.unregister();
    EXPECT_EQ(helper.status(), Status::notRegistered);
    EXPECT_EQ(simmacStatus()["helperRunning"], false) << "launchd stopped the daemon before unregister returned";
}

TEST_F(HelperEndToEndTest, ARestartedDaemonSwitchesSleepBackOnBeforeItServes) {
    ASSERT_NO_FATAL_FAILURE(installAndEnable());

    // The daemon dies (sleep stays off), then launchd starts it again on re-registration.
    ASSERT_EQ(::kill(static_cast<pid_t>(sim::Launchd::daemonPid(sim::Machine::read())), SIGKILL), 0);
    ASSERT_TRUE(testenv::waitFor([] { return !sim::Launchd::daemonRunning(sim::Machine::read()); }));
    EXPECT_TRUE(helpertest::sleepDisabled());
    helper.registerHelper();
    ASSERT_TRUE(daemonServing());
    EXPECT_FALSE(helpertest::sleepDisabled()) << "already on when its socket first accepted";
}

TEST_F(HelperEndToEndTest, ADaemonWhosePmsetFailsCannotBeUninstalled) {
    ASSERT_NO_FATAL_FAILURE(installAndEnable());

    ASSERT_EQ(simmac({"pmset", "fail"}), 0);
    // The daemon still answers "ok"; only the system's flag tells.
    EXPECT_TRUE(helper.disableAndWait());
    try {
        helper.prepareForUnregister();
        FAIL() << "sleep is still off";
    } catch (const TovrelHelper::UnregisterPreparationError& e) {
        EXPECT_EQ(e.kind(), TovrelHelper::UnregisterPreparationError::sleepStillDisabled);
    }
    ASSERT_EQ(simmac({"pmset", "ok"}), 0);
    EXPECT_NO_THROW(helper.prepareForUnregister());
    EXPECT_FALSE(helpertest::sleepDisabled());
}

TEST_F(HelperEndToEndTest, TheServiceManagerReportsMissingJobsAndItsErrors) {
    ASSERT_EQ(simmac({"helper-error", "register", "Registration was refused."}), 0);
    try {
        helper.registerHelper();
        FAIL() << "the fault switch must fail register";
    } catch (const platform::ServiceError& e) {
        EXPECT_STREQ(e.what(), "Registration was refused.");
    }
    EXPECT_EQ(helper.status(), Status::notRegistered);
    ASSERT_EQ(simmac({"helper-error", "clear"}), 0);
    EXPECT_THROW(helper.unregister(), platform::ServiceError) << "nothing to unregister";
    EXPECT_EQ(simmac({"approve-helper", "maybe"}), 2);

    // An application package without the daemon's property list: the job is not found.
    testenv::TempDir emptyBin;
    const std::string bin = std::getenv("TOVREL_BIN_DIR");
    ::setenv("TOVREL_BIN_DIR", emptyBin.path().c_str(), 1);
    EXPECT_EQ(helper.status(), Status::notFound);
    EXPECT_THROW(helper.registerHelper(), platform::ServiceError);
    ::setenv("TOVREL_BIN_DIR", bin.c_str(), 1);
    EXPECT_EQ(helper.status(), Status::notRegistered);
}

}  // namespace
