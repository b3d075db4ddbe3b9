// The application's view of the simulated user session, driven as a user would drive it, with
// `simmac`: appearance, frontmost and running applications, wake, notifications, sounds, the
// stand-in open and launchctl, and the main application's login item.

#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/ServiceManager.h"
#include "platform/ui/Application.h"
#include "platform/ui/NotificationCenter.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Sound.h"
#include "platform/ui/UserNotificationCenter.h"
#include "platform/ui/Workspace.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "sim/Machine.h"
#include "tests/app/support/UiTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

using namespace ui;
using platform::Json;
using uitest::simmac;
using uitest::simmacStatus;

namespace {

// Each test drives a simulated user session from outside with simmac, or from inside through the
// application's own services, and then compares what those services report with the JSON that
// simmacStatus returns. Values that are queried can be read as soon as simmac has returned, while
// observers hear of a change only once the main run loop has turned. The tests therefore wait on
// the loop before they look at what an observer stored. Exact list sizes, such as one sound or
// three opened items, count on nothing having been recorded earlier in the session; gtest builds a
// new fixture, and with it a new env, for every test.
class SessionServicesTest : public ::testing::Test {
protected:
    // Declared before the loop reference, so the session environment is set up before
    // RunLoop::main() is first asked for here. It also supplies the home paths that the open and
    // launchctl tests use.
    uitest::SessionEnv env;
    platform::RunLoop& loop = platform::RunLoop::main();

    // Turns the main loop until the condition holds. The limit of 10 makes a change that never
    // arrives fail the surrounding ASSERT_TRUE instead of hanging the test.
    bool waitOnLoop(const std::function<bool()>& done) { return loop.runUntil(done, 10); }
};

TEST_F(SessionServicesTest, TheApplicationFollowsTheAppearanceTheUserChooses) {
    Application& app = Application::shared();
    std::vector<Appearance> seen;
    app.addAppearanceObserver([&](Appearance a) { seen.push_back(a); });
    EXPECT_EQ(app.effectiveAppearance(), Appearance::aqua);
    ASSERT_EQ(simmac({"appearance", "dark"}), 0);
    ASSERT_TRUE(waitOnLoop([&] { return !seen.empty(); }));
    // Comparing the whole list, not just its last element, also shows that the starting aqua was
    // not reported as a change.
    EXPECT_EQ(seen, (std::vector<Appearance>{Appearance::darkAqua}));
    EXPECT_EQ(app.effectiveAppearance(), Appearance::darkAqua);
    EXPECT_EQ(simmacStatus()["appearance"], "dark");

    std::string err;
    // A refused argument ends with status 2 and the usage text on the error output, unlike the 0
    // of an accepted change.
    EXPECT_EQ(simmac({"appearance", "purple"}, &err), 2);
    EXPECT_NE(err.find("usage: simmac appearance light|dark"), std::string::npos);
}

TEST_F(SessionServicesTest, RunningApplicationsActivationAndTheFrontmostOne) {
    Application& app = Application::shared();
    // Has to come before finishLaunching, which is what adds this process to the list.
    EXPECT_TRUE(Workspace::shared().runningApplications(Application::bundleIdentifier).empty());
    app.finishLaunching();  // a started application is listed with its own process
    auto mine = Workspace::shared().runningApplications(Application::bundleIdentifier);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].processIdentifier, ::getpid());

    // The frontmost application is set by bundle identifier alone and needs no running process,
    // which is why the entry read back carries -1 as its process identifier.
    ASSERT_EQ(simmac({"frontmost", "com.apple.systempreferences"}), 0);
    auto front = Workspace::shared().frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->bundleIdentifier, "com.apple.systempreferences");
    EXPECT_EQ(front->processIdentifier, -1);  // no process of it runs here

    app.activate(true);
    EXPECT_EQ(Workspace::shared().frontmostApplication()->bundleIdentifier, Application::bundleIdentifier);
    Json status = simmacStatus();
    EXPECT_EQ(status["frontmost"], Application::bundleIdentifier);
    // Being made frontmost did not list the other application as running: the single entry is this
    // process.
    ASSERT_EQ(status["runningApplications"].size(), 1u);
    EXPECT_EQ(status["runningApplications"][0]["pid"], ::getpid());

    ASSERT_EQ(simmac({"frontmost", "none"}), 0);
    EXPECT_FALSE(Workspace::shared().frontmostApplication());
}

TEST_F(SessionServicesTest, OnlyOneInstanceRegistersAndAGoneOneNoLongerCounts) {
    // Another instance: a live process holding a running-application entry.
    auto other = platform::Process::launch({.path = "/bin/sleep", .args = {"30"}});
    // Writes the entry straight into the machine's state, tied to the pid of the sleeping child.
    // The child has to stay alive through the checks up to the kill, because an entry counts only
    // while its process lives.
    sim::Machine::update([&](Json& state) {
        Json entry = sim::Machine::holderEntry(other.pid());
        entry["bundleIdentifier"] = Application::bundleIdentifier;
        state["session"]["running"].push_back(entry);
    });
    auto& ws = Workspace::shared();
    // The result lists the other live instances. If it is not empty nothing was registered, so the
    // single entry found afterwards is still the child's.
    auto others = ws.registerRunningApplicationUnlessRunning(Application::bundleIdentifier, "Tovrel");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].processIdentifier, other.pid());
    EXPECT_EQ(ws.runningApplications(Application::bundleIdentifier).size(), 1u);  // not registered

    other.kill();
    // kill only sends the signal; waiting makes sure the process has ended before its entry is
    // judged again. The test never removes that entry, so the next call has to disregard it by
    // itself.
    other.waitUntilExit();
    EXPECT_TRUE(ws.registerRunningApplicationUnlessRunning(Application::bundleIdentifier, "Tovrel").empty());
    auto mine = ws.runningApplications(Application::bundleIdentifier);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].processIdentifier, ::getpid());
    // Asking again finds only this process, which does not count as another instance.
    EXPECT_TRUE(ws.registerRunningApplicationUnlessRunning(Application::bundleIdentifier, "Tovrel").empty());
    // A repeated registration leaves one entry for this process, not two.
    EXPECT_EQ(ws.runningApplications(Application::bundleIdentifier).size(), 1u);
}

TEST_F(SessionServicesTest, AWakeAndADisplayChangeReachTheirObservers) {
    int wakes = 0, screens = 0;
    // The two notifications travel through different centres: the wake through the workspace's
    // own, the display change through the default one.
    Workspace::shared().notificationCenter().addObserver(workspaceDidWakeNotification, [&] { ++wakes; });
    NotificationCenter::defaultCenter().addObserver(applicationDidChangeScreenParametersNotification, [&] { ++screens; });

    ASSERT_EQ(simmac({"sleep"}), 0);
    EXPECT_TRUE(simmacStatus()["asleep"]);
    ASSERT_EQ(simmac({"wake"}), 0);
    ASSERT_TRUE(waitOnLoop([&] { return wakes == 1; }));
    EXPECT_EQ(screens, 0);

    ASSERT_EQ(simmac({"displays", "attach"}), 0);
    // At least one, since attaching a display may be announced more than once; the wake count must
    // still be exactly 1.
    ASSERT_TRUE(waitOnLoop([&] { return screens >= 1; }));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(Screen::screens().size(), 2u);
    // The attached display joins as the second screen, and the built-in one stays the main screen
    // with number 1.
    const Screen main = *Screen::mainScreen();
    EXPECT_EQ(main.deviceDescription()["NSScreenNumber"], 1);
    EXPECT_EQ(main.localizedName(), "Built-in Retina Display");
    EXPECT_GT(main.frame().width, 0);
}

TEST_F(SessionServicesTest, NotificationsNeedTheUsersAuthorizationAndAnswerOffTheMainThread) {
    auto& center = UserNotificationCenter::current();
    // As the quit path does: ask, and post from the answer, while the main thread only waits and
    // never runs its loop.
    std::atomic<int> granted{-1};
    // Atomic because the answers arrive on another thread while the main thread polls.
    std::atomic<bool> answeredOnMain{false};
    std::atomic<bool> added{false};
    // The answer stores answeredOnMain and granted before it posts, and added is set only when
    // that post completes. Once added is true, the other two are settled and can be checked
    // without a further wait.
    center.requestAuthorization(authorizationOptionAlert | authorizationOptionSound, [&](bool g, NotificationError) {
        answeredOnMain = platform::MainQueue::isMainThread();
        granted = g;
        if (g)
            UserNotificationCenter::current().add(
                {"tovrel.resolutionYank", {"Your resolution was changed", "", "macOS switched…", false}},
                [&](NotificationError e) { added = !e; });
    });
    // Deliberately not waitOnLoop: the main loop stays still here, so an answer queued to the main
    // thread would never arrive and this wait would fail.
    ASSERT_TRUE(testenv::waitFor([&] { return added.load(); }));
    EXPECT_EQ(granted, 1);  // the simulated user allows when first asked
    EXPECT_FALSE(answeredOnMain);
    Json posted = simmacStatus()["notifications"];
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["identifier"], "tovrel.resolutionYank");
    EXPECT_EQ(posted[0]["title"], "Your resolution was changed");

    // Withdraws the permission granted above, so both a new request and a direct post must now be
    // turned down.
    ASSERT_EQ(simmac({"notifications", "deny"}), 0);
    std::atomic<int> grantedAgain{-1};
    std::atomic<int> refused{-1};
    center.requestAuthorization(authorizationOptionAlert, [&](bool g, NotificationError) { grantedAgain = g; });
    center.add({"tovrel.hookReconnect", {"Reconnected Codex", "", "x", false}},
               [&](NotificationError e) { refused = e.has_value(); });
    // Both values start at -1 for "no answer yet", so the wait covers the two callbacks in
    // whichever order they come, and a 0 is a real refusal.
    ASSERT_TRUE(testenv::waitFor([&] { return grantedAgain >= 0 && refused >= 0; }));
    EXPECT_EQ(grantedAgain, 0);
    EXPECT_EQ(refused, 1);  // refused with a reason, and not recorded
    EXPECT_EQ(simmacStatus()["notifications"].size(), 1u);
    EXPECT_EQ(simmacStatus()["notificationAuthorization"], "denied");
}

TEST_F(SessionServicesTest, SoundsAreRecordedAndUnknownOnesDoNotExist) {
    auto tink = Sound::named("Tink");
    ASSERT_TRUE(tink);
    tink->setVolume(0.35);
    EXPECT_TRUE(tink->play());
    EXPECT_FALSE(Sound::named("NoSuchSound"));
    Json sounds = simmacStatus()["sounds"];
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0]["name"], "Tink");
    // The small tolerance allows for rounding of the volume on its way into the record.
    EXPECT_NEAR(sounds[0]["volume"].get<double>(), 0.35, 1e-6);
}

TEST_F(SessionServicesTest, OpeningGoesThroughTheStandInOpenWhichRecordsIt) {
    auto& ws = Workspace::shared();
    // The calls are stored as functions and run in order by the loop below, and the indices into
    // the recorded lists depend on that order.
    struct Case {
        std::function<bool()> open;
        bool ok;
    } cases[] = {
        {[&] { return ws.openURL("https://gettovrel.app/tip"); }, true},
        {[&] { return ws.openURL("not a url"); }, false},
        {[&] { return ws.openFile(env.home.home()); }, true},
        {[&] { return ws.openFile(env.home.home() + "/missing"); }, false},
        {[&] { return ws.openFile(env.home.home(), "Terminal"); }, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].open(), cases[i].ok) << "case " << i;
    Json status = simmacStatus();
    // Cases 0, 2 and 4 succeed, so they become opened entries 0, 1 and 2, and the Terminal one is
    // at index 2.
    ASSERT_EQ(status["opened"].size(), 3u);
    EXPECT_EQ(status["opened"][0]["address"], "https://gettovrel.app/tip");
    EXPECT_EQ(status["opened"][2]["application"], "Terminal");
    // The malformed address never reached the tool; the missing file did, and failed there.
    ASSERT_EQ(status["toolRuns"].size(), 4u);
    // Cases 0, 2, 3 and 4 ran the tool, which puts the last case at index 3.
    EXPECT_EQ(status["toolRuns"][3]["args"], Json::array({"-a", "Terminal", env.home.home()}));
}

TEST_F(SessionServicesTest, TheStandInLaunchctlKeepsTheUsersLaunchAgents) {
    // The launchctl domain of the current user: a user id of 501 gives "gui/501".
    const std::string domain = "gui/" + std::to_string(::getuid());
    const std::string plist = env.home.dir() + "/app.gettovrel.plist";
    platform::Files::writeAtomically(plist,
                                     "<plist><dict><key>Label</key><string>app.gettovrel</string></dict></plist>");
    auto launchctl = [](std::vector<std::string> args) {
        return platform::runToCompletion({.path = "/bin/launchctl", .args = std::move(args)}).status;
    };
    // The rows form one sequence and cannot be reordered. The agent is unknown (113), loaded (0)
    // and then found (0); a bootout in another user's domain fails (1) and leaves it loaded, so
    // the next one succeeds (0) and a repeat finds nothing (3).
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"print", domain + "/app.gettovrel"}, 113},
        {{"bootstrap", domain, plist}, 0},
        {{"print", domain + "/app.gettovrel"}, 0},
        {{"bootout", "gui/99999/app.gettovrel"}, 1},
        {{"bootout", domain + "/app.gettovrel"}, 0},
        {{"bootout", domain + "/app.gettovrel"}, 3},
        {{"bootout", domain + "/com.tovrel.app"}, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(launchctl(c.args), c.status) << c.args[0] << " " << c.args[1];
    Json status = simmacStatus();
    EXPECT_EQ(status["launchAgents"], Json::array());
    // Failed runs are recorded as well, so there is one entry per row, and index 4 is the bootout
    // that succeeded.
    ASSERT_EQ(status["toolRuns"].size(), std::size(cases));
    EXPECT_EQ(status["toolRuns"][4], (Json{{"tool", "launchctl"}, {"args", {"bootout", domain + "/app.gettovrel"}}}));
}

TEST_F(SessionServicesTest, TheLoginItemRegistersNeedsApprovalAndFailsOnDemand) {
    auto item = platform::Service<platform::ServiceManager>::get().mainApp();
    using S = platform::AppService::Status;
    EXPECT_EQ(item->status(), S::notRegistered);
    // Unregistering an item that was never registered throws instead of passing silently.
    EXPECT_THROW(item->unregisterService(), platform::ServiceError);
    item->registerService();
    EXPECT_EQ(item->status(), S::enabled);
    ASSERT_EQ(simmac({"login-item", "disallow"}), 0);
    // The same item object reports the new state, so its status is read afresh on each call and
    // not kept from registration.
    EXPECT_EQ(item->status(), S::requiresApproval);
    EXPECT_EQ(simmacStatus()["loginItem"], "requiresApproval");

    // Plants an error for unregistering, with the text the exception must carry; it stays in force
    // until the clear below.
    ASSERT_EQ(simmac({"login-item-error", "unregister", "Operation not permitted"}), 0);
    try {
        item->unregisterService();
        ADD_FAILURE() << "unregistering should have failed";
    } catch (const platform::ServiceError& e) {
        EXPECT_STREQ(e.what(), "Operation not permitted");
    }
    // The failed attempt changed nothing: the item is still registered and waiting for approval.
    EXPECT_EQ(item->status(), S::requiresApproval);
    ASSERT_EQ(simmac({"login-item-error", "clear"}), 0);
    // With the error cleared, an item that still lacks approval can be unregistered directly,
    // without being allowed first.
    item->unregisterService();
    EXPECT_EQ(item->status(), S::notRegistered);
}

}  // namespace
