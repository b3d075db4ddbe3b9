// The Activity panel on a screen 800 points tall: as tall as its rows while they fit below the
// menu bar, and never past the screen's visible frame once they do not; then its list of cards
// scrolls to the last card, the header and the nap line stay in view, a refresh keeps the place
// the user scrolled to, and the next opening starts at the top again.

#include "tests/app/support/ControllerFixture.h"
#include "tests/app/support/UiTestEnv.h"

#include "app/ActivitySourcesPopover.h"
#include "platform/Files.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtPopover.h"
#include "platform/ui/StatusBar.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <cstdlib>

namespace {

ActivitySourceSession session(int n, double mtime) {
    ActivitySourceSession s;
    s.id = "s" + std::to_string(n);
    s.terminal = "Session " + std::to_string(n);
    s.working = true;
    s.state = "active";
    s.mtime = mtime;
    return s;
}

class ActivityPanelOnScreenTest : public apptest::ControllerTest {
protected:
    ActivityPanelOnScreenTest() {
        // The one Qt application of this binary sees one screen of 1280 x 800 points.
        static testenv::TempDir dir;
        static const std::string config = [] {
            const std::string path = dir.path() + "/screen.json";
            platform::Files::writeAtomically(
                path, R"({"screens": [{"name": "Built-in", "x": 0, "y": 0, "width": 1280, "height": 800, )"
                      R"("logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
            return path;
        }();
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
        uitest::qtApp();
    }

    void showWith(int count) {
        sessions.clear();
        for (int i = 1; i <= count; ++i) sessions.push_back(session(i, apptest::OpenController::now() - i));
        panel.show(*item->button());
    }
    QWidget& window() { return *presenter.windowOf(panel.popover); }
    QWidget& root() { return *panel.popover.contentView(); }
    QScrollBar& scroller() { return *root().findChild<QScrollArea*>("cards")->verticalScrollBar(); }
    // Where `w` stands in the panel's window, cut by the list's view when it is in the list.
    QRect shownRect(const QWidget& w) {
        QRect r(w.mapTo(&window(), QPoint(0, 0)), w.size());
        const QWidget* view = root().findChild<QScrollArea*>("cards")->viewport();
        if (view->isAncestorOf(&w)) r &= QRect(view->mapTo(&window(), QPoint(0, 0)), view->size());
        return r;
    }

    std::shared_ptr<ui::StatusItem> item = ui::StatusBar::system().statusItem(ui::StatusItem::variableLength);
    ui::QtPopoverPresenter presenter;
    platform::ServiceScope<ui::PopoverPresenter> scope{&presenter};
    std::vector<ActivitySourceSession> sessions;
    ActivitySourcesPopover panel;
};

TEST_F(ActivityPanelOnScreenTest, BelowTheScreensHeightThePanelGrowsWithItsRows) {
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().height(), 800);
    panel.sessionsProvider = [this] { return sessions; };
    int last = 0;
    for (int count : {1, 3, 10}) {
        SCOPED_TRACE(count);
        showWith(count);
        const int needed = static_cast<int>(panel.popover.contentSize().height);
        EXPECT_EQ(window().height(), needed + ui::PopoverWindow::arrowHeight);
        EXPECT_EQ(scroller().maximum(), 0) << "nothing to scroll";
        EXPECT_GT(window().height(), last);
        last = window().height();
    }
}

TEST_F(ActivityPanelOnScreenTest, SixtySessionsStayInsideTheVisibleFrameAndScrollToTheLastCard) {
    panel.sessionsProvider = [this] { return sessions; };
    panel.napCountdownProvider = [] { return std::optional<double>(300); };
    showWith(60);
    const QRect visible = ui::qt::visibleFrame(QGuiApplication::primaryScreen());
    EXPECT_EQ(visible.top(), ui::MenuBarWindow::height) << "below the menu bar";
    EXPECT_TRUE(visible.contains(window().geometry()))
        << window().geometry().top() << ".." << window().geometry().bottom() << " in " << visible.bottom();
    EXPECT_GT(panel.popover.contentSize().height, visible.height()) << "the rows need more than the screen has";
    EXPECT_EQ(window().width(), 256);

    QWidget* header = root().findChild<QWidget*>("header");
    QWidget* nap = root().findChild<QWidget*>("napLine");
    ASSERT_TRUE(header && nap);
    const auto cards = root().findChildren<QWidget*>("card");
    ASSERT_EQ(cards.size(), 60);
    auto expectInView = [&](const QWidget& w, const char* what) {
        const QRect r = shownRect(w);
        EXPECT_EQ(r.size(), w.size()) << what << " is cut";
        EXPECT_TRUE(window().rect().contains(r)) << what;
    };
    expectInView(*header, "the header");
    expectInView(*nap, "the nap line");
    expectInView(*cards.front(), "the first card");
    EXPECT_TRUE(shownRect(*cards.back()).isEmpty()) << "the last card is below the fold";

    scroller().setValue(scroller().maximum());
    expectInView(*cards.back(), "the last card, scrolled to");
    EXPECT_EQ(cards.back()->findChild<QWidget*>("title")->property("text").toString().toStdString(), "● Session 60");
    expectInView(*header, "the header, scrolled");
    expectInView(*nap, "the nap line, scrolled");

    // The next refresh makes every card anew: the list stays where the user scrolled it.
    advance(1.0);
    const auto fresh = root().findChildren<QWidget*>("card");
    ASSERT_EQ(fresh.size(), 60);
    EXPECT_EQ(scroller().value(), scroller().maximum());
    expectInView(*fresh.back(), "the last card after a refresh");
    EXPECT_TRUE(visible.contains(window().geometry()));
    panel.close();
    ASSERT_TRUE(uitest::spinQt([&] { return !panel.isShown(); }));

    // Opened again, it starts at its top: the first card whole below the header.
    showWith(60);
    EXPECT_EQ(scroller().value(), 0);
    const auto reopened = root().findChildren<QWidget*>("card");
    ASSERT_EQ(reopened.size(), 60);
    QWidget* newHeader = root().findChild<QWidget*>("header");
    ASSERT_NE(newHeader, nullptr);
    expectInView(*newHeader, "the header, reopened");
    expectInView(*reopened.front(), "the first card, reopened");
    EXPECT_GT(shownRect(*reopened.front()).top(), shownRect(*newHeader).bottom());
    panel.close();
}

// Opened from the keyboard, the panel scrolls from it: the arrows by a line, Page Up and Page
// Down by a page, Home and End to the ends, so the last of 27 cards is reached; Escape closes it.
TEST_F(ActivityPanelOnScreenTest, TheKeyboardScrollsToTheLastCardAndEscapeCloses) {
    panel.sessionsProvider = [this] { return sessions; };
    showWith(27);
    ASSERT_TRUE(uitest::spinQt([&] { return window().isVisible(); }));
    QScrollBar& bar = scroller();
    const int end = bar.maximum();
    ASSERT_GT(end, 0) << "27 cards need more room than the screen has";
    const int line = bar.singleStep(), page = bar.pageStep() - line;
    auto press = [&](Qt::Key key) {
        QTest::keyClick(window().windowHandle(), key);
        QApplication::processEvents();
    };
    auto upTo = [end](int offset) { return std::clamp(offset, 0, end); };
    struct Step {
        const char* what;
        Qt::Key key;
        int offset;
    } steps[] = {
        {"Down", Qt::Key_Down, line},
        {"Down again", Qt::Key_Down, 2 * line},
        {"Up", Qt::Key_Up, line},
        {"Page Down", Qt::Key_PageDown, upTo(line + page)},
        {"Page Up", Qt::Key_PageUp, upTo(upTo(line + page) - page)},
        {"Up to the top", Qt::Key_Up, 0},
        {"Up past the top", Qt::Key_Up, 0},
        {"End", Qt::Key_End, end},
        {"Down past the end", Qt::Key_Down, end},
        {"Home", Qt::Key_Home, 0},
        {"End again", Qt::Key_End, end},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        press(step.key);
        EXPECT_EQ(bar.value(), step.offset);
    }
    const auto cards = root().findChildren<QWidget*>("card");
    ASSERT_EQ(cards.size(), 27);
    EXPECT_EQ(shownRect(*cards.back()).size(), cards.back()->size()) << "the last card whole in view";
    press(Qt::Key_Escape);
    EXPECT_TRUE(uitest::spinQt([&] { return !panel.isShown(); }));
}

}  // namespace
