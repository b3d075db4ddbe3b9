// The Activity Sources row with its submenu and the reconnect row: what they say for each mix of
// sessions and grace, the overflow past eight sessions, the submenu kept while the menu is open,
// and which of warning, notice and nothing the reconnect row shows.

#include "tests/app/support/ControllerFixture.h"
#include "tests/app/support/UiTestEnv.h"

#include "app/ActivitySourcesPopover.h"
#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/RunLoop.h"
#include "sources/ActivitySourceMonitor.h"

namespace {

using Mode = MenuController::Mode;
using apptest::ControllerTest;

class SourcesMenuTest : public ControllerTest {
protected:
    void startInAuto() {
        recipe("mytool", "MyTool");
        Settings::setSource("MyTool", true);
        Settings::setAutoSourceEnabled(true);
        start();
    }
    void sessions(int working, int waiting) {
        for (int i = 0; i < working; ++i) receipt("mytool", "w" + std::to_string(i), "active\nterm=iTerm.app\ncwd=/tmp/work" + std::to_string(i) + "\n", i);
        for (int i = 0; i < waiting; ++i) receipt("mytool", "z" + std::to_string(i), "waiting\n", 10 + i);
    }
    // The submenu's rows: titles as shown ("-" for a separator), with "!" before a disabled one.
    std::vector<std::string> submenuRows() const {
        std::vector<std::string> rows;
        for (const auto& item : c().sourcesItem->submenu()->items()) {
            if (item->isSeparatorItem()) rows.push_back("-");
            else rows.push_back((item->isEnabled() ? "" : "!") + item->displayedTitle());
        }
        return rows;
    }
    std::string glyphColor(const ui::MenuItem& item) const {
        const auto& runs = item.attributedTitle()->runs();
        return runs.empty() || !runs[0].color ? "" : runs[0].color->name();
    }
    apptest::RecordingController& c() const { return *controller; }
};

TEST_F(SourcesMenuTest, RowTextAndColourFollowSessionsAndGrace) {
    struct Case {
        int working, waiting;
        double graceLeft;  // 0: no grace; negative: a deadline already passed
        const char* title;
        const char* color;
        const char* header;
    } cases[] = {
        {0, 0, 0, "●  Activity Sources: watching", "systemGray", "Watching for local work"},
        {1, 0, 0, "●  Activity Sources: 1 working", "systemGreen", "Duck's up — local work running"},
        {3, 1, 0, "●  Activity Sources: 3 working", "systemGreen", "Duck's up — local work running"},
        {1, 0, 120, "●  Activity Sources: 1 working", "systemGreen", "Duck's up — local work running"},
        {0, 1, 120, "●  Activity Sources: napping soon", "systemOrange", "Napping soon — no work right now"},
        {0, 0, 120, "●  Activity Sources: napping soon", "systemOrange", "Napping soon — no work right now"},
        {0, 1, 0, "●  Activity Sources: waiting", "systemOrange", "Watching for local work"},
        {0, 1, -5, "●  Activity Sources: waiting", "systemOrange", "Watching for local work"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.working << " working, " << k.waiting << " waiting, grace " << k.graceLeft);
        relaunch();
        startInAuto();
        sessions(k.working, k.waiting);
        if (k.graceLeft != 0) c().setAutoStandDownAt(apptest::OpenController::now() + k.graceLeft);
        c().updateUI();

        ASSERT_FALSE(c().sourcesItem->isHidden());
        EXPECT_FALSE(c().sourcesSeparator->isHidden());
        EXPECT_TRUE(c().sourcesItem->isEnabled());
        EXPECT_FALSE(c().sourcesItem->hasAction()) << "the row only opens its submenu";
        EXPECT_EQ(c().sourcesItem->attributedTitle()->string(), k.title);
        EXPECT_EQ(glyphColor(*c().sourcesItem), k.color);
        const auto rows = submenuRows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front(), std::string("!") + k.header);
        const int count = k.working + k.waiting;
        EXPECT_EQ(rows.size(), count ? 2u + 2 * count + 3 : 5u);
        EXPECT_EQ(rows[rows.size() - 2], count ? "Open Activity Panel" : "!Open Activity Panel");
        EXPECT_EQ(rows.back(), "Activity Source Settings…");
        // Remove the receipts for the next row.
        quit();
        platform::Files::removeItemQuietly(home() + "/.tovrel/sources/mytool/active");
    }
}

TEST_F(SourcesMenuTest, SubmenuRowsOfSessionsAndTheEmptyList) {
    startInAuto();
    c().updateUI();
    EXPECT_EQ(submenuRows(), (std::vector<std::string>{"!Watching for local work", "!No local activity right now", "-",
                                                       "!Open Activity Panel", "Activity Source Settings…"}));

    sessions(1, 1);
    c().updateUI();
    const auto& items = c().sourcesItem->submenu()->items();
    ASSERT_EQ(items.size(), 9u);
    EXPECT_FALSE(c().sourcesItem->submenu()->autoenablesItems());
    // Working first: a green dot and label-coloured text; the waiting one faint although its
    // presenter colour is orange.
    const auto working = items[2]->attributedTitle()->runs();
    ASSERT_EQ(working.size(), 2u);
    EXPECT_EQ(working[0].text, "●  ");
    EXPECT_EQ(working[0].color->name(), "systemGreen");
    EXPECT_EQ(working[1].text, "iTerm · ~/work0");
    EXPECT_EQ(working[1].color->name(), "label");
    const auto waiting = items[4]->attributedTitle()->runs();
    EXPECT_EQ(waiting[0].color->name(), "tertiaryLabel");
    EXPECT_EQ(waiting[1].color->name(), "secondaryLabel");
    EXPECT_EQ(items[3]->title(), "   active · heartbeat 0s ago");
    EXPECT_EQ(items[5]->title(), "   waiting · heartbeat 10s ago");
    for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(items[i]->isEnabled()) << i;
    for (size_t i = 2; i < 6; ++i) EXPECT_FALSE(items[i]->hasAction()) << i;

    // The two action rows reach the controller.
    uitest::qtApp();
    EXPECT_EQ(items[7]->title(), "Open Activity Panel");
    EXPECT_TRUE(items[7]->isEnabled());
    items[7]->performAction();
    EXPECT_TRUE(c().sourcesPopover().isShown());
    c().sourcesPopover().close();
}

TEST_F(SourcesMenuTest, TenSessionsShowEightAndTheOverflowRow) {
    startInAuto();
    sessions(0, 10);
    c().updateUI();
    const auto rows = submenuRows();
    ASSERT_EQ(rows.size(), 2u + 16 + 1 + 3);
    EXPECT_EQ(rows[18], "!2 more sources…");
    EXPECT_EQ(rows[19], "-");
}

TEST_F(SourcesMenuTest, AutoOffHidesTheRowAndDropsItsSubmenu) {
    startInAuto();
    sessions(1, 0);
    c().updateUI();
    ASSERT_TRUE(c().sourcesItem->hasSubmenu());
    c().setMode(Mode::off);
    EXPECT_TRUE(c().sourcesItem->isHidden());
    EXPECT_TRUE(c().sourcesSeparator->isHidden());
    EXPECT_FALSE(c().sourcesItem->hasSubmenu());
    c().setMode(Mode::autoMode);
    EXPECT_FALSE(c().sourcesItem->isHidden());
    EXPECT_TRUE(c().sourcesItem->hasSubmenu());
}

// While the menu is open the submenu is never replaced: its rows are rewritten in place, on the same
// menu object, so they always agree with the row's title; the next opening builds it anew.
TEST_F(SourcesMenuTest, TheOpenSubmenuIsUpdatedInPlaceAndNeverReplaced) {
    startInAuto();
    c().updateUI();
    std::shared_ptr<ui::Menu> atOpening;
    std::shared_ptr<ui::MenuItem> panelRow;
    menus.whileOpen([&](ui::Menu&) {
        atOpening = c().sourcesItem->submenu();
        panelRow = atOpening->itemWithTitle("Open Activity Panel");
        ASSERT_TRUE(panelRow);
        sessions(1, 0);
        c().updateUI();
        EXPECT_EQ(c().sourcesItem->submenu(), atOpening);
        EXPECT_EQ(c().sourcesItem->attributedTitle()->string(), "●  Activity Sources: 1 working");
        EXPECT_EQ(submenuRows(), (std::vector<std::string>{"!Duck's up — local work running", "-", "!●  iTerm · ~/work0",
                                                           "!   active · heartbeat 0s ago", "-", "Open Activity Panel",
                                                           "Activity Source Settings…"}));
        EXPECT_EQ(atOpening->itemWithTitle("Open Activity Panel"), panelRow) << "the same row, enabled";

        // The live refresh too: the work stops and the grace starts.
        receipt("mytool", "w0", "waiting\n", 0);
        c().setAutoStandDownAt(apptest::OpenController::now() + 100);
        c().updateMenuLiveText();
        EXPECT_EQ(c().sourcesItem->submenu(), atOpening);
        EXPECT_EQ(c().sourcesItem->attributedTitle()->string(), "●  Activity Sources: napping soon");
        EXPECT_EQ(submenuRows().front(), "!Napping soon — no work right now");
    });
    c().statusItem->button()->performClick();
    ASSERT_TRUE(atOpening);

    std::shared_ptr<ui::Menu> second;
    menus.whileOpen([&](ui::Menu&) { second = c().sourcesItem->submenu(); });
    c().statusItem->button()->performClick();
    EXPECT_NE(second, atOpening);
    EXPECT_EQ(second->itemAtIndex(0)->title(), "Napping soon — no work right now");

    // With the menu closed a full refresh replaces it, the live refresh keeps it, and the live
    // refresh builds one when there is none.
    c().updateUI();
    const auto closed = c().sourcesItem->submenu();
    EXPECT_NE(closed, second);
    c().updateMenuLiveText();
    EXPECT_EQ(c().sourcesItem->submenu(), closed);
    c().sourcesItem->setSubmenu(nullptr);
    c().updateMenuLiveText();
    EXPECT_TRUE(c().sourcesItem->hasSubmenu());
}

// The duck's frames show the sessions the last refresh read until the receipt monitor evaluates
// again: a frame reads no receipt and leaves the closed menu's submenu alone, the first frame after
// the monitor's next evaluation shows what changed, and an opening shows what is on disk at once.
TEST_F(SourcesMenuTest, FramesShowTheSessionsOfTheMonitorsLastEvaluation) {
    startInAuto();
    int evaluations = 0;
    c().sourceMonitor.onEvaluate = [&, posted = c().sourceMonitor.onEvaluate] {
        posted();
        ++evaluations;
    };
    const std::string waiting = receipt("mytool", "z0", "waiting\n");
    c().updateUI();
    const auto built = c().sourcesItem->submenu();
    ASSERT_EQ(submenuRows().size(), 2u + 2 + 3);
    auto title = [&] { return c().sourcesItem->attributedTitle()->string(); };

    platform::Files::removeItemQuietly(waiting);
    c().tickZzz();
    EXPECT_EQ(title(), "●  Activity Sources: waiting") << "a frame read the receipts";
    EXPECT_EQ(c().sourcesItem->submenu(), built) << "a frame rebuilt the closed menu's unchanged submenu";

    const int before = evaluations;
    advance(ActivitySourceMonitor::POLL_SECS);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return evaluations > before; }, 10));
    c().tickZzz();
    EXPECT_EQ(title(), "●  Activity Sources: watching");
    EXPECT_NE(c().sourcesItem->submenu(), built);
    EXPECT_EQ(submenuRows()[1], "!No local activity right now");

    // Written after the last evaluation: the opening reads it.
    receipt("mytool", "w0", "active\nterm=iTerm.app\ncwd=/tmp/work0\n");
    std::vector<std::string> atOpening;
    std::string titleAtOpening;
    menus.whileOpen([&](ui::Menu&) {
        atOpening = submenuRows();
        titleAtOpening = title();
    });
    c().statusItem->button()->performClick();
    EXPECT_EQ(titleAtOpening, "●  Activity Sources: 1 working");
    ASSERT_EQ(atOpening.size(), 2u + 2 + 3);
    EXPECT_EQ(atOpening[2], "!●  iTerm · ~/work0");
}

TEST_F(SourcesMenuTest, ReconnectRowPrecedence) {
    start();
    struct Case {
        std::vector<std::string> unhealthy;
        std::optional<std::string> notice;
        bool shown;
        const char* title;
        bool enabled;
    } cases[] = {
        {{"Codex", "Cursor"}, "Reconnected — sources are hooked up again", true,
         "⚠︎  Auto can't see Codex, Cursor — click to reconnect", true},
        {{"Codex"}, std::nullopt, true, "⚠︎  Auto can't see Codex — click to reconnect", true},
        {{}, "Reconnected Codex — config had changed", true, "⚠︎  Reconnected Codex — config had changed", false},
        {{}, std::nullopt, false, nullptr, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.title ? k.title : "hidden");
        c().unhealthySourceNames = k.unhealthy;
        c().reconnectNotice = k.notice;
        c().updateReconnectItem();
        EXPECT_EQ(!c().reconnectMenuItem->isHidden(), k.shown);
        EXPECT_EQ(!c().reconnectSeparator->isHidden(), k.shown);
        if (!k.shown) continue;
        EXPECT_EQ(c().reconnectMenuItem->title(), k.title);
        EXPECT_EQ(c().reconnectMenuItem->isEnabled(), k.enabled);
        EXPECT_EQ(c().reconnectMenuItem->hasAction(), k.enabled);
    }
}

// The cache of tools to reconnect is read at the menu's opening and only while Auto is on; turning
// Auto off empties it, so the row falls back to the notice.
TEST_F(SourcesMenuTest, HookHealthCacheFollowsAuto) {
    Settings::setSource("Codex", true);
    Settings::setSource("Cursor", true);
    Settings::setAutoSourceEnabled(true);
    start();
    EXPECT_TRUE(c().unhealthySourceNames.empty()) << "not read before the menu opens";
    menus.whileOpen([&](ui::Menu&) {
        EXPECT_EQ(c().unhealthySourceNames, (std::vector<std::string>{"Codex", "Cursor"}));
        EXPECT_EQ(c().reconnectMenuItem->title(), "⚠︎  Auto can't see Codex, Cursor — click to reconnect");
    });
    c().statusItem->button()->performClick();

    c().reconnectNotice = "Reconnected — sources are hooked up again";
    c().setMode(Mode::off);
    EXPECT_TRUE(c().unhealthySourceNames.empty());
    EXPECT_EQ(c().reconnectMenuItem->title(), "⚠︎  Reconnected — sources are hooked up again");
    EXPECT_FALSE(c().reconnectMenuItem->isEnabled());
}

}  // namespace
