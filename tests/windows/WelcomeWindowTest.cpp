// The Welcome window offscreen: its size, the Helper and try steps as they follow the registration
// and the engagement (also before the build), each step taking effect when used, a refused Helper
// registration shown until the next sync, and closing by any route recording onboarding and telling
// the owner once, with or without callbacks.

#include "engine/Settings.h"
#include "platform/SoftwareUpdater.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "tests/windows/support/StandInHelper.h"
#include "tests/windows/support/WindowFixture.h"
#include "windows/Controls.h"
#include "windows/UpdateController.h"
#include "windows/WelcomeWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <functional>

namespace {

using windowkit::Label;

class WelcomeWindowTest : public wintest::WindowTest {
protected:
    template <class T>
    T* control(const char* name) {
        return find<T>(w.window(), name);
    }
    std::string text(const char* name) { return control<Label>(name)->text().toStdString(); }
    std::string colour(const char* name) { return control<Label>(name)->textColor().name(); }
    std::string title(const char* name) { return control<QPushButton>(name)->text().toStdString(); }
    bool enabled(const char* name) { return control<QPushButton>(name)->isEnabled(); }
    static long long pagesOpened() {
        return sim::readInt(sim::Machine::read(), sim::HelperState::section, "loginItemsPageOpened", 0);
    }
    static long long backgroundChecks() {
        return uitest::simmacStatus()["updateChecks"].value("background", -1ll);
    }

    WelcomeWindow w;
};

TEST_F(WelcomeWindowTest, BeforeTheFirstShowNothingIsBuiltAndTheSyncsChangeNothing) {
    w.isEngaged = [] { return true; };
    w.syncHelperStatus();
    w.syncTryState();
    w.windowDidBecomeKey();
    EXPECT_EQ(w.window(), nullptr);
    EXPECT_FALSE(w.isOpen());
    EXPECT_FALSE(Settings::didOnboard());
}

TEST_F(WelcomeWindowTest, OnePageOf440By560ThatReadsTheCheckboxesOnceAtTheBuild) {
    bool loginOn = true;
    w.loginIsEnabled = [&] { return loginOn; };
    Settings::d().setBool(platform::SoftwareUpdater::automaticChecksKey, true);
    w.show();
    QWidget* window = w.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(w.isOpen());
    EXPECT_EQ(window->windowTitle(), "Welcome to Tovrel");
    EXPECT_EQ(window->size(), QSize(WelcomeWindow::width, WelcomeWindow::height));
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";
    EXPECT_EQ(control<QWidget>("welcomeDuck")->size(), QSize(72, 72));
    EXPECT_TRUE(control<QCheckBox>("loginCheck")->isChecked());
    EXPECT_TRUE(control<QCheckBox>("updateCheck")->isChecked());
    // Every step fits the page: the last one ends above "Let's go".
    auto* go = control<QPushButton>("goButton");
    EXPECT_EQ(go->text(), "Let's go");
    EXPECT_LE(control<QCheckBox>("updateCheck")->geometry().bottom(), go->geometry().top());
    EXPECT_LE(go->geometry().bottom(), window->height() - 22 + 1);

    // Read once: a later show of the same window keeps the boxes as the user left them.
    loginOn = false;
    Settings::d().setBool(platform::SoftwareUpdater::automaticChecksKey, false);
    w.show();
    EXPECT_TRUE(control<QCheckBox>("loginCheck")->isChecked());
    EXPECT_TRUE(control<QCheckBox>("updateCheck")->isChecked());
}

TEST_F(WelcomeWindowTest, TheHelperStepFollowsTheRegistrationAtEachSync) {
    struct Case {
        const char* status;
        bool registered, approved;
        const char* text;
        const char* colour;
        const char* button;
        bool buttonEnabled;
    };
    // In this order: the unregistered row keeps the colour the one before it set. "Ready" only once
    // the daemon answered; approved with nothing heard yet, the owner is asked to send something.
    wintest::StandInHelper helper;
    int confirms = 0;
    w.confirmHelper = [&] { ++confirms; };
    const Case cases[] = {
        {"enabled, nothing heard", true, true, "Checking the Helper…", "secondaryLabel", "Done", false},
        {"enabled", true, true, "Ready. Real Duck mode.", "systemGreen", "Done", false},
        {"requires approval", true, false, "Approve in System Settings", "systemOrange", "Open System Settings", true},
        {"not registered", false, false, "", "systemOrange", "Set up Helper", true},
        // Never a disabled "Done" beside an orange failure: the button tries again.
        {"enabled, no daemon", true, true, "Helper not running. Try again, or see Settings.", "systemOrange",
         "Try Again", true},
    };
    w.show();
    for (const Case& c : cases) {
        const std::string what = c.status;
        setHelperState(c.registered, c.approved, false);
        if (what == "enabled") {
            ASSERT_EQ(helper.answer(), TovrelHelper::Answering::answered);
        }
        if (what == "enabled, no daemon") {
            helper.absent();
            ASSERT_EQ(helper.answer(), TovrelHelper::Answering::absent);
        }
        confirms = 0;
        w.windowDidBecomeKey();
        // Nothing heard, or a failure that may be over by now: the owner is asked.
        EXPECT_EQ(confirms, what == "enabled, nothing heard" || what == "enabled, no daemon" ? 1 : 0) << c.status;
        EXPECT_EQ(text("helperStatusLabel"), c.text) << c.status;
        EXPECT_EQ(colour("helperStatusLabel"), c.colour) << c.status;
        EXPECT_EQ(title("helperButton"), c.button) << c.status;
        EXPECT_EQ(enabled("helperButton"), c.buttonEnabled) << c.status;
    }
}

TEST_F(WelcomeWindowTest, TheTryStepShowsTheEngagementAtEachSyncAndTurningOnTakesEffectAtOnce) {
    struct Case {
        const char* what;
        std::function<bool()> isEngaged;
        const char* button;
        bool buttonEnabled;
        const char* status;
    };
    const Case cases[] = {
        {"no callback", nullptr, "Turn Duck on", true, ""},
        {"idle", [] { return false; }, "Turn Duck on", true, ""},
        {"kept awake", [] { return true; }, "Duck's up", false, "Check the menu bar."},
        {"idle again", [] { return false; }, "Turn Duck on", true, ""},
    };
    w.show();
    for (const Case& c : cases) {
        w.isEngaged = c.isEngaged;
        w.windowDidBecomeKey();
        EXPECT_EQ(title("tryButton"), c.button) << c.what;
        EXPECT_EQ(enabled("tryButton"), c.buttonEnabled) << c.what;
        EXPECT_EQ(text("tryStatusLabel"), c.status) << c.what;
        EXPECT_EQ(colour("tryStatusLabel"), "systemGreen") << c.what;
    }

    bool engaged = false;
    int turnedOn = 0;
    w.isEngaged = [&] { return engaged; };
    w.turnOn = [&] {
        ++turnedOn;
        engaged = true;
    };
    control<QPushButton>("tryButton")->click();
    EXPECT_EQ(turnedOn, 1);
    EXPECT_EQ(title("tryButton"), "Duck's up");
    EXPECT_EQ(text("tryStatusLabel"), "Check the menu bar.");
    // Turned off from the menu while the window stays key: the row waits for the next key-window.
    engaged = false;
    EXPECT_EQ(title("tryButton"), "Duck's up");
    w.windowDidBecomeKey();
    EXPECT_EQ(title("tryButton"), "Turn Duck on");
}

TEST_F(WelcomeWindowTest, WithoutAnyCallbackTheStepsDoNothingAndClosingStillRecordsOnboarding) {
    w.show();
    EXPECT_FALSE(control<QCheckBox>("loginCheck")->isChecked());
    control<QPushButton>("tryButton")->click();
    EXPECT_EQ(title("tryButton"), "Turn Duck on");
    EXPECT_TRUE(enabled("tryButton"));
    EXPECT_EQ(text("tryStatusLabel"), "");
    control<QCheckBox>("loginCheck")->click();
    EXPECT_FALSE(Settings::didOnboard()) << "only closing records onboarding";
    w.window()->close();
    EXPECT_TRUE(Settings::didOnboard());
    EXPECT_FALSE(w.isOpen());
}

TEST_F(WelcomeWindowTest, EveryWayOfClosingRecordsOnboardingAndTellsTheOwnerOnce) {
    struct Route {
        const char* what;
        std::function<void(WelcomeWindow&)> close;
    };
    const Route routes[] = {
        {"Let's go", [](WelcomeWindow& x) { x.window()->findChild<QPushButton*>("goButton")->click(); }},
        {"Return on another button",
         [](WelcomeWindow& x) {
             QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
             QApplication::sendEvent(x.window()->findChild<QPushButton*>("tryButton"), &key);
         }},
        {"Enter on a checkbox",
         [](WelcomeWindow& x) {
             QKeyEvent key(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, "\r");
             QApplication::sendEvent(x.window()->findChild<QCheckBox*>("loginCheck"), &key);
         }},
        {"the close button", [](WelcomeWindow& x) { x.window()->close(); }},
        {"Command-W, delivered as the window system delivers a key",
         [](WelcomeWindow& x) {
             ASSERT_TRUE(waitUntil([&] { return x.window()->isActiveWindow(); }));
             x.window()->findChild<QCheckBox*>("loginCheck")->setFocus(Qt::TabFocusReason);
             QTest::keyClick(x.window()->windowHandle(), Qt::Key_W, Qt::ControlModifier);
         }},
    };
    Settings::d().setBool(platform::SoftwareUpdater::automaticChecksKey, false);
    for (const Route& r : routes) {
        Settings::setDidOnboard(false);
        WelcomeWindow x;
        int dismissed = 0, loginCalls = 0;
        bool onboardedWhenTold = false;
        x.onDismiss = [&] {
            ++dismissed;
            onboardedWhenTold = Settings::didOnboard();
        };
        x.loginToggle = [&](bool) { ++loginCalls; };
        x.show();
        r.close(x);
        turn();
        EXPECT_FALSE(x.isOpen()) << r.what;
        EXPECT_TRUE(Settings::didOnboard()) << r.what;
        EXPECT_EQ(dismissed, 1) << r.what;
        EXPECT_TRUE(onboardedWhenTold) << r.what << ": recorded before the owner is told";
        x.window()->close();  // a closed window closes no further
        EXPECT_EQ(dismissed, 1) << r.what;
        EXPECT_EQ(loginCalls, 0) << r.what << ": closing changes no step";
        EXPECT_FALSE(UpdateController::shared().automaticChecksEnabled()) << r.what;
    }
}

TEST_F(WelcomeWindowTest, TheLoginAndUpdateStepsTakeEffectWhenUsed) {
    std::vector<bool> asked;
    w.loginToggle = [&](bool on) { asked.push_back(on); };
    Settings::d().setBool(platform::SoftwareUpdater::automaticChecksKey, false);
    w.show();
    control<QCheckBox>("loginCheck")->click();
    control<QCheckBox>("loginCheck")->click();
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));

    auto* updates = control<QCheckBox>("updateCheck");
    updates->click();  // on from off: one background check at once
    for (int i = 0; i < 5; ++i) turn();
    EXPECT_TRUE(UpdateController::shared().automaticChecksEnabled());
    EXPECT_EQ(backgroundChecks(), 1);
    updates->click();
    for (int i = 0; i < 5; ++i) turn();
    EXPECT_FALSE(UpdateController::shared().automaticChecksEnabled());
    EXPECT_EQ(backgroundChecks(), 1) << "switching off checks nothing";
    EXPECT_FALSE(Settings::didOnboard());
}

TEST_F(WelcomeWindowTest, SettingUpTheHelperLeadsToApprovalAndAfterwardsReadsReady) {
    // The first registration of a daemon not approved yet is kept and reported as not permitted, as
    // a Mac's service manager does: the step goes on to approval.
    setHelperState(false, false, false);
    w.show();
    control<QPushButton>("helperButton")->click();
    EXPECT_TRUE(sim::HelperState::flag(sim::Machine::read(), "registered"));
    EXPECT_EQ(pagesOpened(), 1);
    EXPECT_EQ(text("helperStatusLabel"), "Approve in System Settings");
    EXPECT_EQ(colour("helperStatusLabel"), "systemOrange");
    EXPECT_EQ(title("helperButton"), "Open System Settings");

    control<QPushButton>("helperButton")->click();
    EXPECT_EQ(pagesOpened(), 2);

    // Approved in System Settings; back in the window, the step reads ready once the daemon has
    // answered what its owner sent.
    wintest::StandInHelper helper;
    w.confirmHelper = [&] { (void)helper.answer(); };
    setHelperState(true, true, false);
    w.windowDidBecomeKey();
    w.windowDidBecomeKey();
    EXPECT_EQ(text("helperStatusLabel"), "Ready. Real Duck mode.");
    EXPECT_EQ(title("helperButton"), "Done");
    EXPECT_FALSE(enabled("helperButton"));
}

TEST_F(WelcomeWindowTest, ARefusedRegistrationShowsRedTextUntilTheNextKeyWindow) {
    setHelperState(false, false, false);
    setHelperFault("registerError", "The helper is damaged.");
    w.show();
    control<QPushButton>("helperButton")->click();
    EXPECT_EQ(text("helperStatusLabel"), "Couldn't set up — try again from Settings.");
    EXPECT_EQ(colour("helperStatusLabel"), "systemRed");
    EXPECT_EQ(title("helperButton"), "Set up Helper");
    EXPECT_TRUE(enabled("helperButton")) << "the user can press it again";
    EXPECT_EQ(pagesOpened(), 0);
    EXPECT_FALSE(sim::HelperState::flag(sim::Machine::read(), "registered"));
    EXPECT_TRUE(alerts.shown().empty()) << "the page says it itself";

    w.windowDidBecomeKey();
    EXPECT_EQ(text("helperStatusLabel"), "");
    EXPECT_EQ(title("helperButton"), "Set up Helper");
}

// A fresh window gives the keys to none of its controls: Space and the arrows reach nothing (Space
// on "Turn Duck on" turned the duck on unseen), while Return is still "Let's go"'s. The first Tab
// goes to the first stop of the screen, the first Backtab to the last, and Tab goes on through the
// steps as they stand, from the top down to "Let's go", and back around.
TEST_F(WelcomeWindowTest, KeysActOnlyWhereTheRingShowsAndTabFollowsTheScreen) {
    const ApplicationStyle style;
    int turnedOn = 0;
    auto open = [&](WelcomeWindow& welcome) {
        welcome.turnOn = [&] { ++turnedOn; };
        welcome.show();
        QWidget* window = welcome.window();
        EXPECT_TRUE(waitUntil([&] { return window && window->isActiveWindow(); }));
        return window;
    };
    QWidget* window = open(w);
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Right, Qt::Key_Down, Qt::Key_Space, Qt::Key_Left})
        QTest::keyClick(window->windowHandle(), key);
    EXPECT_EQ(turnedOn, 0);
    EXPECT_FALSE(control<QCheckBox>("loginCheck")->isChecked());
    EXPECT_EQ(uitest::ringedControl(*window), nullptr);
    const auto expected = screenOrder(*window);
    ASSERT_GT(expected.size(), 3u);
    EXPECT_EQ(expected.front(), "tryButton");
    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(focusName(*QApplication::focusWidget()), expected.front());
    EXPECT_EQ(uitest::ringedControl(*window), QApplication::focusWidget());
    EXPECT_EQ(focusWalk(*window, Qt::Key_Tab), expected);
    window->hide();

    WelcomeWindow backwards;
    window = open(backwards);
    QTest::keyClick(window->windowHandle(), Qt::Key_Backtab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(focusName(*QApplication::focusWidget()), expected.back());
    window->hide();

    WelcomeWindow returned;
    bool dismissed = false;
    returned.onDismiss = [&] { dismissed = true; };
    window = open(returned);
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    EXPECT_TRUE(dismissed) << "Return is the default button's";
    EXPECT_FALSE(returned.isOpen());
    EXPECT_EQ(turnedOn, 0);
}

}  // namespace
