// The Settings window offscreen: its frame (one window, the tab last shown, the top-left corner kept
// on resize), the whole-window sync (snapping, writing nothing when nothing needs snapping, firing
// no action), the General tab's mode, battery guard and Helper row, the Walk tab's accelerometer
// matrix and the Look tab's picker and swatches. Controls are found by objectName and used as a
// user would.

#include "duck/DuckPack.h"
#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/Files.h"
#include "platform/ui/Application.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "sim/MotionState.h"
#include "tests/windows/support/StandInHelper.h"
#include "tests/windows/support/WindowFixture.h"
#include "windows/Controls.h"
#include "windows/SettingsWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusFrame>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <climits>

namespace {

using windowkit::Label;
using windowkit::SegmentedControl;

class SettingsWindowTest : public wintest::WindowTest {
protected:
    // Shows the window (building it on the first call) and lets any resize finish.
    void show() {
        w.show();
        ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
    }
    template <class T>
    T* control(const char* name) {
        return find<T>(w.window(), name);
    }
    std::string text(const char* name) { return control<Label>(name)->text().toStdString(); }
    std::string colour(const char* name) { return control<Label>(name)->textColor().name(); }
    // Chooses item `index` of a pop-up as a user does.
    void choose(const char* name, int index) {
        auto* popup = control<QComboBox>(name);
        popup->setCurrentIndex(index);
        emit popup->activated(index);
    }

    SettingsWindow w;
    int changes = 0;
};

TEST_F(SettingsWindowTest, FirstShowOpensTheGeneralTabCentredInFrontWithTheFiveTabs) {
    const int activations = ui::Application::shared().activationCount();
    show();
    QWidget* window = w.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Tovrel Settings");
    EXPECT_EQ(w.shownTab(), SettingsWindow::tovrelGeneral);
    EXPECT_EQ(ui::Application::shared().activationCount(), activations + 1);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_NEAR(window->frameGeometry().center().x(), screen.center().x(), 3);
    EXPECT_EQ(window->width(), SettingsWindow::contentWidth);

    struct Tab {
        const char* id;
        const char* label;
    };
    const Tab tabs[] = {{"tovrel.settings.general", "General"}, {"tovrel.settings.advanced", "Auto"},
                        {"tovrel.settings.walk", "Walk"},       {"tovrel.settings.look", "Look"},
                        {"tovrel.settings.about", "About"}};
    int lastX = -1;
    for (const Tab& tab : tabs) {
        auto* item = control<QToolButton>(tab.id);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(), tab.label);
        EXPECT_FALSE(item->icon().isNull()) << tab.id;
        EXPECT_GT(item->x(), lastX) << "toolbar order at " << tab.id;
        lastX = item->x();
    }
    EXPECT_TRUE(control<QToolButton>("tovrel.settings.general")->isChecked());
}

TEST_F(SettingsWindowTest, ShowingTwiceIsOneWindowAndShowingAfterCloseReturnsToTheLastTab) {
    show();
    QWidget* first = w.window();
    control<QToolButton>("tovrel.settings.walk")->click();
    ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
    first->close();
    EXPECT_FALSE(first->isVisible());
    Settings::setRoastEnabled(false);  // changed while closed: re-read at the next show
    show();
    EXPECT_EQ(w.window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(w.shownTab(), SettingsWindow::tovrelWalk);
    EXPECT_FALSE(control<QCheckBox>("roastCheck")->isChecked());
    show();
    int windows = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) windows += top->objectName() == "window" && top->isVisible();
    EXPECT_EQ(windows, 1);
}

TEST_F(SettingsWindowTest, CommandWClosesTheWindowAsItsCloseButtonDoes) {
    show();
    control<QToolButton>("tovrel.settings.about")->click();
    ASSERT_TRUE(waitUntil([&] { return !w.isResizing() && w.window()->isActiveWindow(); }));
    // The key reaches the window as the window system delivers it, whichever control has the focus.
    control<QCheckBox>("autoUpdateCheck")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(w.window()->windowHandle(), Qt::Key_W);
    EXPECT_TRUE(w.window()->isVisible()) << "W alone closes nothing";
    QTest::keyClick(w.window()->windowHandle(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(w.window()->isVisible());
    show();
    EXPECT_EQ(w.shownTab(), SettingsWindow::tovrelAbout) << "only hidden, as by the close button";
}

TEST_F(SettingsWindowTest, SwitchingTabsKeepsTheTopLeftCornerAndFitsEachTab) {
    show();
    const QPoint corner = w.window()->geometry().topLeft();
    std::set<int> heights;
    for (const char* id : {SettingsWindow::tovrelWalk, SettingsWindow::tovrelGeneral, SettingsWindow::tovrelLook,
                           SettingsWindow::tovrelAdvanced, SettingsWindow::tovrelAbout}) {
        control<QToolButton>(id)->click();
        ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); })) << id;
        EXPECT_EQ(w.shownTab(), id);
        EXPECT_EQ(w.window()->geometry().topLeft(), corner) << id;
        EXPECT_EQ(w.window()->width(), SettingsWindow::contentWidth) << id;
        EXPECT_EQ(w.window()->height(), SettingsWindow::windowHeightFor(SettingsWindow::fittingHeight(w.sectionView(id))))
            << id;
        heights.insert(w.window()->height());
    }
    EXPECT_GT(heights.size(), 2u) << "the window follows each tab's height";
}

TEST_F(SettingsWindowTest, SyncSnapsTheBatteryLevelAndASecondSyncWritesNothing) {
    w.onChange = [&] { ++changes; };
    struct Case {
        long long stored;
        long long shown;
    };
    const Case cases[] = {{15, 10}, {7, 5}, {8, 10}, {12, 10}, {16, 20}, {100, 20}, {0, 5},
                          {-3, 5},  {3, 5}, {10, 10}, {LLONG_MAX, 20}, {LLONG_MIN, 5}};
    for (const Case& c : cases) {
        Settings::setDontDiePct(c.stored);
        show();
        EXPECT_EQ(control<QComboBox>("dontDiePopup")->currentText().toStdString(), std::to_string(c.shown) + "%")
            << c.stored;
        EXPECT_EQ(Settings::dontDiePct(), c.shown) << c.stored;
    }
    // Nothing left to snap: another sync stores nothing at all (the store's file is not rewritten).
    Settings::setAutoGraceSecs(900);
    show();
    platform::Files::removeItemQuietly(defaults->filePath());
    show();
    EXPECT_FALSE(platform::Files::exists(defaults->filePath()));
    EXPECT_EQ(changes, 0) << "a sync fires no onChange";
}

TEST_F(SettingsWindowTest, DontDieTogglesThePopupKeepingTheLevelAndChoosingALevelStoresIt) {
    w.onChange = [&] { ++changes; };
    Settings::setDontDiePct(10);
    show();
    auto* check = control<QCheckBox>("dontDieCheck");
    auto* popup = control<QComboBox>("dontDiePopup");
    EXPECT_TRUE(check->isChecked());
    EXPECT_TRUE(popup->isEnabled());
    check->click();
    EXPECT_FALSE(Settings::dontDieEnabled());
    EXPECT_FALSE(popup->isEnabled());
    EXPECT_EQ(popup->currentText(), "10%");
    check->click();
    EXPECT_TRUE(popup->isEnabled());
    EXPECT_EQ(popup->currentText(), "10%");
    EXPECT_EQ(changes, 2);

    Settings::setDontDieEnabled(false);  // changed elsewhere: choosing a level must not re-sync
    choose("dontDiePopup", 2);
    EXPECT_EQ(Settings::dontDiePct(), 20);
    EXPECT_TRUE(popup->isEnabled()) << "no sync after choosing a level";
    EXPECT_EQ(changes, 3);
}

TEST_F(SettingsWindowTest, CheckboxesStoreTheirPreferenceAndTellTheOwner) {
    w.onChange = [&] { ++changes; };
    struct Case {
        const char* name;
        bool (*read)();
    };
    const Case cases[] = {{"screenLockCheck", &Settings::virtualDisplayEnabled},
                          {"walkCheck", &Settings::walkEnabled},
                          {"roastCheck", &Settings::roastEnabled}};
    show();
    int expected = 0;
    for (const Case& c : cases) {
        auto* box = control<QCheckBox>(c.name);
        const bool before = c.read();
        EXPECT_EQ(box->isChecked(), before) << c.name;
        box->click();
        EXPECT_EQ(c.read(), !before) << c.name;
        EXPECT_EQ(changes, ++expected) << c.name;
    }
}

TEST_F(SettingsWindowTest, LoginBoxShowsTheOwnersAnswerAndAsksItToSwitch) {
    show();
    EXPECT_FALSE(control<QCheckBox>("loginCheck")->isChecked()) << "no callback: off";
    bool enabled = true;
    std::vector<bool> asked;
    w.loginIsEnabled = [&] { return enabled; };
    w.loginToggle = [&](bool on) { asked.push_back(on); };
    show();
    auto* box = control<QCheckBox>("loginCheck");
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_EQ(asked, std::vector<bool>{false});
    EXPECT_FALSE(box->isChecked()) << "not read back";
}

TEST_F(SettingsWindowTest, TheWalkTabFollowsTheAccelerometer) {
    struct Case {
        bool present, walk, roast;
        bool walkEnabled, walkTicked, noteShown, roastEnabled, roastTicked;
    };
    const Case cases[] = {
        {true, true, true, true, true, false, true, true},      {true, false, false, true, false, false, true, false},
        {false, true, true, false, false, true, false, true},   {false, true, false, false, false, true, false, false},
        {false, false, true, false, false, true, false, true},
    };
    for (const Case& c : cases) {
        sim::MotionState::setPresent(c.present);
        Settings::setWalkEnabled(c.walk);
        Settings::setRoastEnabled(c.roast);
        show();
        const std::string at = std::string(c.present ? "present" : "absent") + " walk=" + (c.walk ? "1" : "0") +
                               " roast=" + (c.roast ? "1" : "0");
        EXPECT_EQ(control<QCheckBox>("walkCheck")->isEnabled(), c.walkEnabled) << at;
        EXPECT_EQ(control<QCheckBox>("walkCheck")->isChecked(), c.walkTicked) << at;
        EXPECT_EQ(!control<Label>("walkHardwareNote")->isHidden(), c.noteShown) << at;
        EXPECT_EQ(control<QCheckBox>("roastCheck")->isEnabled(), c.roastEnabled) << at;
        EXPECT_EQ(control<QCheckBox>("roastCheck")->isChecked(), c.roastTicked) << at;
        EXPECT_EQ(Settings::walkEnabled(), c.walk) << at << ": the stored preference stays";
    }
    EXPECT_EQ(colour("walkHardwareNote"), "tertiaryLabel");
    EXPECT_EQ(text("walkHardwareNote"), "No accelerometer on this Mac. Duck stays put.");
    // What a user does on the command line reaches the next show.
    ASSERT_EQ(uitest::simmac({"motion", "present"}), 0);
    show();
    EXPECT_TRUE(control<Label>("walkHardwareNote")->isHidden());
    ASSERT_EQ(uitest::simmac({"motion", "absent"}), 0);
    show();
    EXPECT_FALSE(control<Label>("walkHardwareNote")->isHidden());
}

// The note takes a line of the Walk tab: shown or hidden by the sync of a show while the Walk tab is
// up, the window is refitted to the tab.
TEST_F(SettingsWindowTest, TheWalkTabsHeightFollowsTheAccelerometerNote) {
    sim::MotionState::setPresent(true);
    show();
    control<QToolButton>(SettingsWindow::tovrelWalk)->click();
    ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
    const int withoutNote = w.window()->height();
    auto fitted = [&] {
        return SettingsWindow::windowHeightFor(SettingsWindow::fittingHeight(w.sectionView(SettingsWindow::tovrelWalk)));
    };
    EXPECT_EQ(withoutNote, fitted());

    sim::MotionState::setPresent(false);
    show();
    ASSERT_FALSE(control<Label>("walkHardwareNote")->isHidden());
    EXPECT_GT(w.window()->height(), withoutNote) << "the note's line is added";
    EXPECT_EQ(w.window()->height(), fitted());

    sim::MotionState::setPresent(true);
    show();
    EXPECT_EQ(w.window()->height(), withoutNote) << "and taken away again";
}

TEST_F(SettingsWindowTest, TheModeSegmentShowsWhatTheOwnerReports) {
    show();
    auto* mode = control<SegmentedControl>("modeControl");
    EXPECT_EQ(mode->selectedSegment(), 0) << "no callbacks, Auto off";
    // Without callbacks a click changes nothing, and the segment shows the stored Auto flag.
    Settings::setAutoSourceEnabled(true);
    mode->segment(0)->click();
    EXPECT_EQ(mode->selectedSegment(), 2);

    std::vector<int> asked;
    w.setMode = [&](int m) { asked.push_back(m); };
    w.currentModeIndex = [] { return 1; };
    mode->segment(2)->click();
    EXPECT_EQ(asked, std::vector<int>{2});
    EXPECT_EQ(mode->selectedSegment(), 1) << "what the owner reports, not what was clicked";
}

TEST_F(SettingsWindowTest, TheGracePeriodSnapsAndIsOnlyOfferedInAuto) {
    struct Case {
        long long stored, shown;
        bool autoOn;
    };
    const Case cases[] = {{600, 300, true}, {1200, 900, false}, {2700, 1800, true}, {7200, 3600, true}, {20000, 10800, false}};
    for (const Case& c : cases) {
        Settings::setAutoGraceSecs(c.stored);
        Settings::setAutoSourceEnabled(c.autoOn);
        show();
        EXPECT_EQ(windowkit::selectedTag(*control<QComboBox>("autoGracePopup")), c.shown) << c.stored;
        EXPECT_EQ(Settings::autoGraceSecs(), c.shown) << c.stored;
        EXPECT_EQ(control<QComboBox>("autoGracePopup")->isEnabled(), c.autoOn) << c.stored;
    }
}

// ---------------------------------------------------------------- the Helper row

// "Ready" only while the daemon answered this process's last command; a registration enabled
// with nothing heard is being checked (and the owner is asked to send something), and a command
// refused or unanswered since turns the row and the banner orange with what to do.
TEST_F(SettingsWindowTest, TheHelperRowAndBannerFollowTheRegistrationAndTheDaemonsAnswers) {
    using Answering = TovrelHelper::Answering;
    wintest::StandInHelper helper({{}, {}, {helpertest::Answer::refuse}});
    struct Case {
        bool registered, approved, sleepOff, readable;
        // "" sends nothing; "ok" (to a "disable"), "enable" (its "ok"), "refuses", "absent" send one
        // command first
        const char* daemon;
        const char* status;
        const char* colour;
        const char* button;
        const char* banner;
        const char* bannerColour;
        int confirms;  // how often the owner was asked to send something
    };
    const char* ready = "● All 5 layers ready — lid-closed battery covered.";
    const char* setUp = "● 4 of 5 layers — set up the Helper below for the lid-closed battery case.";
    const char* failing = "● 4 of 5 layers — lid-closed not covered on battery: see the Helper below.";
    const Case cases[] = {
        {false, false, false, true, "", "Not set up.", "secondaryLabel", "Set up", setUp, "systemOrange", 0},
        {true, false, false, true, "", "Approve in Login Items.", "systemOrange", "Open System Settings", setUp,
         "systemOrange", 0},
        // Approved, nothing heard yet: not known, so not "Ready".
        {true, true, false, true, "", "Checking the Helper…", "secondaryLabel", "Uninstall Helper",
         "● Checking the Helper below for the lid-closed battery case…", "secondaryLabel", 1},
        {true, true, false, true, "ok", "Ready for lid-closed battery mode.", "systemGreen", "Uninstall Helper",
         ready, "systemGreen", 0},
        // Holding only once the "enable" was answered and the flag agrees.
        {true, true, true, true, "enable", "Ready — holding sleep off right now.", "systemGreen", "Uninstall Helper",
         ready, "systemGreen", 0},
        // The flag cannot be read: still ready, not an error.
        {true, true, true, false, "", "Ready for lid-closed battery mode.", "systemGreen", "Uninstall Helper", ready,
         "systemGreen", 0},
        // A failure may be over by the time the row shows it: the owner is asked again, and the button
        // tries again now.
        {true, true, false, true, "refuses", "", "systemOrange", "Try Again", failing, "systemOrange", 1},
        {true, true, false, true, "absent",
         "Helper not running — lid-closed not covered on battery. Click Try Again; if it stays so, restart the Mac.",
         "systemOrange", "Try Again", failing, "systemOrange", 1},
    };
    int confirms = 0;
    w.confirmHelper = [&] { ++confirms; };
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        confirms = 0;
        setHelperState(c.registered, c.approved, c.sleepOff);
        if (!c.readable) {
            ASSERT_EQ(uitest::simmac({"ioreg", "fail"}), 0);
            ASSERT_EQ(TovrelHelper::shared().sleepDisabledLiveState(true), std::nullopt);
        }
        const std::string daemon = c.daemon;
        if (daemon == "absent") helper.absent();
        if (!daemon.empty()) {
            const Answering expected = daemon == "ok" || daemon == "enable" ? Answering::answered
                                       : daemon == "absent"                  ? Answering::absent
                                                                             : Answering::refused;
            ASSERT_EQ(helper.answer(daemon == "enable" ? "enable" : "disable"), expected);
        }
        w.windowDidBecomeKey();
        if (daemon != "refuses") {
            EXPECT_EQ(text("helperStatus"), c.status);
        }
        EXPECT_EQ(colour("helperStatus"), c.colour);
        EXPECT_EQ(control<QPushButton>("helperButton")->text().toStdString(), c.button);
        EXPECT_TRUE(control<QPushButton>("helperButton")->isEnabled());
        EXPECT_EQ(text("layersBanner"), c.banner);
        EXPECT_EQ(colour("layersBanner"), c.bannerColour);
        EXPECT_EQ(confirms, c.confirms);
        ASSERT_EQ(uitest::simmac({"ioreg", "ok"}), 0);
    }
}

class HelperActionTest : public SettingsWindowTest {
protected:
    void press() { control<QPushButton>("helperButton")->click(); }
    long long pageOpened() {
        return sim::readInt(sim::Machine::read(), sim::HelperState::section, "loginItemsPageOpened", 0);
    }
    bool registered() { return sim::HelperState::flag(sim::Machine::read(), "registered"); }
    std::vector<std::string> alertTitles() {
        std::vector<std::string> titles;
        for (const auto& a : alerts.shown()) titles.push_back(a.messageText);
        return titles;
    }
};

TEST_F(HelperActionTest, CancellingTheUninstallChangesNothing) {
    wintest::StandInHelper helper;
    setHelperState(true, true, false);
    ASSERT_EQ(helper.answer(), TovrelHelper::Answering::answered);
    show();
    alerts.answer("Cancel");
    setHelperState(true, true, true);  // a re-sync would now say so
    press();
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, "Uninstall the Helper?");
    EXPECT_EQ(alerts.shown()[0].buttons, (std::vector<std::string>{"Uninstall", "Cancel"}));
    EXPECT_EQ(alerts.shown()[0].style, ui::AlertStyle::warning);
    EXPECT_TRUE(registered());
    EXPECT_EQ(text("helperStatus"), "Ready for lid-closed battery mode.") << "no sync after a cancel";
}

TEST_F(HelperActionTest, AnUninstallThatCannotConfirmSleepIsBackOnUnregistersNothing) {
    // The daemon is not running and a re-registration is refused: either system sleep is still
    // off, or the flag cannot be read at all.
    struct Case {
        bool flagReadable;
        const char* alertText;
    };
    const Case cases[] = {
        {true, "Duck could not turn macOS sleep back on. Try again while the Helper is running."},
        {false, "Duck could not confirm macOS sleep was restored. Try again while the Helper is running."},
    };
    wintest::StandInHelper helper;
    setHelperState(true, true, true);
    // Holding sleep off: its "enable" answered.
    ASSERT_EQ(helper.answer("enable"), TovrelHelper::Answering::answered);
    helper.absent();
    setHelperFault("registerError", "refused");
    show();
    for (const Case& c : cases) {
        ASSERT_EQ(uitest::simmac({"ioreg", c.flagReadable ? "ok" : "fail"}), 0);
        alerts.answer("Uninstall");
        const size_t before = alerts.shown().size();
        press();
        ASSERT_EQ(alerts.shown().size(), before + 2) << c.alertText;
        EXPECT_EQ(alerts.shown()[before].messageText, "Uninstall the Helper?");
        EXPECT_EQ(alerts.shown()[before + 1].messageText, "Couldn't uninstall the Helper");
        EXPECT_EQ(alerts.shown()[before + 1].informativeText, c.alertText);
        EXPECT_TRUE(registered()) << "never unregistered while sleep may stay off";
        EXPECT_EQ(text("helperStatus"), "Ready — holding sleep off right now.") << "the row is left as it was";
    }
}

TEST_F(HelperActionTest, ARefusedUnregisterShowsTheServiceManagersTextAndResyncs) {
    wintest::StandInHelper helper;
    setHelperState(true, true, false);
    ASSERT_EQ(helper.answer(), TovrelHelper::Answering::answered);
    setHelperFault("registerError", "refused");
    setHelperFault("unregisterError", "The operation couldn't be completed.");
    show();
    alerts.answer("Uninstall");
    press();
    EXPECT_EQ(alertTitles(), (std::vector<std::string>{"Uninstall the Helper?", "Couldn't uninstall the Helper"}));
    EXPECT_EQ(alerts.shown()[1].informativeText, "The operation couldn't be completed.");
    EXPECT_EQ(alerts.shown()[1].buttons, std::vector<std::string>{"OK"});
    EXPECT_TRUE(registered());
    EXPECT_EQ(text("helperStatus"), "Ready for lid-closed battery mode.");
}

TEST_F(HelperActionTest, SettingUpOpensLoginItemsWhenApprovalIsDueAndShowsARealRefusal) {
    // Registering a daemon the user has not approved yet keeps the registration and fails with
    // the service manager's "Operation not permitted": the normal first setup, which shows no alert
    // but the Login Items page and the orange row. An outright refusal keeps nothing and says so.
    struct Case {
        const char* refusal;  // the registerError fault, or none
        bool registeredAfter;
        long long pagesOpened;
        const char* alertText;  // none: no alert
        const char* row;
        const char* rowColour;
    };
    const Case cases[] = {
        {"", true, 1, nullptr, "Approve in Login Items.", "systemOrange"},
        {"The helper is damaged.", false, 0, "The helper is damaged.", "Not set up.", "secondaryLabel"},
    };
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.refusal ? c.refusal : "awaiting approval");
        setHelperState(false, false, false);
        setHelperFault("registerError", c.refusal);
        sim::Machine::update([](sim::Json& s) { s[sim::HelperState::section]["loginItemsPageOpened"] = 0; });
        w.windowDidBecomeKey();
        EXPECT_EQ(text("helperStatus"), "Not set up.");
        const size_t before = alerts.shown().size();
        press();
        if (c.alertText) {
            ASSERT_EQ(alerts.shown().size(), before + 1);
            EXPECT_EQ(alerts.shown().back().messageText, "Couldn't set up the Helper");
            EXPECT_EQ(alerts.shown().back().informativeText, c.alertText);
        } else {
            EXPECT_EQ(alerts.shown().size(), before) << "no alert on the way to approval";
        }
        EXPECT_EQ(registered(), c.registeredAfter);
        EXPECT_EQ(pageOpened(), c.pagesOpened);
        EXPECT_EQ(text("helperStatus"), c.row);
        EXPECT_EQ(colour("helperStatus"), c.rowColour);
    }
}

// A click does what its label said at the moment of the click: when the registration changed
// elsewhere since the last refresh, the click only shows what is true now. Approved meanwhile,
// "Open System Settings" brings up no "Uninstall the Helper?" (whose default would uninstall it);
// removed meanwhile, "Uninstall Helper" registers nothing.
TEST_F(HelperActionTest, AClickOnAButtonWhoseStateChangedUnderItOnlyRefreshes) {
    wintest::StandInHelper helper;
    setHelperState(true, false, false);
    show();
    auto* button = control<QPushButton>("helperButton");
    ASSERT_EQ(button->text(), "Open System Settings");
    setHelperState(true, true, false);
    ASSERT_EQ(helper.answer(), TovrelHelper::Answering::answered);
    press();
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_EQ(pageOpened(), 0);
    EXPECT_EQ(button->text(), "Uninstall Helper");
    EXPECT_EQ(text("helperStatus"), "Ready for lid-closed battery mode.");

    setHelperState(false, false, false);
    press();
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_FALSE(registered());
    EXPECT_EQ(button->text(), "Set up");
    EXPECT_EQ(text("helperStatus"), "Not set up.");
}

TEST_F(HelperActionTest, AwaitingApprovalTheButtonOpensLoginItems) {
    setHelperState(true, false, false);
    show();
    EXPECT_EQ(control<QPushButton>("helperButton")->text(), "Open System Settings");
    press();
    press();
    EXPECT_EQ(pageOpened(), 2);
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_EQ(text("helperStatus"), "Approve in Login Items.");
}

// ---------------------------------------------------------------- the Look tab

TEST_F(SettingsWindowTest, ThePickerFallsBackToClassicForAnUnknownSkinAtBuildOnly) {
    w.onChange = [&] { ++changes; };
    Settings::setSkinId("retired-skin");
    show();
    auto* picker = control<QComboBox>("skinPopUp");
    std::vector<std::string> items;
    for (int i = 0; i < picker->count(); ++i) {
        items.push_back(picker->itemText(i).toStdString());
        EXPECT_FALSE(picker->itemIcon(i).isNull()) << i;
    }
    EXPECT_EQ(items, (std::vector<std::string>{"Classic", "Rubber", "Charcoal", "Mono"}));
    EXPECT_EQ(picker->currentText(), "Classic");
    EXPECT_EQ(Settings::skinId(), "classic");
    EXPECT_EQ(changes, 1) << "the duck is redrawn in Classic";

    choose("skinPopUp", 3);
    EXPECT_EQ(Settings::skinId(), "mono");
    EXPECT_EQ(changes, 2);
    // Later syncs keep the selection when no item matches, and store nothing.
    Settings::setSkinId("another-retired-skin");
    show();
    EXPECT_EQ(picker->currentText(), "Mono");
    EXPECT_EQ(Settings::skinId(), "another-retired-skin");
    Settings::setSkinId("rubber");
    show();
    EXPECT_EQ(picker->currentText(), "Rubber");
    EXPECT_EQ(changes, 2);
}

TEST_F(SettingsWindowTest, SwatchesFillWithTheBodyAndOutlineWithTheOutlineMonoHalfDarkHalfWhite) {
    auto rgb = [](const SkinColor& c) {
        return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue)).rgb() & 0xFFFFFF;
    };
    for (const DuckSkin& skin : DuckPack::starter().skins) {
        const QImage image = SettingsWindow::skinSwatch(skin, 16, 1).toImage();
        ASSERT_EQ(image.size(), QSize(16, 16)) << skin.id;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)) < 255, true) << skin.id << ": rounded corners";
        if (skin.id == "mono") {
            EXPECT_EQ(image.pixel(4, 8) & 0xFFFFFF, QColor::fromRgbF(0.15f, 0.15f, 0.15f).rgb() & 0xFFFFFF);
            EXPECT_EQ(image.pixel(12, 8) & 0xFFFFFF, 0xFFFFFFu);
            EXPECT_GT(qAlpha(image.pixel(0, 8)), 0);
            continue;
        }
        EXPECT_EQ(image.pixel(8, 8) & 0xFFFFFF, rgb(skin.body)) << skin.id;
        EXPECT_EQ(image.pixel(0, 8) & 0xFFFFFF, rgb(skin.outline)) << skin.id;
        EXPECT_EQ(image.pixel(8, 15) & 0xFFFFFF, rgb(skin.outline)) << skin.id;
    }
    EXPECT_EQ(SettingsWindow::skinSwatch(DuckSkin::classic(), 16).toImage().size(), QSize(32, 32)) << "2x by default";
}

// ---------------------------------------------------------------- the keyboard

// On every tab Tab goes through the controls as they stand on screen, from the toolbar down, and
// comes back to where it began.
TEST_F(SettingsWindowTest, OnEveryTabTabFollowsTheScreen) {
    const ApplicationStyle style;
    show();
    QWidget* window = w.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    for (const char* tab : {SettingsWindow::tovrelGeneral, SettingsWindow::tovrelAdvanced, SettingsWindow::tovrelWalk,
                            SettingsWindow::tovrelLook, SettingsWindow::tovrelAbout}) {
        SCOPED_TRACE(tab);
        w.tabSelected(tab);
        ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
        control<QWidget>(SettingsWindow::toolbarIdentifier)->setFocus(Qt::OtherFocusReason);
        const auto expected = screenOrder(*window);
        EXPECT_GT(expected.size(), 1u) << "the toolbar and the tab's controls";
        EXPECT_EQ(focusWalk(*window, Qt::Key_Tab), expected);
    }
}

// The ring shows only while the keyboard steers: a box ticked with the mouse and then a click on
// the General tab hands the focus on to the mode control or the toolbar without one, and after Tab has
// put it on a control a click takes it away.
TEST_F(SettingsWindowTest, AClickOnATabLeavesNoRing) {
    const ApplicationStyle style;
    Settings::setAutoSourceEnabled(false);
    show();
    QWidget* window = w.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    auto clickOn = [](QWidget* target) {
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(target->width() / 2, target->height() / 2));
    };
    clickOn(control<QWidget>(SettingsWindow::tovrelAdvanced));
    ASSERT_TRUE(waitUntil([&] { return !w.isResizing() && w.shownTab() == SettingsWindow::tovrelAdvanced; }));
    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    ASSERT_NE(uitest::ringedControl(*window), nullptr) << "Tab shows the ring";

    auto* box = window->findChild<QCheckBox*>("sourceToggle.Ollama");
    ASSERT_NE(box, nullptr);
    box->setFocus(Qt::TabFocusReason);  // the focus in the Auto tab, where a tab switch hides it
    clickOn(box);
    ASSERT_TRUE(waitUntil([&] { return Settings::isSourceEnabled("Ollama"); }));
    EXPECT_EQ(uitest::ringedControl(*window), nullptr) << "a click ends the ring";

    clickOn(control<QWidget>(SettingsWindow::tovrelGeneral));
    ASSERT_TRUE(waitUntil([&] { return !w.isResizing() && w.shownTab() == SettingsWindow::tovrelGeneral; }));
    turn();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(focused == control<QWidget>("modeControl") || focused->objectName() == SettingsWindow::toolbarIdentifier)
        << focusName(*focused);
    EXPECT_EQ(uitest::ringedControl(*window), nullptr) << "no ring on " << focusName(*focused);
    clickOn(control<QWidget>("modeControl"));
    EXPECT_EQ(uitest::ringedControl(*window), nullptr);
    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    QWidget* ringed = uitest::ringedControl(*window);
    ASSERT_NE(ringed, nullptr) << "the keyboard brings it back";
    EXPECT_TRUE(ringed == QApplication::focusWidget() || QApplication::focusWidget()->isAncestorOf(ringed))
        << focusName(*ringed) << " ringed, " << focusName(*QApplication::focusWidget()) << " focused";
}

// The mode control is one stop of Tab. Its ring starts on the selected segment, Left and Right move
// it (stopping at the ends) without choosing, Space chooses the segment under it, and the control
// then shows what the owner reports; Tab goes on past the control, and Backtab comes back to it with
// the ring on the selected segment again.
TEST_F(SettingsWindowTest, TheModeControlFromTheKeyboard) {
    const ApplicationStyle style;
    int mode = 2;
    bool refuse = false;
    std::vector<int> asked;
    w.setMode = [&](int m) {
        asked.push_back(m);
        if (!refuse) mode = m;
    };
    w.currentModeIndex = [&] { return mode; };
    show();
    QWidget* window = w.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    auto* modes = control<SegmentedControl>("modeControl");
    control<QWidget>(SettingsWindow::toolbarIdentifier)->setFocus(Qt::OtherFocusReason);
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(window->windowHandle(), key, modifiers);
    };
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), modes);
    using V = std::vector<int>;
    struct Step {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int ring;
        int selected;
        V asked;
    } steps[] = {
        {"Tab lands on the selected segment", Qt::Key_unknown, {}, 2, 2, V{}},
        {"Right at the end", Qt::Key_Right, {}, 2, 2, V{}},
        {"Left", Qt::Key_Left, {}, 1, 2, V{}},
        {"Up", Qt::Key_Up, {}, 1, 2, V{}},
        {"Control-Left", Qt::Key_Left, Qt::ControlModifier, 1, 2, V{}},
        {"Left again", Qt::Key_Left, {}, 0, 2, V{}},
        {"Left at the start", Qt::Key_Left, {}, 0, 2, V{}},
        {"Right", Qt::Key_Right, {}, 1, 2, V{}},
        {"Space chooses On", Qt::Key_Space, {}, 1, 1, V{1}},
        {"Right", Qt::Key_Right, {}, 2, 1, V{1}},
        {"Space chooses Auto", Qt::Key_Space, {}, 2, 2, V{1, 2}},
        {"Left", Qt::Key_Left, {}, 1, 2, V{1, 2}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.key != Qt::Key_unknown) press(step.key, step.modifiers);
        EXPECT_EQ(QApplication::focusWidget(), modes);
        EXPECT_EQ(uitest::ringedControl(*window), modes->segment(step.ring));
        EXPECT_EQ(modes->selectedSegment(), step.selected);
        EXPECT_EQ(asked, step.asked);
    }
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), control<QWidget>("screenLockCheck")) << "one stop";
    press(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), modes);
    EXPECT_EQ(uitest::ringedControl(*window), modes->segment(2)) << "back on the selected segment";
    refuse = true;
    press(Qt::Key_Left);
    press(Qt::Key_Space);
    EXPECT_EQ(asked, (V{1, 2, 1}));
    EXPECT_EQ(modes->selectedSegment(), 2) << "what the owner reports, not what was chosen";
}

// The toolbar is one stop too: its ring starts on the tab shown, not where the arrows left it, and
// Space shows the tab under the ring.
TEST_F(SettingsWindowTest, TheToolbarsTabsFromTheKeyboard) {
    const ApplicationStyle style;
    show();
    QWidget* window = w.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    QWidget* toolbar = control<QWidget>(SettingsWindow::toolbarIdentifier);
    auto press = [&](Qt::Key key) { QTest::keyClick(window->windowHandle(), key); };
    auto item = [&](const char* id) { return control<QWidget>(id); };
    w.tabSelected(SettingsWindow::tovrelLook);
    ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
    control<QWidget>("skinPopUp")->setFocus(Qt::OtherFocusReason);
    press(Qt::Key_Backtab);
    ASSERT_EQ(QApplication::focusWidget(), toolbar);
    EXPECT_EQ(uitest::ringedControl(*window), item(SettingsWindow::tovrelLook));
    press(Qt::Key_Left);
    press(Qt::Key_Left);
    EXPECT_EQ(uitest::ringedControl(*window), item(SettingsWindow::tovrelAdvanced));
    EXPECT_EQ(w.shownTab(), SettingsWindow::tovrelLook) << "the arrows choose nothing";
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), control<QWidget>("skinPopUp"));
    press(Qt::Key_Backtab);
    EXPECT_EQ(uitest::ringedControl(*window), item(SettingsWindow::tovrelLook)) << "on the tab shown again";
    press(Qt::Key_Right);
    press(Qt::Key_Right);
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
    EXPECT_EQ(w.shownTab(), SettingsWindow::tovrelAbout);
    EXPECT_EQ(QApplication::focusWidget(), toolbar);
    EXPECT_EQ(uitest::ringedControl(*window), item(SettingsWindow::tovrelAbout));
}

// Keys act only where the ring shows. A fresh window gives none of its controls the keys: Space and
// the arrows, which on the toolbar would switch the tab and on the mode control choose a mode,
// change nothing there; the first Tab goes to the first stop of the screen, the toolbar, with its
// ring; after a click they reach nothing again until Tab brings the ring back.
TEST_F(SettingsWindowTest, KeysActOnlyWhereTheRingShows) {
    const ApplicationStyle style;
    int mode = 0;
    std::vector<int> asked;
    w.setMode = [&](int m) { asked.push_back(mode = m); };
    w.currentModeIndex = [&] { return mode; };
    show();
    QWidget* window = w.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    auto press = [&](Qt::Key key) { QTest::keyClick(window->windowHandle(), key); };
    auto pressUnseen = [&](const char* when) {
        SCOPED_TRACE(when);
        for (Qt::Key key : {Qt::Key_Right, Qt::Key_Space, Qt::Key_Down, Qt::Key_Right, Qt::Key_Space, Qt::Key_Left})
            press(key);
        ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
        EXPECT_EQ(w.shownTab(), SettingsWindow::tovrelGeneral);
        EXPECT_EQ(asked, std::vector<int>{});
        EXPECT_EQ(control<SegmentedControl>("modeControl")->selectedSegment(), 0);
        EXPECT_EQ(uitest::ringedControl(*window), nullptr);
    };
    pressUnseen("fresh");
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), control<QWidget>(SettingsWindow::toolbarIdentifier)) << "the first stop";
    EXPECT_EQ(uitest::ringedControl(*window), control<QWidget>(SettingsWindow::tovrelGeneral));

    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(4, window->height() - 4));
    pressUnseen("after a click");
    press(Qt::Key_Tab);
    EXPECT_NE(uitest::ringedControl(*window), nullptr) << "Tab brings the ring back";
    press(Qt::Key_Space);
    EXPECT_EQ(asked, std::vector<int>{0}) << "Space acts where the ring is, on the mode control";
}

// A check box and a push button ignore the arrows: the focus stays where the ring shows it (the
// Auto list's rows: AutoTabTest).
TEST_F(SettingsWindowTest, ArrowsMoveNoFocusFromACheckBoxOrAButton) {
    const ApplicationStyle style;
    show();
    QWidget* window = w.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    const std::pair<const char*, const char*> stops[] = {
        {SettingsWindow::tovrelGeneral, "screenLockCheck"},
        {SettingsWindow::tovrelGeneral, "loginCheck"},
        {SettingsWindow::tovrelAdvanced, "refreshSourceList"},
        {SettingsWindow::tovrelAbout, "feedDuck"},
    };
    for (const auto& [tab, name] : stops) {
        SCOPED_TRACE(name);
        w.tabSelected(tab);
        ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
        // The list made anew on showing its tab: its old rows are gone at the next turn.
        ASSERT_TRUE(waitUntil([&] { return control<QWidget>(name) && control<QWidget>(name)->isVisible(); }));
        auto* button = control<QAbstractButton>(name);
        for (int i = 0; i < 60 && QApplication::focusWidget() != button; ++i)
            QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), button) << "reached by Tab";
        const bool checked = button->isChecked();
        for (Qt::Key key : {Qt::Key_Right, Qt::Key_Down, Qt::Key_Left, Qt::Key_Up}) {
            QTest::keyClick(window->windowHandle(), key);
            EXPECT_EQ(QApplication::focusWidget(), button) << "key " << int(key);
        }
        EXPECT_TRUE(waitUntil([&] { return uitest::ringedControl(*window) == button; }));
        EXPECT_EQ(button->isChecked(), checked);
    }
}

// A note of the Auto tab's last action is gone once the window was closed and shown again.
TEST_F(SettingsWindowTest, ClosingTheWindowClearsTheAutoTabsNote) {
    show();
    auto* note = control<Label>("sourceActionNote");
    note->setText("Connected OpenCode. Close any open session for that source, reopen it.");
    w.tabSelected(SettingsWindow::tovrelAdvanced);
    w.window()->close();
    show();
    EXPECT_EQ(w.shownTab(), SettingsWindow::tovrelAdvanced);
    EXPECT_EQ(note->text().toStdString(), "");
}

}  // namespace
