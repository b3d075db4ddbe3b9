// The menu model as the system's code and its tests read it: automatic enabling, submenus, key
// equivalents, and the order of an opening (will-open, event tracking, did-close, then the action)
// with the scripted presenter standing in for the user.

#include "platform/RunLoop.h"
#include "platform/VirtualClock.h"
#include "platform/ui/Menu.h"
#include "platform/ui/ScriptedPresenters.h"
#include "platform/ui/StatusBar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ui;
using platform::RunLoop;
using platform::RunLoopMode;

namespace {

using Log = std::vector<std::string>;

// Writes each callback together with the run loop mode it came in, so one log proves both the
// order and the mode. The log is borrowed, not owned: it must outlive the delegate, as the
// fixture's member does.
struct RecordingDelegate : MenuDelegate {
    Log* log;
    explicit RecordingDelegate(Log* l) : log(l) {}
    void menuWillOpen(Menu&) override {
        log->push_back(std::string("willOpen in ") + modeName(RunLoop::main().currentMode()));
    }
    void menuDidClose(Menu&) override {
        log->push_back(std::string("didClose in ") + modeName(RunLoop::main().currentMode()));
    }
    // A mode other than the two expected ones reads as "other", so it shows up as a mismatch in
    // the compared log.
    static const char* modeName(RunLoopMode m) {
        return m == RunLoopMode::EventTracking ? "tracking" : m == RunLoopMode::Default ? "default" : "other";
    }
};

class MenuModelTest : public ::testing::Test {
protected:
    // Being a fixture member, the scope is in place before the test body starts and outlives the
    // timers declared there.
    platform::VirtualClockScope clockScope;
    Log log;
};

TEST_F(MenuModelTest, EnabledFollowsActionsWhileAutoenablingAndTheFlagOtherwise) {
    auto menu = Menu::make();
    auto withAction = MenuItem::make("Off", [](MenuItem&) {});
    auto plain = MenuItem::make("TOVREL · IDLE");
    auto parent = MenuItem::make("On");
    parent->setSubmenu(Menu::make());
    // Both flags are set against what automatic enabling decides, so the expectations flip when it
    // is switched off and show which rule was in force.
    plain->setEnabled(true);
    withAction->setEnabled(false);
    for (auto& i : {withAction, plain, parent}) menu->addItem(i);

    EXPECT_TRUE(withAction->isEffectivelyEnabled());
    EXPECT_FALSE(plain->isEffectivelyEnabled());
    // This row has no action; its submenu alone enables it, even though that submenu is empty.
    EXPECT_TRUE(parent->isEffectivelyEnabled());

    menu->setAutoenablesItems(false);
    EXPECT_FALSE(withAction->isEffectivelyEnabled());
    EXPECT_TRUE(plain->isEffectivelyEnabled());
    // A disabled row refuses by returning false, although it has an action.
    EXPECT_FALSE(withAction->performAction());
    EXPECT_FALSE(MenuItem::separatorItem()->isEffectivelyEnabled());
}

TEST_F(MenuModelTest, ItemsBelongToOneMenuAndSubmenusToOneItem) {
    auto a = Menu::make(), b = Menu::make();
    auto item = MenuItem::make("x");
    a->addItem(item);
    EXPECT_THROW(b->addItem(item), std::invalid_argument);
    a->removeItem(item);
    EXPECT_NO_THROW(b->addItem(item));
    EXPECT_EQ(item->menu(), b.get());

    auto sub = Menu::make();
    item->setSubmenu(sub);
    // The submenu hangs on the row and the row sits in b, so the supermenu is found through the
    // row.
    EXPECT_EQ(sub->supermenu(), b.get());
    EXPECT_THROW(MenuItem::make("y")->setSubmenu(sub), std::invalid_argument);
    item->setSubmenu(nullptr);  // removed: free for another row
    EXPECT_NO_THROW(MenuItem::make("y")->setSubmenu(sub));
}

TEST_F(MenuModelTest, ListenersHearRowChangesAndVisibleItemsLeaveHiddenRowsOut) {
    auto menu = Menu::make();
    auto row = MenuItem::make("a");
    auto sep = MenuItem::separatorItem();
    menu->addItem(row);
    menu->addItem(sep);
    menu->addItem(MenuItem::make("b"));
    int changes = 0;
    // Registered after the three rows went in, so adding them is not counted: the new title makes
    // 1 and hiding the separator makes 2.
    menu->addChangeListener([&] { ++changes; });
    row->setAttributedTitle(AttributedString("●  ", Font::menuFont(0), Color::systemGreenColor()).append("On"));
    sep->setHidden(true);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(row->displayedTitle(), "●  On");
    // The hidden separator still sits at index 1 of the menu, but among the visible rows that
    // index is "b". The assertion stops the test before an index out of range is read.
    ASSERT_EQ(menu->visibleItems().size(), 2u);
    EXPECT_EQ(menu->visibleItems()[1]->displayedTitle(), "b");
}

TEST_F(MenuModelTest, KeyEquivalentsReachVisibleEnabledRowsInSubmenusToo) {
    auto menu = Menu::make();
    Log fired;
    auto settings = MenuItem::make("Settings…", [&](MenuItem&) { fired.push_back("settings"); }, ",");
    auto quit = MenuItem::make("Quit Tovrel", [&](MenuItem&) { fired.push_back("quit"); }, "q");
    auto on = MenuItem::make("On");
    auto sub = Menu::make();
    // The action logs the tag of the row it is handed, so "3600" in the log proves that it
    // received its own row.
    sub->addItem(MenuItem::make("For 1 hour", [&](MenuItem& i) { fired.push_back(std::to_string(i.tag())); }, "1"));
    sub->itemAtIndex(0)->setTag(3600);
    on->setSubmenu(sub);
    for (auto& i : {on, settings, quit}) menu->addItem(i);

    // Modifiers must match exactly: Command with Shift does not fire "q", yet a capital "Q" with
    // Command alone does. The order of the cases matters, since the four that perform produce the
    // log compared below.
    struct Case {
        std::string key;
        unsigned modifiers;
        bool performs;
    } cases[] = {
        {"q", modifierCommand, true},   {"Q", modifierCommand, true},
        {"q", 0, false},                {"q", modifierCommand | modifierShift, false},
        {",", modifierCommand, true},   {"1", modifierCommand, true},
        {"x", modifierCommand, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(menu->performKeyEquivalent(c.key, c.modifiers), c.performs) << "key " << c.key << " mods " << c.modifiers;
    EXPECT_EQ(fired, (Log{"quit", "quit", "settings", "3600"}));

    // The row keeps its action and its place in the menu; hiding alone takes its key away.
    quit->setHidden(true);
    EXPECT_FALSE(menu->performKeyEquivalent("q"));
}

TEST_F(MenuModelTest, OpeningTellsTheDelegateAroundEventTrackingAndRunsTheChoiceAfterClosing) {
    auto menu = Menu::make();
    auto delegate = std::make_shared<RecordingDelegate>(&log);
    menu->setDelegate(delegate);
    menu->addItem(MenuItem::make("Quit Tovrel", [&](MenuItem&) {
        log.push_back(std::string("action in ") + RecordingDelegate::modeName(RunLoop::main().currentMode()));
    }));

    ScriptedMenuPresenter presenter;
    // Stands in for the user during one opening: the row it returns is the choice, and its action
    // waits until the menu has closed.
    presenter.next([&](Menu& m) {
        log.push_back(std::string("open in ") + RecordingDelegate::modeName(RunLoop::main().currentMode()));
        EXPECT_TRUE(m.isOpen());
        return m.itemAtIndex(0);
    });
    // The call returns only after the chosen action has run, so the log is complete on the next
    // lines.
    EXPECT_TRUE(menu->popUp());
    EXPECT_FALSE(menu->isOpen());
    EXPECT_EQ(log, (Log{"willOpen in default", "open in tracking", "didClose in default", "action in default"}));

    log.clear();
    EXPECT_FALSE(menu->popUp());  // nothing scripted: closes without a choice
    EXPECT_EQ(log, (Log{"willOpen in default", "didClose in default"}));
}

TEST_F(MenuModelTest, CommonTimersFireWhileTheMenuIsOpenAndDefaultOnesAfter) {
    auto& clock = clockScope.clock();
    platform::Timer common, deflt;
    // The common timer repeats every second, so advancing 2.5 seconds with the menu open fires it
    // at 1 and 2. The default one also falls due at 1 but is held back while the menu tracks
    // events.
    common.schedule(1, [&] { log.push_back("common"); }, RunLoopMode::Common, 1);
    deflt.schedule(1, [&] { log.push_back("default"); }, RunLoopMode::Default);

    StatusBar bar;
    auto item = bar.statusItem(StatusItem::variableLength);
    item->setMenu(Menu::make());
    ScriptedMenuPresenter presenter;
    presenter.whileOpen([&](Menu&) {
        EXPECT_TRUE(item->button()->isHighlighted());
        clock.advance(2.5);
        log.push_back("closing");
    });
    item->button()->performClick();
    // The click has returned and the loop is in its default mode again, so the held timer fires
    // without moving the clock. The common timer is next due at 3 and adds no third entry at 2.5.
    clock.runDue();
    EXPECT_EQ(log, (Log{"common", "common", "closing", "default"}));
    EXPECT_FALSE(item->button()->isHighlighted());
    ASSERT_EQ(presenter.tracked().size(), 1u);
    EXPECT_TRUE(presenter.tracked()[0].anchor.isEmpty());  // no menu bar on screen
}

TEST_F(MenuModelTest, ScriptedChoicesFindRowsInSubmenusAndRefuseUnknownTitles) {
    auto menu = Menu::make();
    auto on = MenuItem::make("On");
    auto sub = Menu::make();
    int chosen = 0;
    sub->addItem(MenuItem::make("For 2 hours", [&](MenuItem&) { ++chosen; }));
    on->setSubmenu(sub);
    menu->addItem(on);
    ScriptedMenuPresenter presenter;
    // Choices queue up, one for each opening. The first title is found although only its parent
    // "On" is in the top menu.
    presenter.choose("For 2 hours");
    presenter.choose("Nope");
    EXPECT_TRUE(menu->popUp());
    EXPECT_EQ(chosen, 1);
    // The unknown title throws out of the opening itself, which must still close the menu and
    // restore the loop's mode on the way out.
    EXPECT_THROW(menu->popUp(), std::logic_error);
    EXPECT_FALSE(menu->isOpen());
    EXPECT_EQ(RunLoop::main().currentMode(), RunLoopMode::Default);  // the throw left tracking
}

TEST_F(MenuModelTest, StatusItemsLeaveTheBarWithTheirLastOwner) {
    StatusBar bar;
    int changes = 0;
    // Counts 5 by the check below: two items created, the image position, the title, and the
    // second item leaving.
    bar.addChangeListener([&] { ++changes; });
    auto first = bar.statusItem(StatusItem::variableLength);
    auto second = bar.statusItem(StatusItem::variableLength);
    first->button()->setImagePosition(ImagePosition::imageRight);
    first->button()->setTitle("look at you go ");
    EXPECT_EQ(bar.items(), (std::vector<StatusItem*>{first.get(), second.get()}));
    // The bar lists its items without keeping them alive, so dropping the last owner removes the
    // item at once. A pointer taken from the list is good only while an owner remains.
    second.reset();
    EXPECT_EQ(bar.items(), (std::vector<StatusItem*>{first.get()}));
    EXPECT_EQ(changes, 5);

    bool clicked = false;
    first->button()->setAction([&] { clicked = true; });
    first->button()->performClick();  // no menu: the button's action
    EXPECT_TRUE(clicked);
}

}  // namespace
