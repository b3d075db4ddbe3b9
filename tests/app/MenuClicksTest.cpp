// The simulated user's menu clicks (`simmac click-menu`): a launched application opens its status
// menu, chooses the row the titles name (down through submenus), closes it and runs the row's
// action; rows that cannot be chosen are refused with a line, and requests made before the launch
// are not answered.

#include "platform/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/AttributedString.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuItem.h"
#include "platform/ui/StatusBar.h"
#include "tests/app/support/UiTestEnv.h"

#include <gtest/gtest.h>

namespace {

using namespace ui;

class Recorder : public MenuDelegate {
public:
    void menuWillOpen(Menu&) override { events.push_back("will open"); }
    void menuDidClose(Menu&) override { events.push_back("did close"); }
    std::vector<std::string> events;
};

TEST(MenuClicksTest, TheUserChoosesRowsByTitle) {
    uitest::SessionEnv env;
    auto recorder = std::make_shared<Recorder>();
    auto chose = [&](const std::string& what) { return [&, what](MenuItem&) { recorder->events.push_back(what); }; };
    auto menu = Menu::make();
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
    auto item = StatusBar::system().statusItem(StatusItem::variableLength);
    item->setMenu(menu);

    // Asked before the application launched: not this run's to answer.
    ASSERT_EQ(uitest::simmac({"click-menu", "Off"}), 0);
    Application::shared().finishLaunching();

    auto clickAndWait = [&](std::vector<std::string> path, const std::string& expectedLast) {
        path.insert(path.begin(), "click-menu");
        ASSERT_EQ(uitest::simmac(path), 0);
        ASSERT_TRUE(platform::RunLoop::main().runUntil(
            [&] { return !recorder->events.empty() && recorder->events.back() == expectedLast; }, 10));
    };
    clickAndWait({"On", "For 1 hour"}, "For 1 hour");
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"will open", "did close", "For 1 hour"}));
    recorder->events.clear();
    clickAndWait({"○  Auto"}, "Auto");

    // Rows that cannot be chosen: the menu opens and closes without a choice.
    testing::internal::CaptureStderr();
    recorder->events.clear();
    ASSERT_EQ(uitest::simmac({"click-menu", "Nope"}), 0);
    ASSERT_EQ(uitest::simmac({"click-menu", "On"}), 0);
    clickAndWait({"auto"}, "Auto");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Tovrel] no menu row to choose: Nope\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[Tovrel] no menu row to choose: On\n"), std::string::npos) << "a row with a submenu" << err;
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"will open", "did close", "will open", "did close",
                                                          "will open", "did close", "Auto"}));

    EXPECT_EQ(uitest::simmac({"click-menu"}), 2);
}

}  // namespace
