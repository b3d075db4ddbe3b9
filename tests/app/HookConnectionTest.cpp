// The hook connection as the controller drives it: the consent question at the switch to Auto and
// what it remembers, the warning when connecting fails, the removal at the switch off, the repair at
// launch with its notice and notification, the silent repair every minute, and the manual
// reconnect. The tools' configuration files are real files in the test's home.

#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "sim/Machine.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "tests/common/TestEnv.h"

namespace {

namespace Files = platform::Files;
namespace H = ActivitySourceHookInstaller;
using Mode = MenuController::Mode;
using apptest::ControllerTest;
using platform::Json;

// The user's own Claude settings, which every edit must keep.
constexpr const char* userClaudeSettings = R"J({
  "hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "say done"}]}]},
  "model": "opus"
})J";

constexpr const char* notObjectText = "Hook config exists but is not a JSON object; refusing to modify it.";

class HookConnectionTest : public ControllerTest {
protected:
    std::string path(const std::string& rel) const { return home() + "/" + rel; }
    void write(const std::string& rel, const std::string& text) const {
        Files::createDirectories(Files::dirName(path(rel)), 0700);
        Files::writeAtomically(path(rel), text);
    }
    Json json(const std::string& rel) const {
        const auto parsed = platform::parseJson(Files::read(path(rel)).value_or(""));
        return parsed ? *parsed : Json();
    }
    // The user's "say done" entry is still there, unchanged.
    bool userEntryKept() const {
        const Json doc = json(".claude/settings.json");
        if (!doc.is_object() || doc.value("model", "") != "opus") return false;
        for (const auto& group : doc["hooks"].value("Stop", Json::array()))
            for (const auto& entry : group.value("hooks", Json::array()))
                if (entry.value("command", "") == "say done") return true;
        return false;
    }
    // Takes the program's entries out of every tool's configuration, as tools rewriting their files
    // would.
    static void dropOurEntries() { H::uninstall(); }
    // The question was never answered: neither key is stored.
    static void forgetConsent() {
        Settings::d().remove("tovrel.reportedHookConsentKnown");
        Settings::d().remove("tovrel.reportedHookConnectionAllowed");
    }

    static std::vector<Json> notificationsPosted() {
        const Json state = sim::Machine::read();
        if (!state.contains("notifications")) return {};
        const auto posted = state["notifications"].value("posted", Json::array());
        return {posted.begin(), posted.end()};
    }
    static std::vector<std::string> alertTitles(const ui::ScriptedAlertPresenter& alerts) {
        std::vector<std::string> titles;
        for (const auto& shown : alerts.shown()) titles.push_back(shown.messageText);
        return titles;
    }
};

enum class Consent { unsettled, allowed, declined };

const char* name(Consent c) {
    switch (c) {
    case Consent::unsettled: return "unsettled";
    case Consent::allowed: return "allowed";
    case Consent::declined: return "declined";
    }
    return "?";
}

// The remembered consent × entries missing or in place × test mode, at the first switch to Auto.
TEST_F(HookConnectionTest, ConsentTable) {
    struct Case {
        Consent before;
        bool missing;    // Claude is trusted and its entries are not yet in its settings
        bool testMode;
        const char* answer;  // the user's answer to the question, when it is asked
        bool asked;
        Consent after;
        bool installed;
    } cases[] = {
        {Consent::unsettled, true, true, nullptr, false, Consent::declined, false},
        {Consent::unsettled, true, false, "Connect", true, Consent::allowed, true},
        {Consent::unsettled, true, false, "Not Now", true, Consent::declined, false},
        {Consent::allowed, true, true, nullptr, false, Consent::allowed, true},
        {Consent::allowed, true, false, nullptr, false, Consent::allowed, true},
        {Consent::declined, true, false, nullptr, false, Consent::declined, false},
        {Consent::declined, true, true, nullptr, false, Consent::declined, false},
        {Consent::unsettled, false, true, nullptr, false, Consent::allowed, true},
        {Consent::unsettled, false, false, nullptr, false, Consent::allowed, true},
        {Consent::declined, false, false, nullptr, false, Consent::allowed, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(name(k.before)) + (k.missing ? ", missing" : ", in place") +
                     (k.testMode ? ", test mode" : "") + (k.answer ? std::string(", answered ") + k.answer : ""));
        relaunch();
        Settings::setAutoSourceEnabled(false);
        write(".claude/settings.json", userClaudeSettings);
        Settings::setSource("Claude", true);
        if (!k.missing) H::install(true);
        forgetConsent();
        MenuController::setTestModeForTesting(k.testMode);
        start();
        switch (k.before) {
        case Consent::unsettled: break;
        case Consent::allowed: Settings::setReportedHookConnectionAllowed(true); break;
        case Consent::declined: Settings::setReportedHookConnectionAllowed(false); break;
        }
        const size_t alertsBefore = alerts.shown().size();
        if (k.answer) alerts.answer(k.answer);

        c().setMode(Mode::autoMode);

        const auto shown = alerts.shown();
        ASSERT_EQ(shown.size() - alertsBefore, k.asked ? 1u : 0u);
        if (k.asked) {
            const auto& alert = shown.back();
            EXPECT_EQ(alert.messageText, "Connect Claude?");
            EXPECT_EQ(alert.informativeText,
                      "Tovrel can add its own hook entries so Auto knows when these tools are working. Existing "
                      "config is preserved, a .tovrel.bak backup is made before edits, and cleanup removes only "
                      "Tovrel entries.");
            EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Connect", "Not Now"}));
            EXPECT_EQ(alert.style, ui::AlertStyle::informational);
        }
        EXPECT_EQ(Settings::reportedHookConsentKnown(), k.after != Consent::unsettled);
        EXPECT_EQ(Settings::reportedHookConnectionAllowed(), k.after == Consent::allowed);
        EXPECT_EQ(H::isHookInstalled("Claude"), k.installed);
        EXPECT_TRUE(userEntryKept());
        EXPECT_TRUE(c().sourceDetectionOn) << "Auto is on whatever the answer";
        EXPECT_EQ(c().currentMode(), Mode::autoMode);
    }
}

// No trusted AI tool at all: nothing is asked, and the consent stays unsettled, so a tool trusted
// later is asked about before its configuration is touched.
TEST_F(HookConnectionTest, ConsentIsNotRecordedOnAnEmptySetOfTools) {
    MenuController::setTestModeForTesting(false);
    write(".claude/settings.json", userClaudeSettings);
    start();
    c().setMode(Mode::autoMode);
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_FALSE(Settings::reportedHookConsentKnown());
    EXPECT_FALSE(Settings::reportedHookConnectionAllowed());

    // Relaunched with Auto on: the start of detection records nothing either.
    relaunch();
    start();
    ASSERT_TRUE(c().sourceDetectionOn);
    EXPECT_FALSE(Settings::reportedHookConsentKnown());

    // The user trusts Claude later: the next switch to Auto asks first.
    Settings::setSource("Claude", true);
    alerts.answer("Not Now");
    c().setMode(Mode::autoMode);
    EXPECT_EQ(alertTitles(alerts), (std::vector<std::string>{"Connect Claude?"}));
    EXPECT_FALSE(H::isHookInstalled("Claude"));
    EXPECT_EQ(json(".claude/settings.json"), *platform::parseJson(userClaudeSettings)) << "untouched";
}

// The question is asked at most once: after "Not Now" later switches to Auto neither ask nor connect,
// and choosing Auto while it is on restarts nothing and reports no reconnect.
TEST_F(HookConnectionTest, TheQuestionIsAskedOnce) {
    MenuController::setTestModeForTesting(false);
    Settings::setSource("Claude", true);
    Settings::setSource("Codex", true);
    start();
    alerts.answer("Not Now");
    c().setMode(Mode::autoMode);
    EXPECT_EQ(alertTitles(alerts), (std::vector<std::string>{"Connect trusted sources?"}));
    c().setMode(Mode::off);
    c().setMode(Mode::autoMode);
    c().setMode(Mode::autoMode);
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_FALSE(H::isHookInstalled("Claude"));
    EXPECT_FALSE(H::isHookInstalled("Codex"));
    EXPECT_FALSE(c().reconnectNotice);
}

// A trusted tool whose configuration is not a JSON object: Auto still turns on, the other tool is
// connected, and the warning ends with the failed tool's line.
TEST_F(HookConnectionTest, InstallFailureAtTheSwitchWarnsAndAutoStaysOn) {
    MenuController::setTestModeForTesting(false);
    write(".claude/settings.json", "[1, 2]");
    Settings::setSource("Claude", true);
    Settings::setSource("Codex", true);
    Settings::setReportedHookConnectionAllowed(true);
    start();
    bool detectionOnWhenWarned = false;
    alerts.answerWith([&](const ui::Alert& a) {
        detectionOnWhenWarned = c().sourceDetectionOn;
        return a.responseFor("Got it");
    });
    c().setMode(Mode::autoMode);

    ASSERT_EQ(alerts.shown().size(), 1u);
    const auto& warning = alerts.shown().front();
    EXPECT_EQ(warning.style, ui::AlertStyle::warning);
    EXPECT_EQ(warning.messageText, "Auto is on, but source connection failed");
    EXPECT_EQ(warning.informativeText,
              std::string("Tovrel is still watching observed Activity Sources like model servers and app workflow "
                          "signals. Reported CLI sources may not report activity until the hook connection "
                          "succeeds.\n\nTry again from Settings → Auto → Connect.\n\nClaude: ") +
                  notObjectText);
    EXPECT_EQ(warning.buttons, (std::vector<std::string>{"Got it"}));
    EXPECT_TRUE(detectionOnWhenWarned) << "detection runs before the warning shows";
    EXPECT_EQ(c().currentMode(), Mode::autoMode);
    EXPECT_TRUE(H::isHookInstalled("Codex"));
    EXPECT_EQ(Files::read(path(".claude/settings.json")), "[1, 2]");
    // The repair at the start of detection could not connect Claude either: nothing is announced
    // as reconnected, at the switch or at a later launch while the file stays as it is.
    EXPECT_FALSE(c().reconnectNotice);
    relaunch();
    start();
    ASSERT_TRUE(c().sourceDetectionOn);
    EXPECT_FALSE(c().reconnectNotice);
    // The centre posts in the order it was asked: once this one is there, none was asked for before.
    c().notifyHookReconnect({"Gemini"});
    ASSERT_TRUE(testenv::waitFor([] { return !notificationsPosted().empty(); }));
    const auto posted = notificationsPosted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["title"], "Reconnected Gemini");

    // Test mode drops the warning.
    c().setMode(Mode::off);
    MenuController::setTestModeForTesting(true);
    c().setMode(Mode::autoMode);
    EXPECT_EQ(alerts.shown().size(), 1u);
}

// Switching Auto off takes the program's entries out of every built-in tool, trusted or not, and
// leaves the user's own.
TEST_F(HookConnectionTest, SwitchOffRemovesOurEntriesFromEveryTool) {
    write(".claude/settings.json", userClaudeSettings);
    write(".codex/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify-send x"}]}]}})");
    Settings::setSource("Claude", true);
    Settings::setReportedHookConnectionAllowed(true);
    start();
    c().setMode(Mode::autoMode);
    ASSERT_TRUE(H::isHookInstalled("Claude"));
    // Codex was never trusted, but holds entries from an earlier run.
    H::installHooks("Codex");
    ASSERT_TRUE(H::isHookInstalled("Codex"));

    c().setMode(Mode::on);
    EXPECT_FALSE(H::isHookInstalled("Claude"));
    EXPECT_FALSE(H::isHookInstalled("Codex"));
    EXPECT_TRUE(userEntryKept());
    EXPECT_EQ(json(".codex/hooks.json"),
              *platform::parseJson(R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify-send x"}]}]}})"));
    EXPECT_TRUE(c().active);
    EXPECT_FALSE(c().sourceDetectionOn);
    EXPECT_FALSE(c().hookHealTimer);
}

// Tools that lost their entries while the program was not running are reconnected at launch, with
// the menu notice and the local notification naming them.
TEST_F(HookConnectionTest, RepairAtLaunchNotifiesForOneNameAndForTwo) {
    struct Case {
        std::vector<std::string> tools;
        const char* notice;
        const char* title;
        const char* body;
    } cases[] = {
        {{"Claude"},
         "Reconnected Claude — config had changed",
         "Reconnected Claude",
         "Claude’s config had changed and dropped Tovrel’s activity hook. Duck re-added it so Auto keeps working."},
        {{"Claude", "Codex"},
         "Reconnected Claude, Codex — configs had changed",
         "Reconnected your AI sources",
         "Claude, Codex changed their configs and dropped Tovrel’s activity hooks. Duck re-added them so Auto keeps "
         "working."},
    };
    MenuController::setTestModeForTesting(false);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.notice);
        relaunch();
        sim::Machine::update([](Json& state) { state.erase("notifications"); });
        Settings::setEnabledSources({});
        for (const auto& tool : k.tools) Settings::setSource(tool, true);
        Settings::setReportedHookConnectionAllowed(true);
        Settings::setAutoSourceEnabled(true);
        H::install(true);
        dropOurEntries();  // while the program was not running

        start();
        ASSERT_TRUE(c().reconnectNotice);
        EXPECT_EQ(*c().reconnectNotice, k.notice);
        for (const auto& tool : k.tools) EXPECT_TRUE(H::isHookInstalled(tool)) << tool;
        // The row shows the notice once the hooks are healthy again.
        c().menuWillOpen(*c().menu);
        EXPECT_FALSE(c().reconnectMenuItem->isHidden());
        EXPECT_EQ(c().reconnectMenuItem->title(), std::string("⚠︎  ") + k.notice);
        EXPECT_FALSE(c().reconnectMenuItem->isEnabled());

        ASSERT_TRUE(testenv::waitFor([] { return !notificationsPosted().empty(); }));
        const auto posted = notificationsPosted();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0]["identifier"], "tovrel.hookReconnect");
        EXPECT_EQ(posted[0]["title"], k.title);
        EXPECT_EQ(posted[0]["body"], k.body);
    }
}

// The notification's answer may come after the controller is gone: it is composed from copies.
TEST_F(HookConnectionTest, NotificationNeedsNothingOfTheController) {
    MenuController::setTestModeForTesting(false);
    start();
    quit();
    controller->notifyHookReconnect({"Gemini"});
    controller.reset();
    ASSERT_TRUE(testenv::waitFor([] { return !notificationsPosted().empty(); }));
    EXPECT_EQ(notificationsPosted()[0]["title"], "Reconnected Gemini");
}

// While Auto is on the entries a tool drops come back within a minute, silently.
TEST_F(HookConnectionTest, PeriodicRepairIsSilent) {
    write(".claude/settings.json", userClaudeSettings);
    Settings::setSource("Claude", true);
    Settings::setReportedHookConnectionAllowed(true);
    start();
    c().setMode(Mode::autoMode);
    ASSERT_TRUE(H::isHookInstalled("Claude"));
    ASSERT_TRUE(c().hookHealTimer);

    dropOurEntries();
    advance(59);
    EXPECT_FALSE(H::isHookInstalled("Claude"));
    advance(1.5);
    EXPECT_TRUE(H::isHookInstalled("Claude"));
    EXPECT_TRUE(userEntryKept());
    EXPECT_FALSE(c().reconnectNotice);
    EXPECT_TRUE(notificationsPosted().empty());
}

// The reconnect row: installs whatever the remembered consent; on success shows its notice; on a
// failure warns and still shows the hooks as they are now.
TEST_F(HookConnectionTest, ManualReconnect) {
    MenuController::setTestModeForTesting(false);
    write(".claude/settings.json", "not json at all");
    Settings::setSource("Claude", true);
    Settings::setSource("Codex", true);
    Settings::setReportedHookConnectionAllowed(false);
    Settings::setAutoSourceEnabled(true);
    start();
    c().menuWillOpen(*c().menu);
    EXPECT_EQ(c().reconnectMenuItem->title(), "⚠︎  Auto can't see Claude, Codex — click to reconnect");
    ASSERT_TRUE(c().reconnectMenuItem->isEnabled());

    c().reconnectMenuItem->performAction();
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, "Auto is on, but source connection failed");
    EXPECT_NE(alerts.shown()[0].informativeText.find("\n\nClaude: "), std::string::npos);
    EXPECT_TRUE(H::isHookInstalled("Codex")) << "the consent was declined; the user asked anyway";
    EXPECT_FALSE(c().reconnectNotice) << "a failure sets no notice";
    EXPECT_EQ(c().unhealthySourceNames, (std::vector<std::string>{"Claude"})) << "refreshed after a failure too";
    EXPECT_EQ(c().reconnectMenuItem->title(), "⚠︎  Auto can't see Claude — click to reconnect");

    write(".claude/settings.json", userClaudeSettings);
    c().reconnectMenuItem->performAction();
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_TRUE(H::isHookInstalled("Claude"));
    EXPECT_TRUE(userEntryKept());
    ASSERT_TRUE(c().reconnectNotice);
    EXPECT_EQ(*c().reconnectNotice, "Reconnected — sources are hooked up again");
    EXPECT_TRUE(c().unhealthySourceNames.empty());
    EXPECT_EQ(c().reconnectMenuItem->title(), "⚠︎  Reconnected — sources are hooked up again");
    EXPECT_FALSE(c().reconnectMenuItem->isEnabled());
    EXPECT_FALSE(Settings::reportedHookConnectionAllowed()) << "the manual reconnect records no consent";
}

}  // namespace
