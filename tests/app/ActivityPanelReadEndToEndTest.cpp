// The Activity panel of build/bin/Tovrel read from outside as a user's script or a screen reader
// reads it: opened from the status menu (`simmac click-menu`), every label it shows read by name
// (`simmac read-control`), the cards' labels one line each.

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Json.h"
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
using uitest::readControl;
using uitest::simmac;

class ActivityPanelReadEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }

    ActivityPanelReadEndToEnd() {
        // Auto on with Claude trusted, and two of its sessions: one working, one waiting. This test
        // process stands for their tool.
        auto prefs = platform::UserDefaults::atPath(home.home() + "/Library/Preferences/app.gettovrel.json");
        auto* previous = Settings::setD(prefs.get());
        Settings::setAutoSourceEnabled(true);
        Settings::setSource("Claude", true);
        Settings::setDidOnboard(true);
        Settings::setD(previous);
        const std::string pid = "\npid=" + std::to_string(::getpid());
        Files::createDirectories(active, 0700);
        Files::writeAtomically(active + "/web", "active" + pid + "\ncwd=/Users/me/web\nterm=vscode\n");
        Files::writeAtomically(active + "/app", "waiting" + pid + "\ncwd=/Users/me/app\nterm=iTerm.app\n");
    }
    ~ActivityPanelReadEndToEnd() override {
        if (app && app->process().isRunning()) ::kill(app->pid(), SIGTERM);
        if (app) (void)app->process().waitFor(20);
    }

    testenv::TempHome home;
    const std::string active = home.home() + "/.tovrel/sources/claude-code-cli/active";
    std::optional<apptest::AppProcess> app;
};

bool startsWith(const std::optional<std::string>& text, const std::string& head) {
    return text && text->rfind(head, 0) == 0;
}

TEST_F(ActivityPanelReadEndToEnd, EveryLabelReadsAsShown) {
    app.emplace(home.dir() + "/stderr.txt");
    const std::string sourcesRow = "●  Activity Sources: 1 working";
    ASSERT_TRUE(testenv::waitFor([&] { return simmac({"click-menu", sourcesRow, "Open Activity Panel"}) == 0; }, 30))
        << app->stderrText();

    ASSERT_TRUE(testenv::waitFor([] { return readControl("header") == "Activity Sources"; }, 30)) << app->stderrText();
    EXPECT_EQ(readControl("title"), "● VS Code · ~/web\n● iTerm · ~/app") << "working first, each card a line";
    const auto details = readControl("detail");
    ASSERT_TRUE(details);
    const auto lineBreak = details->find('\n');
    ASSERT_NE(lineBreak, std::string::npos) << *details;
    EXPECT_TRUE(startsWith(details->substr(0, lineBreak), "active  ·  heartbeat ")) << *details;
    EXPECT_TRUE(startsWith(details->substr(lineBreak + 1), "waiting  ·  heartbeat ")) << *details;
    EXPECT_EQ(readControl("napLine"), std::nullopt) << "no nap while a session works";

    // The working session goes: the grace runs, and the panel's next refresh shows it.
    Files::removeItem(active + "/web");
    ASSERT_TRUE(testenv::waitFor([] { return startsWith(readControl("napLine"), "Mac naps in "); }, 30))
        << app->stderrText();
    EXPECT_EQ(readControl("title"), "● iTerm · ~/app");
}

}  // namespace
