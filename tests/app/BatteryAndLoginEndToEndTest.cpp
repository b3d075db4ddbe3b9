// build/bin/Tovrel itself, offscreen in test mode: the battery guard switching a real engagement
// off when the charge falls to its level, and the legacy launch agent migrated to the login item
// at launch. `simmac status` and the status file are the oracle.

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/UserDefaults.h"
#include "sim/SimulatedMac.h"
#include "tests/app/support/AppProcess.h"
#include "tests/app/support/UiTestEnv.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using platform::Json;
using uitest::simmac;
using uitest::simmacStatus;

class BatteryAndLoginEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }

    // The application's preferences, written before it starts.
    void preferences(const std::function<void()>& write) {
        auto prefs = platform::UserDefaults::atPath(home.home() + "/Library/Preferences/app.gettovrel.json");
        auto* previous = Settings::setD(prefs.get());
        write();
        Settings::setD(previous);
    }

    Json statusFile() const {
        const auto parsed = platform::parseJson(Files::read(home.home() + "/.tovrel/status.json").value_or(""));
        return parsed ? *parsed : Json::object();
    }

    // Launched and set up: the first refresh writes the status file.
    apptest::AppProcess& startApp() {
        app_.emplace(home.dir() + "/stderr.txt");
        EXPECT_TRUE(testenv::waitFor([&] { return statusFile().contains("active"); }, 30)) << app_->stderrText();
        return *app_;
    }

    void quitApp() {
        ::kill(app_->pid(), SIGTERM);
        const auto exit = app_->process().waitFor(20);
        ASSERT_TRUE(exit) << "still running after SIGTERM";
        EXPECT_EQ(*exit, 0) << app_->stderrText();
    }

    static int heldBy(const Json& status, pid_t pid) {
        int n = 0;
        for (const auto& a : status.value("assertions", Json::array())) n += a.value("pid", 0ll) == pid;
        return n;
    }

    testenv::TempHome home;
    std::optional<apptest::AppProcess> app_;
};

// Engaged on battery at 30 % with the guard at 20 %: the charge falling to 20 % switches everything
// off at the next check, and test mode writes its line in place of the alert.
TEST_F(BatteryAndLoginEndToEnd, TheGuardSwitchesOffAtItsLevel) {
    preferences([] { Settings::setDontDiePct(20); });
    ASSERT_EQ(simmac({"power", "battery"}), 0);
    ASSERT_EQ(simmac({"battery", "30"}), 0);
    auto& app = startApp();

    ::kill(app.pid(), SIGUSR1);
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["active"] == true && heldBy(simmacStatus(), app.pid()) == 3; }))
        << statusFile().dump();
    EXPECT_EQ(statusFile()["batteryPct"], 30);
    EXPECT_EQ(statusFile()["dontDiePct"], 20);

    ASSERT_EQ(simmac({"battery", "20"}), 0);
    // The next check is at most 30 s away and the one after it 60 s: the bound leaves a busy machine
    // room to be late with the first, and none to pass on the second.
    const std::string line = "[Tovrel][TEST] Don't Die fired at 20%; disengaged.\n";
    ASSERT_TRUE(testenv::waitFor([&] { return app.stderrText().find(line) != std::string::npos; }, 45))
        << app.stderrText();
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["active"] == false; }));
    const Json file = statusFile();
    EXPECT_EQ(file["dontDieTriggered"], true) << file.dump();
    EXPECT_EQ(file["caffeinate"], false);
    EXPECT_EQ(heldBy(simmacStatus(), app.pid()), 0);
    quitApp();
}

// A user who still starts the application with the old launch agent is moved to the login item at
// launch: registered, both agents booted out of launchd, their property lists gone.
TEST_F(BatteryAndLoginEndToEnd, TheLegacyAgentMovesToTheLoginItem) {
    const std::string agents = home.home() + "/Library/LaunchAgents";
    Files::createDirectories(agents);
    for (const std::string label : {"app.gettovrel", "com.tovrel.app"}) {
        const std::string plist = agents + "/" + label + ".plist";
        Files::writeAtomically(plist, "<plist><dict><key>Label</key><string>" + label + "</string></dict></plist>\n");
        platform::ProcessSpec spec{.path = "/bin/launchctl",
                                   .args = {"bootstrap", "gui/" + std::to_string(::getuid()), plist}};
        ASSERT_EQ(platform::runToCompletion(spec).status, 0);
    }
    startApp();
    // The property lists go after both bootouts: wait for all of it.
    const auto plistsLeft = [&] {
        return Files::exists(agents + "/app.gettovrel.plist") || Files::exists(agents + "/com.tovrel.app.plist");
    };
    ASSERT_TRUE(testenv::waitFor([&] { return simmacStatus()["launchAgents"].empty() && !plistsLeft(); }))
        << simmacStatus().dump() << plistsLeft();
    const Json status = simmacStatus();
    EXPECT_EQ(status["loginItem"], "enabled");
    std::vector<std::string> bootouts;
    for (const auto& run : status["toolRuns"])
        if (run["tool"] == "launchctl" && run["args"][0] == "bootout") bootouts.push_back(run["args"][1]);
    const std::string domain = "gui/" + std::to_string(::getuid());
    EXPECT_EQ(bootouts, (std::vector<std::string>{domain + "/app.gettovrel", domain + "/com.tovrel.app"}));
    quitApp();
}

}  // namespace
