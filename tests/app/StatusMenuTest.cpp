// The status menu: the rows as built, the status line and the coverage row in every state, the
// mode and keep-screen rows, the dot title, and the live refresh while the menu is open.

#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"
#include "sim/Machine.h"

namespace {

using Mode = MenuController::Mode;
using Reason = MenuController::EngageReason;
using apptest::ControllerTest;
using platform::Json;

class StatusMenuTest : public ControllerTest {};

// Gives the colour name of the title's first run, which is the dot in front of the text. A title
// with no runs, or a first run without a colour, gives an empty string, so the comparison in the
// test fails with a readable message instead of reading a missing value.
std::string glyphColor(const ui::AttributedString& title) {
    return title.runs().empty() || !title.runs()[0].color ? "" : title.runs()[0].color->name();
}

// Builds the menu without calling start(), so the rows are checked before any refresh has touched
// them: plain titles without dots, and empty titles on the rows that stay hidden until they have
// something to show.
TEST_F(StatusMenuTest, RowsAsBuilt) {
    c().buildMenu();
    struct Row {
        const char* title;  // "-" for a separator
        bool enabled, hidden, action, submenu;
        const char* key;
    } expected[] = {
        {"TOVREL · IDLE", false, false, false, false, ""},
        {"", true, true, true, false, ""},  // coverage
        {"-", true, false, false, false, ""},
        {"", false, true, false, false, ""},  // reconnect
        {"-", true, true, false, false, ""},
        {"Off", true, false, true, false, ""},
        {"On", true, false, true, true, ""},
        {"Auto", true, false, true, false, ""},
        {"-", true, false, false, false, ""},
        {"Keep screen on when lid closed", true, false, true, false, ""},
        {"-", true, false, false, false, ""},
        {"", false, true, false, false, ""},  // Activity Sources
        {"-", true, true, false, false, ""},
        {"", false, true, false, false, ""},  // walk statistics
        {"-", true, true, false, false, ""},
        {"Settings…", true, false, true, false, ","},
        {"Quit Tovrel", true, false, true, false, "q"},
    };
    // The size is asserted before the loop because the loop uses the same index for both lists; a
    // missing or extra row must stop the test there.
    const auto& items = c().menu->items();
    ASSERT_EQ(items.size(), std::size(expected));
    // With automatic enabling off, the enabled flags the controller sets are the ones that count.
    // With it on, the menu would work them out from each row's action and target.
    EXPECT_FALSE(c().menu->autoenablesItems());
    EXPECT_EQ(c().menu->delegate().get(), controller.get());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const auto& item = *items[i];
        const Row& row = expected[i];
        EXPECT_EQ(item.isSeparatorItem() ? "-" : item.title(), row.title);
        // The enabled flag of a separator is not compared, so the value given for it in the table
        // has no effect.
        if (!item.isSeparatorItem()) {
            EXPECT_EQ(item.isEnabled(), row.enabled);
        }
        EXPECT_EQ(item.isHidden(), row.hidden);
        EXPECT_EQ(item.hasAction(), row.action);
        EXPECT_EQ(item.hasSubmenu(), row.submenu);
        EXPECT_EQ(item.keyEquivalent(), row.key);
        // The Command modifier is expected even on rows whose key is empty; it takes effect only
        // where there is a key, as for "," and "q".
        EXPECT_EQ(item.keyEquivalentModifierMask(), ui::modifierCommand);
    }
    // The stored rows are the ones in the menu.
    EXPECT_EQ(items[0], c().statusMenuItem);
    // Indexes here count from 0, while the trace in the loop above counts rows from 1. Later
    // refreshes go through these stored pointers, so a row inserted in the menu shifts the indexes
    // here as well as the table.
    EXPECT_EQ(items[1], c().coverageItem);
    EXPECT_EQ(items[3], c().reconnectMenuItem);
    EXPECT_EQ(items[4], c().reconnectSeparator);
    EXPECT_EQ(items[5], c().offItem);
    EXPECT_EQ(items[6], c().onItem);
    EXPECT_EQ(items[7], c().autoItem);
    EXPECT_EQ(items[9], c().keepScreenItem);
    EXPECT_EQ(items[11], c().sourcesItem);
    EXPECT_EQ(items[12], c().sourcesSeparator);
    EXPECT_EQ(items[13], c().walkStatsMenuItem);
    EXPECT_EQ(items[14], c().walkStatsSeparator);

    // The timed choices hang under the On row. Unlike the main menu, this submenu has no delegate.
    const auto& timed = *c().onItem->submenu();
    EXPECT_FALSE(timed.autoenablesItems());
    EXPECT_FALSE(timed.delegate());
    struct Sub {
        const char* title;
        std::int64_t tag;
    } sub[] = {{"Until you turn it off", 0}, {"-", 0},          {"For 1 hour", 3600},
               {"For 2 hours", 7200},         {"For 4 hours", 14400}, {"For 8 hours", 28800}};
    // A tag holds the length in seconds, for example 4 hours as 4 * 3600 = 14400, and 0 means no
    // time limit. The separator has tag 0 too, so what tells it apart is that it has no action.
    ASSERT_EQ(timed.items().size(), std::size(sub));
    for (size_t i = 0; i < std::size(sub); ++i) {
        const auto& item = *timed.items()[i];
        EXPECT_EQ(item.isSeparatorItem() ? "-" : item.title(), sub[i].title);
        EXPECT_EQ(item.tag(), sub[i].tag);
        EXPECT_EQ(item.hasAction(), !item.isSeparatorItem());
        EXPECT_EQ(item.keyEquivalent(), "");
    }
}

TEST_F(StatusMenuTest, KeyEquivalentsAndStatusItem) {
    start();
    auto* button = c().statusItem->button();
    EXPECT_EQ(button->toolTip(), "Tovrel — click for menu");
    EXPECT_EQ(button->imagePosition(), ui::ImagePosition::imageOnly);
    EXPECT_EQ(button->title(), "");
    ASSERT_TRUE(button->image());
    EXPECT_EQ(c().statusItem->menu(), c().menu);
    EXPECT_EQ(c().statusItem->length(), ui::StatusItem::variableLength);

    // Command-Q is the quit row (termination is replaced so the test goes on).
    int exits = 0;
    ui::Application::shared().setExitHandler([&](int) { ++exits; });
    // The exit handler only counts, and the application delegate is taken away so that quitting
    // does not run through it. Both must be in place before the key is pressed.
    ui::Application::shared().setDelegate(nullptr);
    EXPECT_TRUE(c().menu->performKeyEquivalent("q"));
    EXPECT_EQ(exits, 1);
}

// Idle, the mode rows and the keep-screen row wear dots, never check marks.
TEST_F(StatusMenuTest, ModeRowsShowTheModeByTheirDot) {
    start();
    struct Case {
        Mode mode;
        const char* off;
        const char* on;
        const char* autoRow;
    } cases[] = {
        {Mode::off, "●  Off", "○  On", "○  Auto"},
        {Mode::on, "○  Off", "●  On", "○  Auto"},
        {Mode::autoMode, "○  Off", "○  On", "●  Auto"},
    };
    // The cases run on one controller, so each mode is reached from the one before it, and the row
    // left behind must lose its filled dot. The control state must stay off, or a check mark would
    // appear beside the dot.
    for (const Case& k : cases) {
        c().setMode(k.mode);
        EXPECT_EQ(c().offItem->attributedTitle()->string(), k.off);
        EXPECT_EQ(c().onItem->attributedTitle()->string(), k.on);
        EXPECT_EQ(c().autoItem->attributedTitle()->string(), k.autoRow);
        for (const auto* row : {&c().offItem, &c().onItem, &c().autoItem})
            EXPECT_EQ((*row)->state(), ui::ControlState::off);
    }
    // The filled dot has a colour for each mode: gray for Off, green for On, blue for Auto. The
    // empty dot of a row not chosen is the tertiary label colour.
    c().setMode(Mode::off);
    EXPECT_EQ(glyphColor(*c().offItem->attributedTitle()), "systemGray");
    EXPECT_EQ(glyphColor(*c().onItem->attributedTitle()), "tertiaryLabel");
    c().setMode(Mode::on);
    EXPECT_EQ(glyphColor(*c().onItem->attributedTitle()), "systemGreen");
    c().setMode(Mode::autoMode);
    EXPECT_EQ(glyphColor(*c().autoItem->attributedTitle()), "systemBlue");

    // The test never sets this option, so the filled dot shows its starting value. The attributed
    // title is shorter than the plain one and is what the menu displays when both are set.
    EXPECT_EQ(c().keepScreenItem->attributedTitle()->string(), "●  Keep screen on");
    EXPECT_EQ(glyphColor(*c().keepScreenItem->attributedTitle()), "systemGreen");
    EXPECT_EQ(c().keepScreenItem->title(), "Keep screen on when lid closed") << "the plain title stays";
}

TEST_F(StatusMenuTest, StatusLine) {
    recipe("mytool", "MyTool");
    Settings::setSource("MyTool", true);
    receipt("mytool", "s1", "active\n");
    start();
    c().sourceMonitor.start();
    // The cases expecting "sources working" rest on this: a recipe, its source switched on and a
    // fresh active receipt. It is asserted first so that a broken setup is not mistaken for a
    // wrong status line.
    ASSERT_TRUE(c().sourceMonitor.isAnySourceWorking());
    const double t = apptest::OpenController::now();
    // Countdowns drop the fraction: 299.7 s is 299 whole seconds, so 4:59, and hours appear only
    // when needed, as 7199.9 s gives 1:59:59. A live grace deadline wins over the nap and turns
    // the dot orange, so 61.0 beside 7199.9 reads 1:01; a nap alone stays green. While idle, both
    // deadlines are ignored.
    struct Case {
        bool active;
        Reason reason;
        std::optional<double> grace, nap;  // seconds from now
        const char* text;
        const char* color;
    } cases[] = {
        {false, Reason::manual, std::nullopt, std::nullopt, "○  TOVREL · IDLE", "tertiaryLabel"},
        {false, Reason::autoPolicy, 100.0, 100.0, "○  TOVREL · IDLE", "tertiaryLabel"},
        {true, Reason::manual, std::nullopt, std::nullopt, "●  TOVREL · ON", "systemGreen"},
        {true, Reason::autoPolicy, std::nullopt, std::nullopt, "●  TOVREL · ON · sources working", "systemGreen"},
        {true, Reason::autoPolicy, 299.7, std::nullopt, "●  TOVREL · ON · naps in 4:59", "systemOrange"},
        {true, Reason::autoPolicy, 0.4, std::nullopt, "●  TOVREL · ON · naps in 0:00", "systemOrange"},
        {true, Reason::manual, std::nullopt, 7199.9, "●  TOVREL · ON · naps in 1:59:59", "systemGreen"},
        {true, Reason::manual, 61.0, 7199.9, "●  TOVREL · ON · naps in 1:01", "systemOrange"},
        // A deadline reached but not yet fired is skipped.
        {true, Reason::manual, 0.0, 30.0, "●  TOVREL · ON · naps in 0:30", "systemGreen"},
        {true, Reason::autoPolicy, -5.0, -1.0, "●  TOVREL · ON · sources working", "systemGreen"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        // The state is written straight into the controller, without engaging or scheduling, so
        // updateStatusLine() alone decides the text and combinations that are hard to reach by
        // normal use can be tried.
        c().active = k.active;
        c().engageReason = k.reason;
        c().setAutoStandDownAt(k.grace ? std::optional<double>(t + *k.grace) : std::nullopt);
        c().manualNapAt = k.nap ? std::optional<double>(t + *k.nap) : std::nullopt;
        c().updateStatusLine();
        const auto& title = *c().statusMenuItem->attributedTitle();
        EXPECT_EQ(title.string(), k.text);
        EXPECT_EQ(glyphColor(title), k.color);
        // Asserted because the next line reads the second run, the text after the dot.
        ASSERT_EQ(title.runs().size(), 2u);
        EXPECT_EQ(title.runs()[1].color->name(), k.active ? "label" : "secondaryLabel");
    }
    // Active was set without a real engagement, so it is put back, along with both deadlines,
    // before the fixture tears the controller down.
    c().active = false;
    c().setAutoStandDownAt(std::nullopt);
    c().manualNapAt.reset();
}

TEST_F(StatusMenuTest, CoverageRow) {
    start();
    const std::string uncovered = "⚠︎ Lid-closed not covered on battery — set up Helper";
    const std::string degraded = "⚠︎ Lid-closed protection keeps switching off — click to check Helper";
    // Being idle hides the row whatever the strikes. On battery without the helper the row says
    // uncovered, even with 2 strikes, so that message wins over the degraded one. An unknown power
    // source does not count as battery, and one strike is not enough for the degraded message.
    struct Case {
        bool active;
        PowerSourceMonitor::Source power;
        bool helperEnabled;
        std::int64_t strikes;
        std::optional<std::string> shown;
    } cases[] = {
        {false, PowerSourceMonitor::Source::battery, false, 5, std::nullopt},
        {true, PowerSourceMonitor::Source::ac, false, 0, std::nullopt},
        {true, PowerSourceMonitor::Source::unknown, false, 0, std::nullopt},
        {true, PowerSourceMonitor::Source::battery, false, 0, uncovered},
        {true, PowerSourceMonitor::Source::battery, true, 0, std::nullopt},
        {true, PowerSourceMonitor::Source::ac, true, 1, std::nullopt},
        {true, PowerSourceMonitor::Source::ac, true, 2, degraded},
        {true, PowerSourceMonitor::Source::battery, false, 2, uncovered},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shown.value_or("hidden") + " strikes " + std::to_string(k.strikes));
        // The helper's state is changed in the simulated machine, not in the controller, so
        // updateStatusLine() must pick up the new value in each case. Registered and approved move
        // together here.
        sim::Machine::update([&](Json& state) {
            state["helper"]["registered"] = k.helperEnabled;
            state["helper"]["approved"] = k.helperEnabled;
        });
        c().active = k.active;
        c().powerSource.current = k.power;
        c().helperStrikes = k.strikes;
        c().updateStatusLine();
        EXPECT_EQ(c().coverageItem->isHidden(), !k.shown);
        // The title is compared only when the row is shown, since text left in a hidden row is not
        // seen.
        if (k.shown) {
            EXPECT_EQ(c().coverageItem->title(), *k.shown);
        }
    }
    c().active = false;
    c().helperStrikes = 0;
    sim::Machine::update([&](Json& state) { state.erase("helper"); });
}

TEST_F(StatusMenuTest, DotTitle) {
    // No colour is passed, so this also pins the default, green. The two spaces after the glyph
    // belong to the first run and take its colour.
    const auto on = apptest::OpenController::dotTitle("●", "Text", true);
    ASSERT_EQ(on.runs().size(), 2u);
    EXPECT_EQ(on.runs()[0].text, "●  ");
    EXPECT_EQ(on.runs()[0].color, ui::Color::systemGreenColor());
    EXPECT_EQ(on.runs()[0].font, ui::Font::menuFont(0));
    EXPECT_EQ(on.runs()[1].text, "Text");
    EXPECT_EQ(on.runs()[1].color, ui::Color::labelColor());
    EXPECT_EQ(on.runs()[1].font, ui::Font::menuFont(0));

    const auto off = apptest::OpenController::dotTitle("○", "Text", false, ui::Color::systemBlueColor());
    EXPECT_EQ(off.runs()[0].color, ui::Color::tertiaryLabelColor()) << "the colour is ignored when off";
    EXPECT_EQ(off.runs()[1].color, ui::Color::secondaryLabelColor());
}

// While the menu is open one timer ticks each second, and works only while a deadline or a walk is
// live; closing stops it.
TEST_F(StatusMenuTest, LiveRefreshWhileOpen) {
    start();
    // The sleeping Z repaints every 0.6 s and each repaint may publish (throttled): held still, so
    // that what is counted is the open menu's own refresh.
    c().stopZzzAnimation();
    // Publishes serve as the count of refreshes. Reading calls() also empties the record, so each
    // count covers only what happened since the previous reading, and the bare calls() below
    // discards what opening the menu caused.
    auto publishes = [&] {
        const auto all = calls();
        return std::count(all.begin(), all.end(), "publish");
    };
    // Opening twice shows that the timer is made again after a close has removed it.
    for (int opening = 0; opening < 2; ++opening) {
        // This only registers what to do while the menu is open; the click further down opens the
        // menu and runs it. An assertion that fails inside ends the lambda, not the test.
        menus.whileOpen([&](ui::Menu&) {
            (void)calls();
            ASSERT_TRUE(c().menuRefreshTimer);
            advance(3.0);
            EXPECT_EQ(publishes(), 0) << "idle: the open menu is left as the opening made it";
        });
        c().statusItem->button()->performClick();
        EXPECT_FALSE(c().menuRefreshTimer);
    }

    c().setMode(Mode::on);
    // The settled screen passes after engaging: the first mirrors the virtual display, and that
    // display change brings a second.
    advance(5);
    // The nap gives the open menu a live deadline. After 3 s of the 120 s, 117 s remain, which the
    // status line shows as 1:57.
    c().scheduleManualNap(120);
    menus.whileOpen([&](ui::Menu&) {
        (void)calls();
        advance(3.0);
        EXPECT_EQ(publishes(), 3) << "once a second while a countdown runs";
        EXPECT_EQ(c().statusMenuItem->attributedTitle()->string(), "●  TOVREL · ON · naps in 1:57");
    });
    c().statusItem->button()->performClick();
    EXPECT_FALSE(c().menuRefreshTimer);
}

}  // namespace
