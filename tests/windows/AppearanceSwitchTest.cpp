// A live switch of the appearance: every window built in one appearance and then switched to the
// other looks, pixel for pixel, like the same window built in the new appearance. The windows: each
// tab of the Settings window, the Welcome window, an alert and the Activity panel.

#include "app/ActivitySourcesPopover.h"
#include "platform/Clock.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtAlert.h"
#include "platform/ui/QtPopover.h"
#include "platform/ui/QtUI.h"
#include "platform/ui/StatusBar.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"
#include "tests/windows/support/WindowFixture.h"
#include "windows/Controls.h"
#include "windows/SettingsWindow.h"
#include "windows/WelcomeWindow.h"

#include <QApplication>
#include <QImage>
#include <QTest>

#include <filesystem>

namespace {

using ui::Appearance;
using windowkit::SegmentedControl;

const char* nameOf(Appearance a) { return a == Appearance::darkAqua ? "dark" : "light"; }

class AppearanceSwitchTest : public wintest::WindowTest {
protected:
    AppearanceSwitchTest() {
        qt = std::make_unique<ui::QtUI>(ui::QtUI::Options{.driveRunLoop = false, .showMenuBar = false});
    }
    ~AppearanceSwitchTest() override { qt.reset(); }

    static void setAppearance(Appearance a) {
        sim::Machine::update([&](sim::Json& state) { sim::SessionState::setAppearance(state, a); });
        ui::Application::shared().refreshAppearance();
        ASSERT_EQ(ui::Application::shared().effectiveAppearance(), a);
        QApplication::processEvents();
    }

    // Where two pictures of the same window differ: nothing when they are alike. On a difference
    // both are kept in the temporary folder for a look.
    static std::string difference(const QImage& switched, const QImage& fresh, const std::string& what) {
        if (switched.size() != fresh.size()) return what + ": sizes differ";
        QRect where;
        int count = 0;
        for (int y = 0; y < fresh.height(); ++y)
            for (int x = 0; x < fresh.width(); ++x) {
                const QColor a = switched.pixelColor(x, y), b = fresh.pixelColor(x, y);
                if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 24) {
                    where |= QRect(x, y, 1, 1);
                    ++count;
                }
            }
        if (!count) return "";
        const std::string dir = std::filesystem::temp_directory_path().string();
        switched.save(QString::fromStdString(dir + "/switched-" + what + ".png"));
        fresh.save(QString::fromStdString(dir + "/fresh-" + what + ".png"));
        return what + ": " + std::to_string(count) + " pixels differ in (" + std::to_string(where.x()) + "," +
               std::to_string(where.y()) + " " + std::to_string(where.width()) + "x" + std::to_string(where.height()) +
               ")";
    }

    // For both directions: `open` builds and shows a window in the appearance in force and answers
    // how to picture it. The one opened before the switch must look like the one opened after it.
    void expectFollowsTheSwitch(const std::string& what, const std::function<std::function<QImage()>()>& open) {
        for (Appearance from : {Appearance::aqua, Appearance::darkAqua}) {
            const Appearance to = from == Appearance::aqua ? Appearance::darkAqua : Appearance::aqua;
            setAppearance(from);
            const auto switched = open();
            setAppearance(to);
            const QImage after = switched();
            const QImage built = open()();
            EXPECT_EQ(difference(after, built, what + "-" + nameOf(from) + "-to-" + nameOf(to)), "");
        }
    }

    std::unique_ptr<ui::QtUI> qt;
};

TEST_F(AppearanceSwitchTest, EveryTabOfTheSettingsWindow) {
    for (const char* tab : {SettingsWindow::tovrelGeneral, SettingsWindow::tovrelAdvanced, SettingsWindow::tovrelWalk,
                            SettingsWindow::tovrelLook, SettingsWindow::tovrelAbout}) {
        std::vector<std::unique_ptr<SettingsWindow>> windows;
        expectFollowsTheSwitch(tab, [&] {
            auto& w = *windows.emplace_back(std::make_unique<SettingsWindow>());
            w.currentModeIndex = [] { return 2; };
            w.show();
            w.tabSelected(tab);
            EXPECT_TRUE(waitUntil([&] { return !w.isResizing(); }));
            return [&w] {
                QApplication::processEvents();
                return w.window()->grab().toImage();
            };
        });
    }
}

// The ring the keyboard put on a control stays there through a live switch, also where the control
// makes its colours anew for the new appearance (the toolbar's and the mode control's segments).
TEST_F(AppearanceSwitchTest, TheRingStaysWhereTheKeyboardPutIt) {
    setAppearance(Appearance::aqua);
    SettingsWindow w;
    w.currentModeIndex = [] { return 2; };
    w.show();
    QWidget* window = w.window();
    ASSERT_TRUE(waitUntil([&] { return !w.isResizing() && window->isActiveWindow(); }));
    auto* modes = window->findChild<SegmentedControl*>("modeControl");
    ASSERT_NE(modes, nullptr);
    struct Stop {
        const char* what;
        QWidget* focused;
        QWidget* ringed;
    } stops[] = {
        {"the toolbar", window->findChild<QWidget*>(SettingsWindow::toolbarIdentifier),
         window->findChild<QWidget*>(SettingsWindow::tovrelGeneral)},
        {"the mode control", modes, modes->segment(2)},
        {"a check box", window->findChild<QWidget*>("screenLockCheck"), window->findChild<QWidget*>("screenLockCheck")},
    };
    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);  // the keyboard steers from here on
    Appearance next = Appearance::darkAqua;
    for (const auto& [what, focused, ringed] : stops) {
        SCOPED_TRACE(what);
        ASSERT_NE(focused, nullptr);
        focused->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitUntil([&] { return uitest::ringedControl(*window) == ringed; }));
        for (int i = 0; i < 2; ++i) {
            setAppearance(next);
            next = next == Appearance::aqua ? Appearance::darkAqua : Appearance::aqua;
            EXPECT_TRUE(waitUntil([&] { return uitest::ringedControl(*window) == ringed; })) << nameOf(next);
        }
    }
    window->close();
}

TEST_F(AppearanceSwitchTest, TheWelcomeWindow) {
    std::vector<std::unique_ptr<WelcomeWindow>> windows;
    expectFollowsTheSwitch("welcome", [&] {
        auto& w = *windows.emplace_back(std::make_unique<WelcomeWindow>());
        w.show();
        QApplication::processEvents();
        return [&w] {
            QApplication::processEvents();
            return w.window()->grab().toImage();
        };
    });
    for (auto& w : windows) w->window()->hide();  // hidden, not closed: no onboarding is recorded
}

TEST_F(AppearanceSwitchTest, AnAlert) {
    ui::Alert alert;
    alert.setAlertStyle(ui::AlertStyle::informational);
    alert.setMessageText("Connect Claude?");
    alert.setInformativeText("Tovrel needs to add its own hook entries before Auto can trust this source.");
    alert.addButton("Connect");
    alert.addButton("Cancel");
    std::vector<std::unique_ptr<ui::AlertDialog>> dialogs;
    expectFollowsTheSwitch("alert", [&] {
        auto& d = *dialogs.emplace_back(std::make_unique<ui::AlertDialog>(alert));
        d.show();
        QApplication::processEvents();
        return [&d] {
            QApplication::processEvents();
            return d.grab().toImage();
        };
    });
}

TEST_F(AppearanceSwitchTest, TheActivityPanel) {
    auto item = ui::StatusBar::system().statusItem(ui::StatusItem::variableLength);
    ActivitySourceSession working;
    working.id = "s1";
    working.terminal = "iTerm.app";
    working.working = true;
    working.state = "active";
    working.mtime = platform::Clock::current().wallNow();
    std::vector<std::unique_ptr<ActivitySourcesPopover>> panels;
    expectFollowsTheSwitch("panel", [&] {
        if (!panels.empty()) panels.back()->close();  // one transient panel on screen at a time
        auto& panel = *panels.emplace_back(std::make_unique<ActivitySourcesPopover>());
        panel.sessionsProvider = [working] { return std::vector<ActivitySourceSession>{working}; };
        panel.napCountdownProvider = [] { return std::optional<double>(300); };
        panel.show(*item->button());
        QApplication::processEvents();
        return [this, &panel] {
            QApplication::processEvents();
            auto* window = qt->popovers().windowOf(panel.popover);
            return window ? window->grab().toImage() : QImage();
        };
    });
    for (auto& panel : panels) panel->close();
}

}  // namespace
