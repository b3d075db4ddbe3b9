// The user at the Qt side: a real menu run under the status item and answered with keys and the
// mouse, real alert dialogs, and a popover under the duck that closes on a click elsewhere.

#include "platform/RunLoop.h"
#include "platform/VirtualClock.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/Popover.h"
#include "platform/ui/QtAlert.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/QtPopover.h"
#include "platform/ui/QtUI.h"
#include "platform/ui/StatusBar.h"
#include "tests/app/support/UiTestEnv.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QWheelEvent>

#include <tuple>
#include <QGuiApplication>
#include <QScreen>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace ui;

namespace {

using Log = std::vector<std::string>;

struct Recorder : MenuDelegate {
    Log* log;
    std::string name;
    Recorder(Log* l, std::string n) : log(l), name(std::move(n)) {}
    void menuWillOpen(Menu&) override { log->push_back(name + " will open"); }
    void menuDidClose(Menu&) override { log->push_back(name + " did close"); }
};

class QtInteractionTest : public ::testing::Test {
protected:
    void SetUp() override {
        uitest::qtApp();
        qt = std::make_unique<QtUI>(QtUI::Options{.driveRunLoop = false, .showMenuBar = true});
        item = StatusBar::system().statusItem(StatusItem::variableLength);
        item->button()->setTitle("Duck");
        menu = Menu::make();
        menu->setAutoenablesItems(false);
        delegate = std::make_shared<Recorder>(&log, "menu");
        menu->setDelegate(delegate);
        auto status = MenuItem::make("TOVREL · IDLE");
        status->setEnabled(false);
        menu->addItem(status);
        auto on = MenuItem::make("On", [this](MenuItem&) { log.push_back("On"); });
        timed = Menu::make();
        subDelegate = std::make_shared<Recorder>(&log, "submenu");
        timed->setDelegate(subDelegate);
        for (auto [title, tag] : {std::pair{"For 1 hour", 3600}, {"For 2 hours", 7200}}) {
            auto row = MenuItem::make(title, [this](MenuItem& i) { log.push_back("timed " + std::to_string(i.tag())); });
            row->setTag(tag);
            timed->addItem(row);
        }
        on->setSubmenu(timed);
        menu->addItem(on);
        menu->addItem(MenuItem::separatorItem());
        menu->addItem(MenuItem::make("Settings…", [this](MenuItem&) { log.push_back("settings"); }, ","));
        menu->addItem(MenuItem::make("Quit Tovrel", [this](MenuItem&) { log.push_back("quit"); }, "q"));
        item->setMenu(menu);
    }
    void TearDown() override {
        item.reset();
        qt.reset();
    }

    // Clicks the duck and runs `steps` one after the other inside the open menu's loop, one per
    // turn of Qt's loop; steps left when the menu has closed are dropped.
    void clickWhileOpen(std::vector<std::function<void()>> steps) {
        std::size_t next = 0;
        QTimer stepper;
        stepper.setInterval(0);
        QObject::connect(&stepper, &QTimer::timeout, [&] {
            if (next >= steps.size() || !MenuSession::current()) return stepper.stop();
            steps[next++]();
        });
        stepper.start();
        item->button()->performClick();
        stepper.stop();
    }

    static MenuWindow& top() { return *MenuSession::current()->windows().back(); }
    // A key as the window system delivers it, to the open menu's window.
    static void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(top().windowHandle(), Qt::Key(k), mods);
    }
    static void mouse(QEvent::Type type, QPoint global) {
        QMouseEvent e(type, top().mapFromGlobal(global), global, Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&top(), &e);
    }

    uitest::SessionEnv env;
    std::unique_ptr<QtUI> qt;
    std::shared_ptr<StatusItem> item;
    std::shared_ptr<Menu> menu, timed;
    std::shared_ptr<Recorder> delegate, subDelegate;
    Log log;
};

TEST_F(QtInteractionTest, CommandKeysChooseTheirRowsWhileTheMenuIsOpen) {
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        Log want;
    } cases[] = {
        {Qt::Key_Q, Qt::ControlModifier, {"menu will open", "menu did close", "quit"}},
        {Qt::Key_Comma, Qt::MetaModifier, {"menu will open", "menu did close", "settings"}},
        {Qt::Key_Q, Qt::NoModifier, {"menu will open", "menu did close"}},  // no Command: nothing chosen
    };
    for (const Case& c : cases) {
        log.clear();
        clickWhileOpen({[&] {
                            EXPECT_TRUE(item->button()->isHighlighted());
                            EXPECT_EQ(top().pos().y(), MenuBarWindow::height);  // under the bar
                            key(c.key, c.mods);
                        },
                        [] { key(Qt::Key_Escape); }});
        EXPECT_EQ(log, c.want) << c.key;
        EXPECT_FALSE(menu->isOpen());
        EXPECT_FALSE(item->button()->isHighlighted());
    }
    EXPECT_EQ(platform::RunLoop::main().currentMode(), platform::RunLoopMode::Default);
}

TEST_F(QtInteractionTest, ArrowsSkipDisabledRowsAndOpenTheSubmenu) {
    clickWhileOpen({[] { key(Qt::Key_Down); },
                    [&] {
                        EXPECT_EQ(top().highlighted()->title(), "On");  // the disabled status line is skipped
                        key(Qt::Key_Right);
                    },
                    [&] {
                        ASSERT_EQ(MenuSession::current()->windows().size(), 2u);
                        EXPECT_EQ(&top().menu(), timed.get());
                        key(Qt::Key_Down);
                        key(Qt::Key_Return);
                    }});
    EXPECT_EQ(log, (Log{"menu will open", "submenu will open", "submenu did close", "menu did close", "timed 7200"}));
}

// Typing in the open menu highlights the first enabled row whose title starts with the letters
// typed within a second of each other, from its first letter (a state dot or a warning sign in
// front is not typed); a longer pause starts a new search; Return then chooses. The keys come as
// the window system delivers them, to the menu's window.
TEST_F(QtInteractionTest, TypingSelectsTheRowItsTitleStartsWithAndReturnChoosesIt) {
    platform::VirtualClockScope scope;
    auto& clock = scope.clock();
    // Rows that show a glyph before their words: an attributed title only, and a plain title.
    auto sources = MenuItem::make("", [this](MenuItem&) { log.push_back("sources"); });
    sources->setAttributedTitle(AttributedString("● ").append(TextRun{"Activity Sources: 2 working", std::nullopt, std::nullopt}));
    menu->insertItem(sources, menu->indexOfItem(*menu->itemWithTitle("Settings…")));
    menu->insertItem(MenuItem::make("⚠︎  Auto can't see Claude — click to reconnect",
                                    [this](MenuItem&) { log.push_back("reconnect"); }),
                     1);
    struct Case {
        const char* what;
        std::vector<std::pair<double, const char*>> typed;  // a pause in seconds before each text
        const char* highlighted;                             // its shown title; nullptr: no row
        Log want;
    } cases[] = {
        {"one letter", {{0, "q"}}, "Quit Tovrel", {"menu will open", "menu did close", "quit"}},
        {"capitals too, letters in a row", {{0, "S"}, {0.5, "e"}}, "Settings…",
         {"menu will open", "menu did close", "settings"}},
        {"a pause starts anew", {{0, "s"}, {1.1, "q"}}, "Quit Tovrel", {"menu will open", "menu did close", "quit"}},
        {"no title starts so: the highlight stays", {{0, "s"}, {0.9, "q"}}, "Settings…",
         {"menu will open", "menu did close", "settings"}},
        {"a disabled row is never selected", {{0, "t"}}, nullptr, {"menu will open", "menu did close"}},
        {"a row with a submenu opens it", {{0, "o"}}, "On",
         {"menu will open", "submenu will open", "submenu did close", "menu did close"}},
        {"past a dot in front", {{0, "a"}, {0.3, "c"}}, "● Activity Sources: 2 working",
         {"menu will open", "menu did close", "sources"}},
        {"past a warning sign and spaces", {{0, "a"}, {0.3, "u"}}, "⚠︎  Auto can't see Claude — click to reconnect",
         {"menu will open", "menu did close", "reconnect"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        std::vector<std::function<void()>> steps;
        for (const auto& [pause, text] : c.typed)
            steps.push_back([&clock, pause, text] {
                clock.moveOnly(pause);
                QTest::keyClick(top().windowHandle(), text[0]);
            });
        steps.push_back([&] {
            const auto& lit = top().highlighted();
            EXPECT_EQ(lit ? lit->displayedTitle() : "none", c.highlighted ? c.highlighted : "none");
            QTest::keyClick(top().windowHandle(), Qt::Key_Return);
        });
        steps.push_back([] { QTest::keyClick(top().windowHandle(), Qt::Key_Escape); });
        clickWhileOpen(steps);
        EXPECT_EQ(log, c.want);
        EXPECT_FALSE(menu->isOpen());
        clock.moveOnly(2);  // the next case types anew
    }
}

// A pop-up button opens the platform's menu over itself: its items with a check mark on the
// current one, that row highlighted and standing where the button shows its title. Choosing a row
// selects it as a choice in Qt's list would; Escape changes nothing; the wheel does not change it.
TEST_F(QtInteractionTest, APopUpButtonOpensItsMenuOverItselfWithTheCurrentItemTicked) {
    QWidget window;
    window.move(200, 200);
    auto* popup = new QComboBox(&window);
    popup->addItems({"5%", "10%", "20%"});
    popup->setCurrentIndex(1);
    popup->move(20, 20);
    window.resize(200, 100);
    window.show();
    uitest::spinQt([&] { return window.isVisible(); });
    std::vector<int> activated;
    QObject::connect(popup, &QComboBox::activated, [&](int i) { activated.push_back(i); });

    auto run = [&](const std::function<void()>& open, const std::function<void()>& user) {
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(MenuSession::current());
            MenuWindow& menu = *MenuSession::current()->windows().front();
            EXPECT_EQ(menu.menu().numberOfItems(), 3);
            if (menu.menu().numberOfItems() != 3) return MenuSession::current()->finish(nullptr);
            EXPECT_EQ(menu.menu().itemAtIndex(1)->state(), ControlState::on);
            EXPECT_EQ(menu.menu().itemAtIndex(0)->state(), ControlState::off);
            EXPECT_EQ(menu.highlighted(), menu.menu().itemAtIndex(1));
            const QRect row = menu.rectOf(*menu.menu().itemAtIndex(1));
            EXPECT_EQ(menu.mapToGlobal(row.center()).y(), popup->mapToGlobal(QPoint(0, popup->height() / 2)).y())
                << "the current row over the button";
            EXPECT_LT(menu.geometry().left(), popup->mapToGlobal(QPoint(0, 0)).x()) << "its check mark left of it";
            user();
        });
        open();
    };
    // A click and keys reach the button as the window system delivers them.
    auto click = [&] { QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, popup->mapTo(&window, QPoint(10, 10))); };
    run(click, [] { key(Qt::Key_Down); key(Qt::Key_Return); });
    EXPECT_EQ(popup->currentIndex(), 2);
    EXPECT_EQ(activated, std::vector<int>{2});

    window.activateWindow();
    ASSERT_TRUE(uitest::spinQt([&] { return window.isActiveWindow(); }));
    // Space reaches the control the keyboard steered to, where its ring shows.
    QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), popup);
    auto space = [&] { QTest::keyClick(window.windowHandle(), Qt::Key_Space); };
    for (const auto& [what, user, index] :
         {std::tuple<const char*, std::function<void()>, int>{"Escape", [] { key(Qt::Key_Escape); }, 1},
          {"typing, then Return", [] { QTest::keyClick(top().windowHandle(), '5'); key(Qt::Key_Return); }, 0}}) {
        SCOPED_TRACE(what);
        popup->setCurrentIndex(1);  // as the checks above expect
        activated.clear();
        run(space, user);
        EXPECT_EQ(popup->currentIndex(), index);
        EXPECT_EQ(activated, index == 1 ? std::vector<int>{} : std::vector<int>{index}) << "chosen only by a choice";
    }

    popup->setCurrentIndex(1);
    QWheelEvent wheel(QPointF(10, 10), popup->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(popup, &wheel);
    EXPECT_EQ(popup->currentIndex(), 1) << "the wheel chooses nothing";
}

TEST_F(QtInteractionTest, EscapeClosesTheWholeMenuFromASubmenuAndLeftOneLevel) {
    clickWhileOpen({[] { key(Qt::Key_Down); },
                    [] { key(Qt::Key_Right); },
                    [] {
                        ASSERT_EQ(MenuSession::current()->windows().size(), 2u);
                        key(Qt::Key_Left);
                    },
                    [] {
                        EXPECT_EQ(MenuSession::current()->windows().size(), 1u) << "Left closes the submenu";
                        key(Qt::Key_Right);
                    },
                    [] {
                        ASSERT_EQ(MenuSession::current()->windows().size(), 2u);
                        key(Qt::Key_Escape);
                    }});
    EXPECT_FALSE(menu->isOpen());
    EXPECT_FALSE(item->button()->isHighlighted());
    EXPECT_EQ(log, (Log{"menu will open", "submenu will open", "submenu did close", "submenu will open",
                        "submenu did close", "menu did close"}));
}

TEST_F(QtInteractionTest, TheMouseHoversIntoASubmenuAndAReleaseChooses) {
    clickWhileOpen({[&] {
                        MenuWindow& root = top();
                        const QRect onRow = root.rectOf(*menu->itemAtIndex(1));
                        mouse(QEvent::MouseMove, root.mapToGlobal(onRow.center()));
                    },
                    [&] {
                        ASSERT_EQ(MenuSession::current()->windows().size(), 2u);
                        MenuWindow& sub = top();
                        const QPoint row = sub.mapToGlobal(sub.rectOf(*timed->itemAtIndex(0)).center());
                        mouse(QEvent::MouseMove, row);
                        mouse(QEvent::MouseButtonRelease, row);
                    }});
    EXPECT_EQ(log, (Log{"menu will open", "submenu will open", "submenu did close", "menu did close", "timed 3600"}));
}

// A choice made for the user in the open menu (UI scripting) ends its run as a click on the row
// would; a click on the duck while its menu is open closes it. The duck is highlighted exactly
// while the menu is open.
TEST_F(QtInteractionTest, TheOpenMenuEndsWithAChoiceMadeForTheUserOrAClickOnTheDuck) {
    clickWhileOpen({[] { key(Qt::Key_Down); },
                    [] { key(Qt::Key_Right); },
                    [&] {
                        EXPECT_TRUE(item->button()->isHighlighted());
                        EXPECT_TRUE(menu->finishTracking(timed->itemAtIndex(1)));
                    }});
    EXPECT_EQ(log, (Log{"menu will open", "submenu will open", "submenu did close", "menu did close", "timed 7200"}));
    EXPECT_FALSE(item->button()->isHighlighted());
    EXPECT_FALSE(menu->finishTracking(timed->itemAtIndex(0))) << "not open";

    log.clear();
    clickWhileOpen({[&] {
        item->button()->performClick();
        EXPECT_FALSE(MenuSession::current() && MenuSession::current()->windows().front()->isVisible());
    }});
    EXPECT_EQ(log, (Log{"menu will open", "menu did close"}));
    EXPECT_FALSE(item->button()->isHighlighted());
}

TEST_F(QtInteractionTest, APressOutsideClosesWithoutAChoice) {
    clickWhileOpen({[] { mouse(QEvent::MouseButtonPress, QPoint(5, 300)); }});
    EXPECT_EQ(log, (Log{"menu will open", "menu did close"}));
}

TEST_F(QtInteractionTest, AnOpenMenuFollowsItsModel) {
    int before = 0;
    clickWhileOpen({[&] {
                        before = top().width();
                        menu->itemAtIndex(0)->setTitle("TOVREL · ON · naps in 4:59 and a much longer status text");
                    },
                    [&] {
                        EXPECT_GT(top().width(), before);
                        const int height = top().height();
                        menu->itemAtIndex(3)->setHidden(true);
                        EXPECT_EQ(top().height(), height - MenuWindow::rowHeight);
                        key(Qt::Key_Escape);
                    }});
    EXPECT_EQ(log, (Log{"menu will open", "menu did close"}));
}

// Menus that grow while open stand where they would have opened at their new size: the root on the
// screen, its submenu (to its left at the screen's right end) beside it, never over it.
TEST_F(QtInteractionTest, AMenuThatGrowsWhileOpenStaysBesideItsParentAndOnTheScreen) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    auto expectPlaced = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto& windows = MenuSession::current()->windows();
        ASSERT_EQ(windows.size(), 2u);
        const QRect root = windows[0]->geometry(), sub = windows[1]->geometry();
        EXPECT_LE(root.right(), screen.right());
        EXPECT_GE(root.left(), screen.left());
        EXPECT_LE(sub.right(), root.left() + 2) << "on the left of its parent, not over it";
        EXPECT_GE(sub.left(), screen.left());
    };
    clickWhileOpen({[] { key(Qt::Key_Down); },
                    [] { key(Qt::Key_Right); },
                    [&] {
                        expectPlaced("opened");
                        timed->itemAtIndex(0)->setTitle("For 1 hour, and a longer title");
                    },
                    [&] {
                        expectPlaced("the submenu grew");
                        menu->itemAtIndex(0)->setTitle("TOVREL · ON · sources working");
                    },
                    [&] {
                        expectPlaced("the menu grew");
                        key(Qt::Key_Escape);
                    }});
    EXPECT_FALSE(menu->isOpen());
}

TEST_F(QtInteractionTest, AlertButtonsInOrderTheFirstIsDefaultEscapeIsCancel) {
    struct Case {
        std::vector<std::string> buttons;
        std::function<void(AlertDialog&)> user;
        ModalResponse want;
    } cases[] = {
        {{"Uninstall", "Cancel"}, [](AlertDialog& d) {
             QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&d, &esc);
         }, alertSecondButtonReturn},
        {{"Connect", "Not Now"}, [](AlertDialog& d) {
             EXPECT_TRUE(d.findChild<QPushButton*>("button0")->isDefault());
             EXPECT_EQ(d.findChild<QPushButton*>("button1")->text(), "Not Now");
             QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);  // no "Cancel": ignored
             QApplication::sendEvent(&d, &esc);
             EXPECT_TRUE(d.isVisible());
             QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
             QApplication::sendEvent(d.findChild<QPushButton*>("button0"), &ret);
         }, alertFirstButtonReturn},
        {{}, [](AlertDialog& d) {
             EXPECT_EQ(d.findChild<QPushButton*>("button0")->text(), "OK");
             EXPECT_EQ(d.findChild<QLabel*>("messageText")->text(), "Couldn't set up the Helper");
             d.findChild<QPushButton*>("button0")->click();
         }, alertFirstButtonReturn},
    };
    for (const Case& c : cases) {
        Alert a;
        a.setMessageText("Couldn't set up the Helper");
        a.setInformativeText("The helper could not be registered.");
        for (const auto& b : c.buttons) a.addButton(b);
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(AlertDialog::current());
            EXPECT_EQ(platform::RunLoop::main().currentMode(), platform::RunLoopMode::Modal);
            c.user(*AlertDialog::current());
        });
        EXPECT_EQ(a.runModal(), c.want) << (c.buttons.empty() ? "OK" : c.buttons[0]);
        EXPECT_FALSE(AlertDialog::current());
    }
}

// The window an alert stood over is the key window again once the alert is answered, with the
// focus where it was: the next key reaches it without a click (a window system without a window
// manager gives the keyboard back to no one).
TEST_F(QtInteractionTest, TheWindowBehindAnAlertIsKeyAgainOnceItIsAnswered) {
    QWidget window;
    auto* box = new QCheckBox("Launch at Login", &window);
    window.resize(240, 80);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(uitest::spinQt([&] { return window.isActiveWindow(); }));
    QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), box);
    Alert a;
    a.setMessageText("Connect Claude?");
    a.addButton("Connect");
    a.addButton("Cancel");
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(AlertDialog::current());
        ASSERT_TRUE(uitest::spinQt([] { return AlertDialog::current()->isActiveWindow(); }));
        QTest::keyClick(AlertDialog::current()->windowHandle(), Qt::Key_Return);
    });
    EXPECT_EQ(a.runModal(), alertFirstButtonReturn);
    EXPECT_TRUE(uitest::spinQt([&] { return window.isActiveWindow(); }));
    EXPECT_EQ(QApplication::focusWidget(), box);
    QTest::keyClick(window.windowHandle(), Qt::Key_Space);
    EXPECT_TRUE(box->isChecked()) << "the key reached the window";
}

struct PopoverRecorder : PopoverDelegate {
    Log* log;
    explicit PopoverRecorder(Log* l) : log(l) {}
    void popoverDidShow(Popover&) override { log->push_back("did show"); }
    void popoverDidClose(Popover&) override { log->push_back("did close"); }
};

TEST_F(QtInteractionTest, APopoverHangsUnderTheButtonAndATransientOneClosesOnAClickElsewhere) {
    item->setMenu(nullptr);
    auto delegatePopover = std::make_shared<PopoverRecorder>(&log);
    QPointer<QLabel> content;
    {
        Popover popover;
        popover.setBehavior(PopoverBehavior::transient);
        popover.setDelegate(delegatePopover);
        content = new QLabel("No Activity Sources detected");
        popover.setContentView(content);
        popover.setContentSize({256, 60});
        auto open = [&] {
            popover.show(item->button()->bounds(), *item->button(), RectEdge::minY);
            ASSERT_TRUE(popover.isShown());
            PopoverWindow* window = qt->popovers().windowOf(popover);
            ASSERT_TRUE(window && window->isVisible());
            // It takes the pointer while open: every press, wherever on the screen, comes to it.
            EXPECT_EQ(QApplication::activePopupWidget(), window);
        };
        open();
        PopoverWindow* window = qt->popovers().windowOf(popover);
        const Rect anchor = item->button()->frame();
        EXPECT_EQ(popover.anchor(), anchor);
        EXPECT_EQ(window->geometry().top(), MenuBarWindow::height);
        EXPECT_EQ(window->width(), 256);
        EXPECT_EQ(content->parentWidget(), window);
        EXPECT_GE(window->geometry().right() + 1, anchor.x);  // kept on screen, under the duck

        auto press = [&](QPoint global) {
            QMouseEvent e(QEvent::MouseButtonPress, window->mapFromGlobal(global), global, Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(window, &e);
        };
        press(window->geometry().center());
        EXPECT_TRUE(popover.isShown()) << "a press inside keeps it";
        // Over the menu bar, and over no window of this application at all.
        for (const QPoint outside : {qt->menuBar().mapToGlobal(QPoint(3, 3)), QPoint(window->geometry().left() - 200, 500)}) {
            press(outside);
            EXPECT_FALSE(popover.isShown());
            EXPECT_FALSE(window->isVisible());
            open();
        }
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(window, &escape);
        EXPECT_FALSE(popover.isShown()) << "Escape";
        popover.close();  // closing again tells nobody
    }
    EXPECT_EQ(log, (Log{"did show", "did close", "did show", "did close", "did show", "did close"}));
    EXPECT_TRUE(content.isNull()) << "the popover owns its content";
}

}  // namespace
