// Launch at login on the simulated service manager, and the legacy launch agents run through the
// stand-in launchctl: whether it reads as on, switching it, the migration at launch, the exact
// argument vectors the tool receives, and that our own job is never booted out.

#include "tests/app/support/ControllerFixture.h"

#include "platform/Files.h"
#include "platform/Process.h"
#include "sim/Machine.h"
#include "sim/SimServiceManager.h"

#include <unistd.h>

namespace {

using apptest::ControllerTest;
using platform::Json;
using Runs = std::vector<std::vector<std::string>>;
namespace Files = platform::Files;

// A Mac whose service manager has no login item for the application.
class NoLoginItems : public sim::SimServiceManager {
public:
    std::unique_ptr<platform::AppService> mainApp() override { return platform::ServiceManager::mainApp(); }
};

class LaunchAtLoginTest : public ControllerTest {
protected:
    const std::string uid = std::to_string(::getuid());
    const std::string newTarget = "gui/" + uid + "/app.gettovrel";
    const std::string oldTarget = "gui/" + uid + "/com.tovrel.app";

    std::string plist(const std::string& label) { return home() + "/Library/LaunchAgents/" + label + ".plist"; }

    // The agent's property list, and the agent loaded into launchd when asked.
    void legacyAgent(const std::string& label, bool loaded = true) {
        Files::createDirectories(home() + "/Library/LaunchAgents");
        Files::writeAtomically(plist(label), "<?xml version=\"1.0\"?>\n<plist><dict><key>Label</key><string>" + label +
                                                 "</string></dict></plist>\n");
        if (!loaded) return;
        platform::ProcessSpec spec{.path = "/bin/launchctl", .args = {"bootstrap", "gui/" + uid, plist(label)}};
        ASSERT_EQ(platform::runToCompletion(spec).status, 0);
    }

    // The stand-in launchctl's runs since the last call.
    Runs launchctlRuns() {
        Runs runs;
        sim::Machine::update([&](Json& state) {
            // Nothing has run yet on a fresh Mac: no session section at all.
            if (!state.contains("session") || !state["session"].is_object()) return;
            for (const Json& run : state["session"].value("toolRuns", Json::array()))
                if (run.value("tool", "") == "launchctl") runs.push_back(run["args"].get<std::vector<std::string>>());
            state["session"].erase("toolRuns");
        });
        return runs;
    }

    std::vector<std::string> loadedAgents() {
        std::vector<std::string> labels;
        const Json state = sim::Machine::read();
        if (!state.contains("launchd")) return labels;
        for (const Json& a : state["launchd"].value("agents", Json::array()))
            labels.push_back(a.value("label", ""));
        return labels;
    }

    void loginItem(bool registered, bool approved = true) {
        sim::Machine::update([&](Json& state) {
            state["loginItem"]["registered"] = registered;
            state["loginItem"]["approved"] = approved;
        });
    }

    bool loginItemRegistered() {
        const Json state = sim::Machine::read();
        return state.contains("loginItem") && state["loginItem"].value("registered", false);
    }

    // The four runs of a removal in which neither job is ours.
    Runs removal() const {
        return {{"print", newTarget}, {"bootout", newTarget}, {"print", oldTarget}, {"bootout", oldTarget}};
    }
};

TEST_F(LaunchAtLoginTest, ReadsAsOn) {
    enum Service { notRegistered, enabled, requiresApproval, notFound };
    struct Case {
        Service service;
        bool newPlist, oldPlist;
        bool on;
    } cases[] = {
        {enabled, false, false, true},          {requiresApproval, false, false, true},
        {notRegistered, false, false, false},   {notRegistered, true, false, true},
        {notRegistered, false, true, false},    {notRegistered, true, true, true},
        {notFound, true, false, true},          {notFound, false, false, false},
        {notFound, false, true, false},
    };
    NoLoginItems noLoginItems;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "service " << k.service << ", plists " << k.newPlist << k.oldPlist);
        std::optional<platform::ServiceScope<platform::ServiceManager>> scope;
        if (k.service == notFound) scope.emplace(&noLoginItems);
        relaunch();
        loginItem(k.service == enabled || k.service == requiresApproval, k.service != requiresApproval);
        if (k.newPlist) legacyAgent("app.gettovrel", false);
        if (k.oldPlist) legacyAgent("com.tovrel.app", false);
        EXPECT_EQ(c().isLaunchAtLoginEnabled(), k.on);
        Files::removeItemQuietly(home() + "/Library");
    }
    EXPECT_TRUE(launchctlRuns().empty()) << "reading runs nothing";
}

// At launch, the old agent's property list moves the user to the login item: registered, then both
// agents booted out and both property lists deleted.
TEST_F(LaunchAtLoginTest, MigrationAtLaunch) {
    legacyAgent("app.gettovrel");
    legacyAgent("com.tovrel.app");
    (void)launchctlRuns();
    start();
    c().migrateLegacyLaunchAgentIfNeeded();
    EXPECT_TRUE(loginItemRegistered());
    EXPECT_EQ(launchctlRuns(), removal());
    EXPECT_TRUE(loadedAgents().empty());
    EXPECT_FALSE(Files::exists(plist("app.gettovrel")));
    EXPECT_FALSE(Files::exists(plist("com.tovrel.app")));
    EXPECT_TRUE(c().isLaunchAtLoginEnabled());

    // Nothing left to migrate: the next launch does nothing.
    c().migrateLegacyLaunchAgentIfNeeded();
    EXPECT_TRUE(launchctlRuns().empty());
}

// Only the newer agent's property list triggers the migration; a failed registration leaves the
// agents for the next launch to try again.
TEST_F(LaunchAtLoginTest, MigrationThatDoesNotHappen) {
    start();
    legacyAgent("com.tovrel.app");
    (void)launchctlRuns();
    c().migrateLegacyLaunchAgentIfNeeded();
    EXPECT_FALSE(loginItemRegistered());
    EXPECT_TRUE(launchctlRuns().empty());
    EXPECT_TRUE(Files::exists(plist("com.tovrel.app")));

    legacyAgent("app.gettovrel");
    (void)launchctlRuns();
    simmac({"login-item-error", "register", "Operation not permitted"});
    const std::string err = stderrOf([&] { c().migrateLegacyLaunchAgentIfNeeded(); });
    EXPECT_EQ(err, "[Tovrel] LaunchAtLogin migration register() failed: Operation not permitted\n");
    EXPECT_TRUE(launchctlRuns().empty());
    EXPECT_EQ(loadedAgents(), (std::vector<std::string>{"com.tovrel.app", "app.gettovrel"}));
    EXPECT_TRUE(Files::exists(plist("app.gettovrel")));
    EXPECT_TRUE(Files::exists(plist("com.tovrel.app")));
}

TEST_F(LaunchAtLoginTest, SwitchingOnAndOff) {
    start();
    // On: registered, and an old agent found is removed.
    legacyAgent("com.tovrel.app");
    (void)launchctlRuns();
    c().enableLaunchAtLogin();
    EXPECT_TRUE(loginItemRegistered());
    EXPECT_TRUE(c().isLaunchAtLoginEnabled());
    EXPECT_EQ(launchctlRuns(), removal());
    EXPECT_FALSE(Files::exists(plist("com.tovrel.app")));

    // Off: unregistered; with no agent present the removal still runs the tool, silently.
    std::string err = stderrOf([&] { c().disableLaunchAtLogin(); });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(loginItemRegistered());
    EXPECT_FALSE(c().isLaunchAtLoginEnabled());
    EXPECT_EQ(launchctlRuns(), removal());

    // On, failing: the log line, and the old agents stay.
    legacyAgent("app.gettovrel");
    (void)launchctlRuns();
    simmac({"login-item-error", "register", "The login item was refused."});
    err = stderrOf([&] { c().enableLaunchAtLogin(); });
    EXPECT_EQ(err, "[Tovrel] enableLaunchAtLogin register() failed: The login item was refused.\n");
    EXPECT_TRUE(launchctlRuns().empty());
    EXPECT_TRUE(Files::exists(plist("app.gettovrel")));
    EXPECT_TRUE(c().isLaunchAtLoginEnabled()) << "the old agent still starts it";

    // Off, failing: the log line, and the old agents go all the same.
    simmac({"login-item-error", "clear"});
    loginItem(true);
    simmac({"login-item-error", "unregister", "Operation not permitted"});
    err = stderrOf([&] { c().disableLaunchAtLogin(); });
    EXPECT_EQ(err, "[Tovrel] disableLaunchAtLogin unregister() failed: Operation not permitted\n");
    EXPECT_EQ(launchctlRuns(), removal());
    EXPECT_TRUE(loadedAgents().empty());
    EXPECT_FALSE(Files::exists(plist("app.gettovrel")));
}

// When launchd says the old agent's job is this very process, booting it out would end the
// application: only its property list goes, with a note on standard error. A job of another
// process is booted out as usual.
TEST_F(LaunchAtLoginTest, NeverBootsOutOurOwnJob) {
    legacyAgent("app.gettovrel");
    legacyAgent("com.tovrel.app");
    sim::Machine::update([](Json& state) {
        for (Json& agent : state["launchd"]["agents"]) {
            agent["job"] = sim::Machine::holderEntry(agent["label"] == "app.gettovrel" ? ::getpid() : 1);
        }
    });
    (void)launchctlRuns();
    start();
    const std::string err = stderrOf([&] { c().migrateLegacyLaunchAgentIfNeeded(); });
    EXPECT_EQ(err, "[Tovrel] legacy launch agent app.gettovrel runs this process: not booted out; its job ends "
                   "with the session\n");
    EXPECT_EQ(launchctlRuns(), (Runs{{"print", newTarget}, {"print", oldTarget}, {"bootout", oldTarget}}));
    EXPECT_EQ(loadedAgents(), (std::vector<std::string>{"app.gettovrel"}));
    EXPECT_FALSE(Files::exists(plist("app.gettovrel")));
    EXPECT_FALSE(Files::exists(plist("com.tovrel.app")));
    EXPECT_TRUE(loginItemRegistered());
}

}  // namespace
