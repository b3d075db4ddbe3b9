// The simulated user's menu clicks (`simmac click-menu`): a launched application opens its status
// menu, chooses the row the titles name (down through submenus), closes it and runs the row's
// action, or chooses it in the menu already open; `simmac` waits for the answer and fails, saying
// why, for a row that cannot be chosen and while an alert is open; requests made before the launch
// are not answered.

#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/AttributedString.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuItem.h"
#include "platform/ui/ScriptedPresenters.h"
#include "platform/ui/StatusBar.h"
#include "sim/SimUIScripting.h"
#include "tests/app/support/UiTestEnv.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace ui;

class Recorder : public MenuDelegate {
public:
    void menuWillOpen(Menu&) override { events.push_back("will open"); }
    void menuDidClose(Menu&) override { events.push_back("did close"); }
    std::vector<std::string> events;
};

struct Outcome {
    int status = -1;
    std::string err;
};

// `simmac click-menu PATH...`, run while this process's run loop turns, as the application's does
// while the user's tool waits for its answer.
Outcome clickMenu(std::vector<std::string> path) {
    path.insert(path.begin(), "click-menu");
    auto simmac = platform::Process::launch(
        {.path = testenv::binPath("simmac"), .args = path, .out = platform::Output::Null, .err = platform::Output::Pipe});
    // Its exit wakes the loop: a process descriptor turns readable when the process ends.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, simmac.pid(), 0));
    EXPECT_GE(exited, 0);
    bool ended = false;
    const int watch = platform::RunLoop::main().addDescriptor(exited, platform::RunLoopMode::Common, [&] { ended = true; });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return ended; }, 30));
    platform::RunLoop::main().removeDescriptor(watch);
    ::close(exited);
    (void)simmac.waitFor(30);
    Outcome outcome;
    simmac.readToEnd(nullptr, &outcome.err);
    outcome.status = simmac.terminationStatus().value_or(-1);
    return outcome;
}

class MenuClicksTest : public ::testing::Test {
protected:
    MenuClicksTest() {
        // A row's action runs once the menu has closed, so the duck is no longer lit then.
        auto chose = [&](const std::string& what) {
            return [&, what](MenuItem&) {
                recorder->events.push_back(what + (item->button()->isHighlighted() ? " (duck still lit)" : ""));
            };
        };
        menu->setDelegate(recorder);
        menu->setAutoenablesItems(false);
        menu->addItem(MenuItem::make("Off", chose("Off")));
        auto on = MenuItem::make("On", chose("On"));
        auto timed = Menu::make();
        timed->addItem(MenuItem::make("For 1 hour", chose("For 1 hour")));
        on->setSubmenu(timed);
        menu->addItem(on);
        auto fancy = MenuItem::make("auto", chose("Auto"));
        fancy->setAttributedTitle(AttributedString().append("○  Auto"));
        menu->addItem(fancy);
        auto disabled = MenuItem::make("Nope", chose("Nope"));
        disabled->setEnabled(false);
        menu->addItem(disabled);
        item->setMenu(menu);
    }
    std::vector<std::string>& events() { return recorder->events; }

    uitest::SessionEnv env;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<Menu> menu = Menu::make();
    std::shared_ptr<StatusItem> item = StatusBar::system().statusItem(StatusItem::variableLength);
};

TEST_F(MenuClicksTest, TheUserChoosesRowsByTitle) {
    // Asked before the application launched: not this run's to answer.
    sim::SimUIScripting::requestMenuClick({"Off"});
    Application::shared().finishLaunching();

    EXPECT_EQ(clickMenu({"On", "For 1 hour"}).status, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"will open", "did close", "For 1 hour"}));
    events().clear();
    EXPECT_EQ(clickMenu({"○  Auto"}).status, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"will open", "did close", "Auto"}));

    // Rows that cannot be chosen: the menu opens and closes without a choice, and the user is told.
    testing::internal::CaptureStderr();
    events().clear();
    struct Case {
        std::vector<std::string> path;
        std::string err;
    } refused[] = {
        {{"Nope"}, "simmac: no menu row to choose: Nope\n"},
        {{"On"}, "simmac: no menu row to choose: On\n"},  // a row with a submenu
        {{"On", "For 9 hours"}, "simmac: no menu row to choose: On > For 9 hours\n"},
    };
    for (const Case& c : refused) {
        const Outcome outcome = clickMenu(c.path);
        EXPECT_EQ(outcome.status, 1) << c.path.back();
        EXPECT_EQ(outcome.err, c.err);
    }
    EXPECT_EQ(clickMenu({"auto"}).status, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Tovrel] no menu row to choose: Nope\n"), std::string::npos) << err;
    EXPECT_EQ(events(), (std::vector<std::string>{"will open", "did close", "will open", "did close", "will open",
                                                  "did close", "will open", "did close", "Auto"}));

    EXPECT_EQ(uitest::simmac({"click-menu"}), 2);
}

// A click while the menu is open chooses in that menu (or says why not, leaving it open); the
// button stays highlighted for as long as the menu is open.
TEST_F(MenuClicksTest, AClickWhileTheMenuIsOpenChoosesInTheOpenMenu) {
    ScriptedMenuPresenter menus;
    Application::shared().finishLaunching();
    Outcome refused, chosen;
    menus.whileOpen([&](Menu&) {
        refused = clickMenu({"Nope"});
        EXPECT_TRUE(menu->isOpen()) << "a refused click leaves the open menu open";
        EXPECT_TRUE(item->button()->isHighlighted());
        chosen = clickMenu({"On", "For 1 hour"});
    });
    item->button()->performClick();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "simmac: no menu row to choose in the open menu: Nope\n");
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(events(), (std::vector<std::string>{"will open", "did close", "For 1 hour"}));
    EXPECT_FALSE(item->button()->isHighlighted());
}

// While an alert runs the application is modal: a menu click is refused, naming the alert.
TEST_F(MenuClicksTest, AClickWhileAnAlertIsOpenIsRefused) {
    ScriptedAlertPresenter alerts;
    Application::shared().finishLaunching();
    Outcome outcome;
    alerts.answerWith([&](const Alert&) {
        outcome = clickMenu({"Off"});
        return alertFirstButtonReturn;
    });
    Alert alert;
    alert.setMessageText("Don't Die");
    alert.addButton("Got it");
    (void)alert.runModal();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "simmac: an alert is open (\"Don't Die\"): answer it before using the menu\n");
    EXPECT_TRUE(events().empty()) << "the menu did not open";
    EXPECT_EQ(Alert::modalAlert(), nullptr);

    // Without a status menu there is nothing to click.
    item->setMenu(nullptr);
    EXPECT_EQ(clickMenu({"Off"}).err, "simmac: no status menu to click\n");
}

}  // namespace
