// The controller's side of the windows: one Settings window made on the first request with six
// callbacks that reach the controller, a new Welcome window per showing until onboarding is done,
// and callbacks that answer false, 0 or nothing once the controller is gone.

#include "engine/Settings.h"
#include "platform/RunLoop.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "platform/ServiceManager.h"
#include "platform/Services.h"
#include "tests/app/support/ControllerFixture.h"
#include "tests/app/support/UiTestEnv.h"
#include "tests/windows/support/StandInHelper.h"
#include "windows/Controls.h"
#include "windows/SettingsWindow.h"
#include "windows/WelcomeWindow.h"

#include <QApplication>
#include <QEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

namespace {

using Mode = MenuController::Mode;

class PresentersTest : public apptest::ControllerTest {
protected:
    static void SetUpTestSuite() {
        ControllerTest::SetUpTestSuite();
        uitest::qtApp();
    }
    template <class T>
    static T* find(QWidget* window, const char* name) {
        T* found = window ? window->findChild<T*>(name) : nullptr;
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

TEST_F(PresentersTest, SettingsIsMadeOnceAndEveryRequestShowsThatWindow) {
    start();
    EXPECT_EQ(c().settings, nullptr);
    // The user's route: "Settings…" in the status menu.
    menus.choose("Settings…");
    c().statusItem->button()->performClick();
    const auto first = c().settings;
    ASSERT_NE(first, nullptr);
    QWidget* window = first->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    window->close();
    c().showSettings();
    EXPECT_EQ(c().settings, first);
    EXPECT_EQ(first->window(), window);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(PresentersTest, TheModeCallbacksMapNumbersToModesAndTheSegmentsShowTheResult) {
    start();
    c().showSettings();
    SettingsWindow& s = *c().settings;
    struct Case {
        int raw;
        Mode mode;
    };
    for (const Case& k : {Case{1, Mode::on}, Case{0, Mode::off}, Case{2, Mode::autoMode}, Case{1, Mode::on},
                          Case{7, Mode::off}, Case{-1, Mode::off}}) {
        s.setMode(k.raw);
        EXPECT_EQ(c().currentMode(), k.mode) << k.raw;
        EXPECT_EQ(s.currentModeIndex(), static_cast<int>(k.mode)) << k.raw;
    }
    auto* segments = find<windowkit::SegmentedControl>(s.window(), "modeControl");
    segments->segment(1)->click();
    EXPECT_EQ(c().currentMode(), Mode::on);
    EXPECT_TRUE(c().active);
    EXPECT_EQ(segments->selectedSegment(), 1);
    segments->segment(0)->click();
    EXPECT_FALSE(c().active);
    EXPECT_EQ(segments->selectedSegment(), 0);
}

// A window on screen follows what is changed elsewhere while it stays key: the Settings window's
// mode control and the Auto tab's summary a mode chosen from the status menu, the Welcome window's
// try step an engagement by signal. A closed window is left alone until it is shown again.
TEST_F(PresentersTest, AWindowOnScreenFollowsAChangeMadeFromTheMenu) {
    start();
    c().showSettings();
    SettingsWindow& s = *c().settings;
    auto* modes = find<windowkit::SegmentedControl>(s.window(), "modeControl");
    auto* summary = find<windowkit::Label>(s.window(), "sourceSummary");
    ASSERT_EQ(modes->selectedSegment(), 0);
    ASSERT_TRUE(uitest::spinQt([&] { return s.window()->isActiveWindow(); }));
    QApplication::processEvents();
    int keys = 0;
    struct KeyCount : QObject {
        int* count;
        explicit KeyCount(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::WindowActivate) ++*count;
            return false;
        }
    } counter(&keys);
    s.window()->installEventFilter(&counter);
    auto fromTheMenu = [&](const char* row) {
        menus.choose(row);
        c().statusItem->button()->performClick();
        QApplication::processEvents();
    };
    struct Case {
        const char* row;
        Mode mode;
        const char* summary;
    } cases[] = {
        {"○  Auto", Mode::autoMode, "Auto on · "},
        {"○  On", Mode::on, "Auto off — sources reconnect when Auto turns on · "},
        {"○  Off", Mode::off, "Auto off — sources reconnect when Auto turns on · "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.row);
        fromTheMenu(k.row);
        ASSERT_EQ(c().currentMode(), k.mode);
        EXPECT_EQ(modes->selectedSegment(), static_cast<int>(k.mode));
        EXPECT_TRUE(summary->text().startsWith(QString::fromUtf8(k.summary))) << summary->text().toStdString();
    }
    EXPECT_EQ(keys, 0) << "the window did not become key meanwhile";

    s.window()->close();
    fromTheMenu("○  On");
    EXPECT_EQ(modes->selectedSegment(), 0) << "closed, it waits for its next showing";
    c().showSettings();
    EXPECT_EQ(modes->selectedSegment(), 1);

    c().showWelcome();
    auto* tryButton = find<QPushButton>(c().welcome->window(), "tryButton");
    c().signalDisengage();
    EXPECT_EQ(tryButton->text().toStdString(), "Turn Duck on");
    c().signalEngage();
    EXPECT_EQ(tryButton->text().toStdString(), "Duck's up");
}

// The Helper row says what the daemon answered and what the system's flag reads at the moment, with
// the window left alone: the "still disabled" warning shows when an answered Off leaves sleep
// disabled and goes when a later one takes; and under the Don't Die alert the row already reads
// what the trip left, not what the engagement before it showed.
class HelperRowTest : public PresentersTest {
protected:
    HelperRowTest() {
        sim::Machine::update([](sim::Json& s) {
            sim::HelperState::setFlag(s, "registered", true);
            sim::HelperState::setFlag(s, "approved", true);
        });
    }
    // The quit's "disable" goes to the stand-in too, not to the machine's socket.
    ~HelperRowTest() override { quit(); }
    void sleepDisabled(bool on) {
        sim::Machine::update([&](sim::Json& s) { sim::HelperState::setSleepDisabled(s, on); });
        (void)TovrelHelper::shared().sleepDisabledLiveState(true);  // no older reading stands for it
    }
    // Until the command in flight has ended and what it left is shown.
    void answered() {
        ASSERT_TRUE(platform::RunLoop::main().runUntil([] { return !TovrelHelper::shared().awaitingAnswer(); }, 10));
        QApplication::processEvents();
    }
    std::string row() { return find<windowkit::Label>(c().settings->window(), "helperStatus")->text().toStdString(); }
    // Launched, engaged (the daemon answered both) with sleep off, and General on screen.
    void engagedWithSettingsOpen() {
        start();
        answered();
        c().engage();
        answered();
        sleepDisabled(true);
        c().showSettings();
        ASSERT_EQ(row(), "Ready — holding sleep off right now.");
    }
    wintest::StandInHelper helper;
};

TEST_F(HelperRowTest, TheWarningOfAnOffThatDidNotTakeComesAndGoesWithTheWindowLeftAlone) {
    engagedWithSettingsOpen();

    c().disengage();  // answered, but the flag still reads on
    answered();
    ASSERT_TRUE(c().helperHold.stillDisabled());
    EXPECT_EQ(row(), "macOS sleep still disabled — Duck keeps asking the Helper.");
    sleepDisabled(false);
    advance(HelperHold::maxRetrySecs);  // the retry goes out, and takes
    answered();
    ASSERT_FALSE(c().helperHold.stillDisabled());
    EXPECT_EQ(row(), "Ready for lid-closed battery mode.");
}

TEST_F(HelperRowTest, UnderTheDontDieAlertTheRowShowsWhatTheTripLeft) {
    MenuController::setTestModeForTesting(false);
    setPower(/*battery=*/true, 50);
    engagedWithSettingsOpen();
    ASSERT_TRUE(uitest::spinQt([&] { return c().settings->window()->isActiveWindow(); }));
    QWidget* focused = c().settings->window()->focusWidget();

    std::string underTheAlert;
    alerts.answerWith([&](const ui::Alert&) {
        sleepDisabled(false);  // what the daemon does with the trip's "disable"
        answered();
        // An answer read before the flag was set leaves the warning, whose retry then takes.
        if (c().helperHold.stillDisabled()) {
            advance(HelperHold::maxRetrySecs);
            answered();
        }
        underTheAlert = row();
        EXPECT_EQ(c().settings->window()->focusWidget(), focused) << "the refresh moves no focus";
        return ui::alertFirstButtonReturn;
    });
    setPower(/*battery=*/true, 4);
    advance(MenuController::BATTERY_POLL_SECS);
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, "Don't Die");
    EXPECT_EQ(underTheAlert, "Ready for lid-closed battery mode.");
}

TEST_F(PresentersTest, ASkinChangeRedrawsTheMenuBarDuck) {
    start();
    c().showSettings();
    const void* before = c().statusItem->button()->image()->source();
    auto* picker = find<QComboBox>(c().settings->window(), "skinPopUp");
    picker->setCurrentIndex(3);
    emit picker->activated(3);
    EXPECT_EQ(Settings::skinId(), "mono");
    EXPECT_NE(c().statusItem->button()->image()->source(), before) << "the duck was drawn again";
}

TEST_F(PresentersTest, LaunchAtLoginIsReadFromTheLoginItemAndOnlySwitchedWhenItDiffers) {
    start();
    c().showSettings();
    SettingsWindow& s = *c().settings;
    EXPECT_FALSE(s.loginIsEnabled());
    const std::string quiet = stderrOf([&] { s.loginToggle(false); });
    EXPECT_EQ(quiet.find("disableLaunchAtLogin"), std::string::npos) << "nothing to unregister";
    EXPECT_EQ(uitest::simmacStatus()["loginItem"], "notRegistered");

    // Registered elsewhere (System Settings): the box shows it at the next show.
    platform::Service<platform::ServiceManager>::get().mainApp()->registerService();
    EXPECT_TRUE(s.loginIsEnabled());
    c().showSettings();
    EXPECT_TRUE(find<QCheckBox>(s.window(), "loginCheck")->isChecked());
    const std::string again = stderrOf([&] { s.loginToggle(true); });
    EXPECT_EQ(again.find("enableLaunchAtLogin"), std::string::npos) << "already on";
    EXPECT_TRUE(s.loginIsEnabled());
}

TEST_F(PresentersTest, WelcomeShowsUntilOnboardingIsDoneAndReplayAlwaysMakesANewOne) {
    start();
    c().showWelcomeIfNeeded();
    const auto first = c().welcome;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->window(), nullptr);
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_FALSE(first->isEngaged());
    first->turnOn();
    EXPECT_EQ(c().currentMode(), Mode::on);
    EXPECT_TRUE(first->isEngaged());
    find<QPushButton>(first->window(), "goButton")->click();
    EXPECT_TRUE(Settings::didOnboard());
    EXPECT_FALSE(first->window()->isVisible());
    c().showWelcomeIfNeeded();
    EXPECT_EQ(c().welcome, first) << "onboarded: no Welcome window";
    c().showSettings();
    c().settings->openWelcome();
    ASSERT_NE(c().welcome, first);
    EXPECT_TRUE(c().welcome->window()->isVisible());
}

TEST_F(PresentersTest, AskingForTheWelcomeWindowWhileItIsOpenBringsThatOneForward) {
    start();
    c().showWelcome();
    const auto first = c().welcome;
    c().showSettings();
    c().settings->openWelcome();
    c().showWelcomeIfNeeded();
    EXPECT_EQ(c().welcome, first) << "one Welcome window, the open one";
    int open = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        open += top->isVisible() && top->windowTitle() == "Welcome to Tovrel";
    EXPECT_EQ(open, 1);
    // Its controls still reach the controller, and closing it still records onboarding.
    find<QPushButton>(first->window(), "tryButton")->click();
    EXPECT_EQ(c().currentMode(), Mode::on);
    find<QPushButton>(first->window(), "goButton")->click();
    EXPECT_TRUE(Settings::didOnboard());
}

TEST_F(PresentersTest, CallbacksOfAWindowWhoseControllerIsGoneAnswerFalseOrDoNothing) {
    start();
    c().showSettings();
    c().showWelcome();
    const auto settings = c().settings;
    const auto welcome = c().welcome;
    c().setMode(Mode::on);
    relaunch();  // the old controller is gone; the windows outlive it here
    EXPECT_FALSE(settings->loginIsEnabled());
    EXPECT_EQ(settings->currentModeIndex(), 0);
    settings->onChange();
    settings->setMode(1);
    settings->loginToggle(true);
    settings->openWelcome();
    EXPECT_FALSE(welcome->isEngaged());
    EXPECT_FALSE(welcome->loginIsEnabled());
    welcome->turnOn();
    welcome->onDismiss();
    EXPECT_EQ(uitest::simmacStatus()["loginItem"], "notRegistered");
}

}  // namespace
