// The Activity panel: what it shows for each list of sessions and countdown, the fixed width with
// long titles cut at the tail, its once-a-second refresh only while shown, and the controller's
// wiring (the live sessions, the Auto nap countdown only, closed when Auto stops).

#include "tests/app/support/ControllerFixture.h"
#include "tests/app/support/UiTestEnv.h"

#include "app/ActivitySourcesPopover.h"
#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtPopover.h"
#include "platform/ui/StatusBar.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QLocale>
#include <QLabel>
#include <QLayout>
#include <QWidget>

namespace {

using Mode = MenuController::Mode;
using apptest::ControllerTest;

// The panel's rows as shown: "header: ...", "card: <title> | <detail>", "napLine: ...".
std::vector<std::string> shownRows(const ActivitySourcesPopover& panel) {
    std::vector<std::string> rows;
    QWidget* root = panel.popover.contentView();
    if (!root || !root->layout()) return rows;
    auto text = [](const QWidget* w) { return w ? w->property("text").toString().toStdString() : std::string("?"); };
    for (int i = 0; i < root->layout()->count(); ++i) {
        const QWidget* w = root->layout()->itemAt(i)->widget();
        if (!w || w->isHidden()) continue;
        if (w->objectName() == "cards") {
            for (const QWidget* card : w->findChildren<QWidget*>("card"))
                rows.push_back("card: " + text(card->findChild<QWidget*>("title")) + " | " +
                               text(card->findChild<QWidget*>("detail")));
            continue;
        }
        rows.push_back(w->objectName().toStdString() + ": " + text(w));
    }
    return rows;
}

ActivitySourceSession session(const std::string& term, bool working, const std::string& state, double mtime) {
    ActivitySourceSession s;
    s.id = term;
    s.terminal = term;
    s.working = working;
    s.state = state;
    s.mtime = mtime;
    return s;
}

class ActivityPanelTest : public ControllerTest {
protected:
    ActivityPanelTest() { uitest::qtApp(); }
    std::shared_ptr<ui::StatusItem> item = ui::StatusBar::system().statusItem(ui::StatusItem::variableLength);
};

TEST_F(ActivityPanelTest, RendersHeaderCardsAndNapLine) {
    const double now = apptest::OpenController::now();
    const std::vector<ActivitySourceSession> three = {session("iTerm.app", true, "active", now - 2),
                                                      session("Apple_Terminal", false, "waiting", now - 75),
                                                      session("vscode", true, "active", now - 1)};
    struct Case {
        const char* what;
        bool withCallbacks;
        std::vector<ActivitySourceSession> sessions;
        std::optional<double> napIn;
        std::vector<std::string> rows;
    } cases[] = {
        {"no callbacks", false, {}, std::nullopt, {"header: No Activity Sources detected"}},
        {"empty, 300 s", true, {}, 300, {"header: No Activity Sources detected", "napLine: Mac naps in 5:00"}},
        {"59.9 s", true, {}, 59.9, {"header: No Activity Sources detected", "napLine: Mac naps in 0:59"}},
        {"3725 s", true, {}, 3725, {"header: No Activity Sources detected", "napLine: Mac naps in 1:02:05"}},
        {"0.5 s", true, {}, 0.5, {"header: No Activity Sources detected", "napLine: Mac naps in 0:00"}},
        {"0 s", true, {}, 0.0, {"header: No Activity Sources detected"}},
        {"negative", true, {}, -4.0, {"header: No Activity Sources detected"}},
        {"three, in the order given",
         true,
         three,
         std::nullopt,
         {"header: Activity Sources", "card: ● iTerm | active  ·  heartbeat 2s ago",
          "card: ● Terminal | waiting  ·  heartbeat 1m ago", "card: ● VS Code | active  ·  heartbeat 1s ago"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ActivitySourcesPopover panel;
        if (k.withCallbacks) {
            panel.sessionsProvider = [&] { return k.sessions; };
            panel.napCountdownProvider = [&] { return k.napIn; };
        }
        panel.show(*item->button());
        EXPECT_TRUE(panel.isShown());
        EXPECT_EQ(shownRows(panel), k.rows);
        EXPECT_EQ(panel.popover.contentSize().width, 256);
        EXPECT_GT(panel.popover.contentSize().height, 0);
        EXPECT_EQ(panel.popover.behavior(), ui::PopoverBehavior::transient);
        EXPECT_EQ(panel.popover.preferredEdge(), ui::RectEdge::minY);
    }
}

TEST_F(ActivityPanelTest, GrowsWithItsRowsAndCutsLongTitles) {
    std::vector<ActivitySourceSession> sessions;
    ActivitySourcesPopover panel;
    panel.sessionsProvider = [&] { return sessions; };
    panel.show(*item->button());
    const double empty = panel.popover.contentSize().height;
    auto longOne = session("A terminal with a remarkably long name", true, "active", apptest::OpenController::now());
    longOne.cwd = "/Users/me/projects/an-even-longer-project-folder-name";
    sessions = {longOne, longOne};
    panel.show(*item->button());
    EXPECT_GT(panel.popover.contentSize().height, empty + 40);
    EXPECT_EQ(panel.popover.contentSize().width, 256);

    QWidget* root = panel.popover.contentView();
    const auto titles = root->findChildren<QWidget*>("title");
    ASSERT_EQ(titles.size(), 2);
    const QString shown = titles[0]->property("text").toString();
    EXPECT_TRUE(shown.endsWith(QString::fromUtf8("…"))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8("● A terminal with"))) << shown.toStdString();
    sessions.clear();
    panel.show(*item->button());
    EXPECT_EQ(root->findChildren<QWidget*>("card").size(), 0) << "old cards leave the panel at once";
    EXPECT_DOUBLE_EQ(panel.popover.contentSize().height, empty);
}

// Shown on screen: the panel window is exactly the content's width, however long the title.
TEST_F(ActivityPanelTest, OnScreenThePanelKeepsItsWidth) {
    ui::QtPopoverPresenter presenter;
    platform::ServiceScope<ui::PopoverPresenter> scope(&presenter);
    auto longOne = session("A terminal with a remarkably long name", true, "active", apptest::OpenController::now());
    longOne.cwd = "/Users/me/projects/an-even-longer-project-folder-name";
    ActivitySourcesPopover panel;
    panel.sessionsProvider = [&] { return std::vector<ActivitySourceSession>{longOne}; };
    panel.show(*item->button());
    auto* window = presenter.windowOf(panel.popover);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width(), 256);
    QWidget* title = panel.popover.contentView()->findChild<QWidget*>("title");
    ASSERT_TRUE(title);
    EXPECT_LE(title->mapTo(panel.popover.contentView(), QPoint(title->width(), 0)).x(), 256 - 14) << "inside the insets";
    EXPECT_TRUE(title->property("text").toString().endsWith(QString::fromUtf8("…")));
    panel.close();
    EXPECT_FALSE(window->isVisible());
}

// On screen, every refresh shows the header, each card and the nap line, and the panel is as tall
// as they need, also as rows come and go between refreshes.
TEST_F(ActivityPanelTest, OnScreenEveryRefreshShowsEveryRowAtTheHeightItNeeds) {
    ui::QtPopoverPresenter presenter;
    platform::ServiceScope<ui::PopoverPresenter> scope(&presenter);
    const double now = apptest::OpenController::now();
    std::vector<ActivitySourceSession> sessions = {session("iTerm.app", true, "active", now - 2)};
    ActivitySourcesPopover panel;
    panel.sessionsProvider = [&] { return sessions; };
    panel.napCountdownProvider = [] { return std::optional<double>(300); };
    panel.show(*item->button());
    auto* window = presenter.windowOf(panel.popover);
    ASSERT_TRUE(window && window->isVisible());

    auto expectAllShown = [&](const char* when, size_t cards) {
        SCOPED_TRACE(when);
        QApplication::processEvents();  // what the event loop does after a refresh must not undo it
        QWidget* root = panel.popover.contentView();
        const auto labels = root->findChildren<QWidget*>();
        int shown = 0;
        for (QWidget* w : labels) {
            if (w->property("text").isValid()) {
                EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
                ++shown;
            }
        }
        EXPECT_EQ(shown, static_cast<int>(2 + 2 * cards)) << "header, two lines a card, the nap line";
        EXPECT_EQ(root->findChildren<QWidget*>("card").size(), static_cast<qsizetype>(cards));
        const int needed = root->sizeHint().height();
        EXPECT_GT(needed, 12 + 12 + 3 * 13) << "more than the insets";
        EXPECT_EQ(window->height(), needed + ui::PopoverWindow::arrowHeight);
        EXPECT_EQ(root->height(), needed);
        EXPECT_EQ(window->width(), 256);
    };
    expectAllShown("opened", 1);
    const int opened = window->height();
    advance(1.0);
    expectAllShown("first refresh", 1);
    EXPECT_EQ(window->height(), opened);
    sessions.push_back(session("vscode", false, "waiting", now - 40));
    advance(1.0);
    expectAllShown("second refresh, a session more", 2);
    EXPECT_GT(window->height(), opened);
    sessions.pop_back();
    advance(1.0);
    expectAllShown("third refresh, the session gone", 1);
    EXPECT_EQ(window->height(), opened);
    panel.close();
}

// A panel refreshed from one list to the next shows, pixel for pixel, what a panel opened on the
// last list shows: rows kept from the refresh before take every change (a state's dot, a title, a
// detail that grows past the room or shrinks back, rows that come, go and move, the nap line).
TEST_F(ActivityPanelTest, ARefreshedPanelShowsWhatAFreshOneShows) {
    ui::QtPopoverPresenter presenter;
    platform::ServiceScope<ui::PopoverPresenter> scope(&presenter);
    const double now = apptest::OpenController::now();
    auto iterm = session("iTerm.app", true, "active", now - 2);
    auto waiting = iterm;
    waiting.working = false;
    waiting.state = "waiting";
    auto longTitle = session("A terminal with a remarkably long name", true, "active", now - 3);
    longTitle.cwd = "/Users/me/projects/an-even-longer-project-folder-name";
    auto busy = session("vscode", true, "active", now - 9);
    busy.toolsInFlight = 12;
    busy.cwd = "/Users/me/src/app";
    auto vscode = session("vscode", false, "waiting", now - 40);
    struct Step {
        const char* what;
        std::vector<ActivitySourceSession> sessions;
        std::optional<double> napIn;
    } steps[] = {
        {"opened on two, a countdown", {iterm, vscode}, 300},
        {"the same again", {iterm, vscode}, 300},
        {"the first waits now, the countdown moved", {waiting, vscode}, 299},
        {"a long title and a long detail come first", {longTitle, busy, waiting}, 298.5},
        {"they shrink back, the countdown gone", {iterm, vscode, waiting}, std::nullopt},
        {"moved around, one gone", {vscode, iterm}, 0.0},
        {"none", {}, 42},
        {"one again", {busy}, std::nullopt},
    };
    std::vector<ActivitySourceSession> shown;
    std::optional<double> napIn;
    ActivitySourcesPopover kept;
    kept.sessionsProvider = [&] { return shown; };
    kept.napCountdownProvider = [&] { return napIn; };
    auto picture = [](const ActivitySourcesPopover& panel) {
        QApplication::processEvents();
        return panel.popover.contentView()->grab().toImage();
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        shown = step.sessions;
        napIn = step.napIn;
        if (kept.isShown()) advance(1.0);
        else kept.show(*item->button());
        const auto rows = shownRows(kept);
        const QImage image = picture(kept);
        const double height = kept.popover.contentSize().height;
        kept.close();
        ActivitySourcesPopover fresh;
        fresh.sessionsProvider = [&] { return shown; };
        fresh.napCountdownProvider = [&] { return napIn; };
        fresh.show(*item->button());
        EXPECT_EQ(rows, shownRows(fresh));
        EXPECT_EQ(height, fresh.popover.contentSize().height);
        EXPECT_TRUE(image == picture(fresh)) << "the refreshed panel looks otherwise";
        fresh.close();
        kept.show(*item->button());
    }
}

// In the system font (Inter, which the set-up installs; DejaVu Sans only without it) a card's detail
// is one line inside the room within the insets: the longest realistic one keeps its figures and
// leaves out the receipt's age, an observed source's long clue leaves out the clue, an ellipsis
// standing in their place; a short one is whole.
TEST_F(ActivityPanelTest, ADetailIsOneLineThatLeavesOutWholeFieldsOfLeastWorth) {
    EXPECT_EQ(ui::qt::systemFontFamily().toStdString(), "Inter") << "scripts/setup.sh installs fonts-inter";
    EXPECT_EQ(ui::qt::systemFontFamilyAmong({"DejaVu Sans", "Noto Color Emoji"}).toStdString(), "DejaVu Sans");
    EXPECT_EQ(ui::qt::toQFont(ui::Font::systemFont(11)).family(), ui::qt::systemFontFamily());

    // Tokens are counted only in the tool's own transcripts folder.
    const std::string transcript = platform::Files::homeDirectory() + "/.claude/projects/p/transcript.jsonl";
    platform::Files::createDirectories(platform::Files::dirName(transcript), 0700);
    platform::Files::writeAtomically(transcript, R"({"message":{"usage":{"input_tokens":999900,"output_tokens":0}}})" "\n");
    const double now = apptest::OpenController::now();
    auto busy = session("iTerm.app", true, "active", now - 59);
    busy.toolsInFlight = 12;
    busy.transcriptPath = transcript;
    auto watcher = session("Watcher", true, "active", now - 3);
    watcher.isExternal = true;
    watcher.signal = "log marker";
    watcher.detail = "render farm finished exporting the nightly video of the whole project";
    const auto waiting = session("vscode", false, "waiting", now - 3);

    ui::QtPopoverPresenter presenter;  // on screen, so the lines have the widths the panel gives them
    platform::ServiceScope<ui::PopoverPresenter> scope(&presenter);
    ActivitySourcesPopover panel;
    panel.sessionsProvider = [&] { return std::vector<ActivitySourceSession>{busy, watcher, waiting}; };
    panel.show(*item->button());
    const auto details = panel.popover.contentView()->findChildren<QWidget*>("detail");
    ASSERT_EQ(details.size(), 3);
    const int room = 256 - 14 - 14;
    const QFont font = ui::qt::toQFont(ui::Font::systemFont(11));
    struct Case {
        const char* what;
        const char* head;  // of the whole detail
        const char* tail;
        const char* shown;  // nullptr: the whole detail
    } cases[] = {
        {"the longest realistic detail", "running  ·  heartbeat 59s ago  ·  12 tools  ·  999.9K tok", "",
         "running  ·  …  ·  12 tools  ·  999.9K tok"},
        {"an observed source's long clue", "activity seen  ·  log marker · render farm finished", "  ·  estimate",
         "activity seen  ·  …  ·  estimate"},
        {"a short detail", "waiting  ·  heartbeat 3s ago", "", nullptr},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const QWidget& detail = *details[static_cast<int>(i)];
        const QString whole = detail.property("wholeText").toString();
        const QString shown = detail.property("text").toString();
        EXPECT_TRUE(whole.startsWith(QString::fromUtf8(c.head)) && whole.endsWith(QString::fromUtf8(c.tail)))
            << whole.toStdString();
        EXPECT_EQ(QFontMetricsF(font).horizontalAdvance(whole) > room, c.shown != nullptr) << "the case this shows";
        EXPECT_EQ(shown.toStdString(), c.shown ? c.shown : whole.toStdString());
        EXPECT_LE(QFontMetricsF(font).horizontalAdvance(shown), room);
        EXPECT_LE(detail.mapTo(panel.popover.contentView(), QPoint(detail.width(), 0)).x(), 256 - 14)
            << "inside the insets";
        EXPECT_EQ(detail.height(), QFontMetrics(font).height()) << "one line";
    }
}

// Session labels in Japanese, Chinese and Korean, and one with an emoji, are drawn from the fonts
// the card's title names: every character finds its glyph in one of the title font's families, and
// none is drawn as a box.
TEST_F(ActivityPanelTest, TitlesInEveryScriptFindEachGlyphInTheTitlesFonts) {
    const std::string home = platform::Files::homeDirectory();
    const char* folders[] = {"プロジェクト", "项目文件夹", "프로젝트", "duck 🦆 pond"};
    std::vector<ActivitySourceSession> sessions;
    for (const char* folder : folders) {
        auto s = session("iTerm.app", true, "active", apptest::OpenController::now() - 1);
        s.id = folder;
        s.cwd = home + "/" + folder;
        sessions.push_back(s);
    }
    ActivitySourcesPopover panel;
    panel.sessionsProvider = [&] { return sessions; };
    panel.show(*item->button());
    const auto titles = panel.popover.contentView()->findChildren<QWidget*>("title");
    ASSERT_EQ(titles.size(), static_cast<int>(std::size(folders)));
    for (int i = 0; i < titles.size(); ++i) {
        const QString text = titles[i]->property("text").toString();
        SCOPED_TRACE(text.toStdString());
        EXPECT_TRUE(text.endsWith(QString::fromUtf8(folders[i]))) << "the whole label shown";
        const QFont font = titles[i]->font();
        for (const char32_t c : text.toUcs4()) {
            if (QChar::isSpace(c) || QChar::category(c) == QChar::Mark_NonSpacing) continue;
            const QString family = ui::qt::familyDrawing(c, font);
            EXPECT_FALSE(family.isEmpty()) << "U+" << std::hex << static_cast<unsigned>(c) << " is a box";
            EXPECT_TRUE(font.families().contains(family))
                << "U+" << std::hex << static_cast<unsigned>(c) << " from " << family.toStdString() << ", not one of "
                << font.families().join(", ").toStdString();
        }
    }
    EXPECT_TRUE(ui::qt::systemFontFamilies().contains("Noto Sans CJK JP")) << "scripts/setup.sh installs fonts-noto-cjk";
    EXPECT_TRUE(ui::qt::systemFontFamilies().contains("Noto Color Emoji"));
}

// The CJK family follows the language's regional forms; a fallback that is not installed is left
// out.
TEST_F(ActivityPanelTest, TheFallbackFamiliesFollowTheLocaleAndWhatIsInstalled) {
    const QStringList installed = {"Inter", "Noto Sans CJK JP", "Noto Sans CJK SC", "Noto Sans CJK TC",
                                   "Noto Sans CJK HK", "Noto Sans CJK KR", "Noto Color Emoji"};
    struct Case {
        const char* locale;
        const char* cjk;
    } cases[] = {{"en_US", "Noto Sans CJK JP"}, {"ja_JP", "Noto Sans CJK JP"}, {"zh_CN", "Noto Sans CJK SC"},
                 {"zh_TW", "Noto Sans CJK TC"}, {"zh_HK", "Noto Sans CJK HK"}, {"ko_KR", "Noto Sans CJK KR"}};
    for (const Case& c : cases)
        EXPECT_EQ(ui::qt::systemFontFamiliesAmong(installed, QLocale(c.locale)),
                  QStringList({"Inter", c.cjk, "Noto Color Emoji"}))
            << c.locale;
    EXPECT_EQ(ui::qt::systemFontFamiliesAmong({"DejaVu Sans"}, QLocale("ja_JP")), QStringList({"DejaVu Sans"}));
}

TEST_F(ActivityPanelTest, RefreshesEverySecondOnlyWhileShown) {
    int asked = 0;
    ActivitySourcesPopover panel;
    panel.sessionsProvider = [&] {
        ++asked;
        return std::vector<ActivitySourceSession>{};
    };
    EXPECT_FALSE(panel.refreshTimer);
    panel.show(*item->button());
    EXPECT_EQ(asked, 1) << "drawn before it opens";
    ASSERT_TRUE(panel.refreshTimer);
    advance(0.9);
    EXPECT_EQ(asked, 1);
    advance(0.2);
    EXPECT_EQ(asked, 2);
    advance(1);
    EXPECT_EQ(asked, 3);

    // Shown again without a close between: still one timer.
    panel.show(*item->button());
    EXPECT_EQ(asked, 4);
    advance(1.05);
    EXPECT_EQ(asked, 5);

    // The timer also runs while a menu is open.
    menus.whileOpen([&](ui::Menu&) { advance(1); });
    auto menu = ui::Menu::make();
    menu->addItem(ui::MenuItem::make("x"));
    item->setMenu(menu);
    item->button()->performClick();
    EXPECT_EQ(asked, 6);

    panel.close();
    EXPECT_FALSE(panel.isShown());
    EXPECT_FALSE(panel.refreshTimer);
    advance(3);
    EXPECT_EQ(asked, 6);
    // Closing a closed panel changes nothing.
    panel.close();
    EXPECT_FALSE(panel.refreshTimer);
}

// The controller hands the panel the live sessions and the Auto grace, never the end of a timed On,
// and closes it when Auto stops.
TEST_F(ActivityPanelTest, ControllerWiring) {
    recipe("mytool", "MyTool");
    Settings::setSource("MyTool", true);
    start();
    c().setMode(Mode::autoMode);
    receipt("mytool", "s1", "active\nterm=iTerm.app\ncwd=/tmp/app\n");
    advance(1.1);
    ASSERT_TRUE(c().active);

    c().showActivitySourcesPopover();
    auto& panel = c().sourcesPopover();
    ASSERT_TRUE(panel.isShown());
    EXPECT_EQ(shownRows(panel),
              (std::vector<std::string>{"header: Activity Sources", "card: ● iTerm · ~/app | active  ·  heartbeat 1s ago"}));

    // The work stops: the next tick shows the countdown of the grace.
    receipt("mytool", "s1", "waiting\nterm=iTerm.app\ncwd=/tmp/app\n");
    advance(1.1);
    ASSERT_TRUE(c().autoStandDownAt());
    advance(1);
    const auto rows = shownRows(panel);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].rfind("napLine: Mac naps in 4:5", 0), 0u) << rows[2];

    // A timed On's end is not a nap of Auto.
    c().selectOnTimed(*c().onItem->submenu()->itemWithTag(3600));
    ASSERT_TRUE(c().manualNapAt);
    c().showActivitySourcesPopover();
    EXPECT_FALSE(panel.napCountdownProvider());

    // Opened in Auto, then Auto stops: the panel closes and stops refreshing.
    c().setMode(Mode::autoMode);
    c().showActivitySourcesPopover();
    ASSERT_TRUE(panel.isShown());
    c().setMode(Mode::off);
    EXPECT_FALSE(panel.isShown());
    EXPECT_FALSE(panel.refreshTimer);

    // The callbacks answer nothing once the controller is gone.
    c().showActivitySourcesPopover();
    auto sessions = panel.sessionsProvider;
    auto countdown = panel.napCountdownProvider;
    quit();
    controller.reset();
    EXPECT_TRUE(sessions().empty());
    EXPECT_FALSE(countdown());
}

}  // namespace
