// Auto in build/bin/Tovrel itself, offscreen, with Claude trusted: the hook command that the
// program installed in Claude's settings is run as Claude runs it (a shell, the event's payload on
// standard input), and `simmac status` and the status file show what follows. The user switches
// Auto on and off through the status menu (`simmac click-menu`) and answers the question to connect
// Claude at its alert (`simmac click-control`), outside test mode, as a user meets it first.

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/UserDefaults.h"
#include "sim/PowerState.h"
#include "sim/SimulatedMac.h"
#include "tests/app/support/UiTestEnv.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using platform::Json;

using uitest::simmac;
using uitest::simmacStatus;

// The layers of an engagement of `pid` are on: its three power assertions and its caffeinate child.
bool layersOn(const Json& status, pid_t pid) {
    return sim::assertionsHeldBy(status, pid) == 3 && sim::caffeinateWaitsOn(status, pid);
}

constexpr const char* userSettings = R"J({
  "hooks": {"UserPromptSubmit": [{"matcher": "", "hooks": [{"type": "command", "command": "echo mine"}]}]},
  "model": "opus"
})J";

class AutoEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }

    AutoEndToEnd() {
        // The application's preferences, written before it starts: Auto on, Claude trusted, and
        // the consent given, so the launch connects Claude's hooks without asking.
        changePreferences([] {
            Settings::setAutoSourceEnabled(true);
            Settings::setSource("Claude", true);
            Settings::setReportedHookConnectionAllowed(true);
        });
        Files::createDirectories(home.home() + "/.claude", 0700);
        Files::writeAtomically(settingsPath(), userSettings);
    }

    // Changes the application's preferences on disk, as `change` makes them through Settings.
    void changePreferences(const std::function<void()>& change) const {
        auto prefs = platform::UserDefaults::atPath(preferencesPath());
        auto* previous = Settings::setD(prefs.get());
        change();
        Settings::setD(previous);
    }
    std::string preferencesPath() const { return home.home() + "/Library/Preferences/app.gettovrel.json"; }

    ~AutoEndToEnd() override {
        if (app_ && app_->isRunning()) {
            app_->kill();
            (void)app_->waitUntilExit();
        }
    }

    std::string settingsPath() const { return home.home() + "/.claude/settings.json"; }
    Json settings() const {
        const auto parsed = platform::parseJson(Files::read(settingsPath()).value_or(""));
        return parsed ? *parsed : Json::object();
    }
    Json statusFile() const {
        const auto parsed = platform::parseJson(Files::read(home.home() + "/.tovrel/status.json").value_or(""));
        return parsed ? *parsed : Json::object();
    }
    std::string stderrText() const { return Files::read(errFile_).value_or(""); }

    // The program's command for a Claude event, as written into the settings ("" while there is none).
    std::string ourCommand(const std::string& event) const {
        const Json doc = settings();
        if (!doc.contains("hooks") || !doc["hooks"].is_object()) return "";
        for (const auto& group : doc["hooks"].value(event, Json::array()))
            for (const auto& hook : group.value("hooks", Json::array())) {
                const std::string command = hook.value("command", "");
                if (command.find("tovrel-source-hook") != std::string::npos) return command;
            }
        return "";
    }

    // Runs a hook command as the tool does: through the shell, the event's JSON on standard input.
    static void runHook(const std::string& command, const std::string& payload) {
        FILE* hook = ::popen(command.c_str(), "w");
        ASSERT_TRUE(hook) << command;
        std::fputs(payload.c_str(), hook);
        EXPECT_EQ(::pclose(hook), 0) << command;
    }
    static std::string payload(const std::string& event) {
        return R"({"session_id":"e2e-session","cwd":"/Users/me/project","hook_event_name":")" + event + R"("})";
    }

    pid_t launch(bool testMode = true) {
        errFile_ = home.dir() + "/stderr.txt";
        const int fd = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
        if (testMode) env.push_back("TOVREL_TEST=1");
        platform::ProcessSpec spec{testenv::binPath("Tovrel"), {}, platform::Output::Null, platform::Output::Inherit, env};
        app_ = platform::Process::launch(spec);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        return app_->pid();
    }

    testenv::TempHome home;
    std::optional<platform::Process> app_;
    std::string errFile_;
};

TEST_F(AutoEndToEnd, HooksEngageNapAndLeaveWithAuto) {
    const pid_t pid = launch();
    // The launch finds Claude trusted, the consent given and the entries missing, and connects it.
    ASSERT_TRUE(testenv::waitFor([&] { return !ourCommand("UserPromptSubmit").empty(); }, 30)) << stderrText();
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["mode"] == "auto"; }, 30)) << stderrText();
    EXPECT_FALSE(layersOn(simmacStatus(), pid));

    // A prompt starts: once its hook has reported, the next receipt poll holds the Mac awake. How
    // soon is measured by bench_AppEngageLatencyBench, not here: a sanitizer build or a busy machine
    // would make a bound on it fail for reasons of its own.
    runHook(ourCommand("UserPromptSubmit"), payload("UserPromptSubmit"));
    ASSERT_TRUE(testenv::waitFor([&] { return layersOn(simmacStatus(), pid); }, 20)) << simmacStatus().dump();
    EXPECT_EQ(simmacStatus()["wouldSleep"], false);
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["active"] == true; }));
    EXPECT_FALSE(statusFile().contains("napAt"));

    // The turn ends: the grace starts and the status file shows when the Mac naps.
    runHook(ourCommand("Stop"), payload("Stop"));
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile().contains("napAt"); }, 10)) << statusFile().dump();
    const Json status = statusFile();
    EXPECT_EQ(status["active"], true);
    EXPECT_GE(status["napAt"].get<long long>(), status["ts"].get<long long>() + 290) << status.dump();

    // The user chooses Off: the program's entries leave Claude's settings, the user's own stay.
    ASSERT_EQ(simmac({"click-menu", "Off"}), 0);
    ASSERT_TRUE(testenv::waitFor([&] { return ourCommand("UserPromptSubmit").empty(); }, 10)) << stderrText();
    const Json after = settings();
    EXPECT_EQ(after, *platform::parseJson(userSettings)) << after.dump();
    ASSERT_TRUE(testenv::waitFor([&] { return !layersOn(simmacStatus(), pid) && statusFile()["mode"] == "off"; }))
        << simmacStatus().dump();
    EXPECT_FALSE(statusFile().contains("napAt"));

    ::kill(pid, SIGTERM);
    const auto exit = app_->waitFor(20);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << stderrText();
}

// The path a user meets first, outside test mode: Auto chosen from the menu, the question to connect
// Claude answered "Connect" at its alert, Claude's hooks installed, then a turn with a tool, and the
// nap deadline once the turn ends.
TEST_F(AutoEndToEnd, FirstAutoFromTheMenuAsksConnectsWorksAndNaps) {
    // A user who trusts Claude and has seen the Welcome window, but never chose Auto: Auto is off
    // and the question was never asked.
    changePreferences([] {
        Settings::setAutoSourceEnabled(false);
        Settings::d().remove("tovrel.reportedHookConsentKnown");
        Settings::d().remove("tovrel.reportedHookConnectionAllowed");
        Settings::setDidOnboard(true);
    });
    const pid_t pid = launch(/*testMode=*/false);
    // The status file is written once setup is done, after the menu began to take clicks.
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["mode"] == "off"; }, 30)) << stderrText();
    EXPECT_TRUE(ourCommand("UserPromptSubmit").empty());

    ASSERT_EQ(simmac({"click-menu", "Auto"}), 0);
    ASSERT_TRUE(testenv::waitFor([] { return uitest::readControl("messageText") == "Connect Claude?"; }, 30))
        << stderrText();
    EXPECT_TRUE(ourCommand("UserPromptSubmit").empty()) << "nothing is written before the answer";
    ASSERT_EQ(simmac({"click-control", "button0"}), 0);  // "Connect"
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["mode"] == "auto"; }, 30)) << stderrText();
    EXPECT_FALSE(ourCommand("Stop").empty()) << settings().dump();
    EXPECT_EQ(settings()["model"], "opus") << "the user's own settings stay";
    EXPECT_EQ(uitest::readControl("messageText"), std::nullopt) << "no other alert: " << stderrText();
    EXPECT_FALSE(layersOn(simmacStatus(), pid));

    // The work: a prompt, a tool run and ended, and the turn's end.
    runHook(ourCommand("UserPromptSubmit"), payload("UserPromptSubmit"));
    ASSERT_TRUE(testenv::waitFor([&] { return layersOn(simmacStatus(), pid); }, 30)) << simmacStatus().dump();
    runHook(ourCommand("PreToolUse"), payload("PreToolUse"));
    runHook(ourCommand("PostToolUse"), payload("PostToolUse"));
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile()["active"] == true; }, 30)) << statusFile().dump();
    EXPECT_FALSE(statusFile().contains("napAt"));
    runHook(ourCommand("Stop"), payload("Stop"));
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile().contains("napAt"); }, 30)) << statusFile().dump();
    const Json status = statusFile();
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["mode"], "auto");
    EXPECT_GE(status["napAt"].get<long long>(), status["ts"].get<long long>() + 290) << status.dump();

    // The answer is remembered.
    const auto prefs = platform::parseJson(Files::read(preferencesPath()).value_or("")).value_or(Json::object());
    EXPECT_EQ(prefs.value("tovrel.reportedHookConnectionAllowed", false), true) << prefs.dump();

    ::kill(pid, SIGTERM);
    const auto exit = app_->waitFor(20);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << stderrText();
}

}  // namespace
