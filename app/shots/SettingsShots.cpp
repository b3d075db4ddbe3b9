// tovrel-shots: the Settings window on the shots' simulated Mac.
//   settings-<tab>-<appearance>.png        general, auto, walk, look, about
//   settings-general-approve-<appearance>.png "Set up" pressed on a first setup: awaiting approval
//   settings-general-<state>-<appearance>.png  each state of the Helper (shots::helperShots: checking,
//                                           not-installed, refuses, not-running, not-answering,
//                                           stuck-disabled, not-holding, holding, ready)
//   settings-general-still-disabled[-approve]-<appearance>.png  sleep left disabled after an Off, the
//                                           Helper set up, or its approval withdrawn
//   settings-walk-noaccel-<appearance>.png  a Mac without the accelerometer
//   settings-look-skins-<appearance>.png    the Look tab with its skin pop-up's menu open (the swatches)
//   settings-focus-<kind>-<appearance>.png  the keyboard's focus on the toolbar, the mode control (on
//                                           its selected segment, and moved beside it), a check box, a pop-up
//                                           button and a push button
//   settings-<tab>-<other>-to-<appearance>.png  every tab of a window opened in the other
//                                           appearance, which then switched

#include "app/shots/Inspect.h"
#include "app/shots/Shots.h"

#include "engine/Settings.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/QtPopUpButton.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "sim/MotionState.h"
#include "windows/Controls.h"
#include "windows/SettingsWindow.h"

#include <QApplication>
#include <QKeyEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPainter>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace shots {

// Runs Qt's events until `done` holds, for at most a few seconds of real time (a resize animates).
void settle(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000) {
        QApplication::processEvents();
        QThread::msleep(5);
    }
    QApplication::processEvents();
}

void focusByKeyboard(QWidget& control) {
    // A Tab, so that the keyboard steers the window, then the focus on the control.
    QWidget* at = control.window()->focusWidget();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(at ? at : control.window(), &tab);
    control.setFocus(Qt::TabFocusReason);
    settle([&] { return control.hasFocus(); });
}

constexpr int titleHeight = 28;

// A window's content under a title bar like the window system's.
QImage titled(QWidget& window, ui::Appearance a) {
    const QImage content = window.grab().toImage();
    const double dpr = content.devicePixelRatio();
    const int w = static_cast<int>(content.width() / dpr), h = static_cast<int>(content.height() / dpr) + titleHeight;
    QImage shot(static_cast<int>(w * dpr), static_cast<int>(h * dpr), QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(dpr);
    QPainter p(&shot);
    const bool dark = a == ui::Appearance::darkAqua;
    p.fillRect(QRectF(0, 0, w, titleHeight), dark ? QColor(56, 56, 58) : QColor(232, 232, 232));
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 3; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(i == 0 ? QColor(255, 95, 87) : (dark ? QColor(90, 90, 92) : QColor(205, 205, 205)));
        p.drawEllipse(QPointF(14 + i * 20, titleHeight / 2.0), 6, 6);
    }
    QFont f;
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(dark ? QColor(220, 220, 220) : QColor(60, 60, 60));
    p.drawText(QRectF(0, 0, w, titleHeight), Qt::AlignCenter, window.windowTitle());
    p.drawImage(QPointF(0, titleHeight), content);
    p.end();
    return shot;
}

namespace {

// The window with a pop-up button's menu open over it, where the menu stands on screen; the
// picture grows to hold a menu that reaches past the window's edges. The menu is inspected too.
QImage withOpenMenu(QWidget& window, QComboBox& popup, ui::Appearance a, const std::string& file) {
    const QImage framed = titled(window, a);
    QImage menuImage;
    QPoint at;
    QTimer::singleShot(0, [&] {
        ui::MenuSession* session = ui::MenuSession::current();
        if (!session || session->windows().empty()) return;
        ui::MenuWindow& menu = *session->windows().front();
        menuImage = menu.render();
        at = menu.geometry().topLeft() - window.geometry().topLeft() + QPoint(0, titleHeight);
        for (const auto& finding : inspectMenu(menu)) findings().push_back(file + ": " + finding);
        session->finish(nullptr);
    });
    ui::qt::PopUpMenus::open(popup);
    if (menuImage.isNull()) return {};

    const double dpr = framed.devicePixelRatio();
    const QRect frameRect(0, 0, static_cast<int>(framed.width() / dpr), static_cast<int>(framed.height() / dpr));
    const QRect menuRect(at, menuImage.size() / menuImage.devicePixelRatio());
    const QRect all = frameRect.united(menuRect.adjusted(-12, -12, 12, 12));
    QImage shot(static_cast<int>(all.width() * dpr), static_cast<int>(all.height() * dpr),
                QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(dpr);
    shot.fill(a == ui::Appearance::darkAqua ? QColor(24, 24, 26) : QColor(200, 200, 204));  // the desktop behind
    QPainter p(&shot);
    p.drawImage(frameRect.topLeft() - all.topLeft(), framed);
    p.drawImage(at - all.topLeft(), menuImage);
    p.end();
    return shot;
}

void setHelper(bool registered) {
    // Only the registration is recorded: no daemon is started for a screenshot.
    sim::Machine::update([&](sim::Json& state) {
        sim::HelperState::setFlag(state, "registered", registered);
        sim::HelperState::setFlag(state, "approved", registered);
    });
}

}  // namespace

void writeSettingsShots(ui::Appearance appearance, const std::string& suffix, const Save& save) {
    sim::MotionState::setPresent(true);
    setHelper(false);
    const bool wasAuto = Settings::autoSourceEnabled();
    Settings::setAutoSourceEnabled(true);
    {
        SettingsWindow settings;
        settings.currentModeIndex = [] { return 2; };
        auto shoot = [&](const char* tab, const std::string& name) {
            settings.tabSelected(tab);
            settings.show();
            settle([&] { return !settings.isResizing(); });
            const std::string file = "settings-" + name + "-" + suffix + ".png";
            save(titled(*settings.window(), appearance), file);
            check(*settings.window(), file);
        };
        settings.show();
        shoot(SettingsWindow::tovrelGeneral, "general");
        shoot(SettingsWindow::tovrelAdvanced, "auto");
        shoot(SettingsWindow::tovrelWalk, "walk");
        shoot(SettingsWindow::tovrelLook, "look");
        if (auto* skins = settings.window()->findChild<QComboBox*>("skinPopUp")) {
            const std::string file = "settings-look-skins-" + suffix + ".png";
            save(withOpenMenu(*settings.window(), *skins, appearance, file), file);
        }
        shoot(SettingsWindow::tovrelAbout, "about");
        // The keyboard's focus on a control of each kind, as Tab leaves it.
        settings.tabSelected(SettingsWindow::tovrelGeneral);
        settle([&] { return !settings.isResizing(); });
        settings.window()->activateWindow();
        settle([&] { return settings.window()->isActiveWindow(); });
        struct Focus {
            const char* control;
            const char* kind;
            std::optional<Qt::Key> then;  // a key pressed once the focus is there
        };
        for (const Focus& f : {Focus{SettingsWindow::toolbarIdentifier, "toolbar", std::nullopt},
                               Focus{"modeControl", "segment", std::nullopt},
                               Focus{"modeControl", "segment-beside-selected", Qt::Key_Left},
                               Focus{"screenLockCheck", "checkbox", std::nullopt},
                               Focus{"dontDiePopup", "popup", std::nullopt}, Focus{"helperButton", "button", std::nullopt}}) {
            const char* kind = f.kind;
            QWidget* focused = settings.window()->findChild<QWidget*>(f.control);
            if (!focused) continue;
            if (focused->hasFocus()) focused->clearFocus();  // arrives anew, on the selected segment
            focusByKeyboard(*focused);
            if (f.then) {
                // Towards the middle, so the ring stands beside the selected segment.
                Qt::Key key = *f.then;
                if (auto* modes = dynamic_cast<windowkit::SegmentedControl*>(focused); modes && modes->selectedSegment() <= 0)
                    key = Qt::Key_Right;
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                QApplication::sendEvent(focused, &press);
                QApplication::processEvents();
            }
            const std::string file = std::string("settings-focus-") + kind + "-" + suffix + ".png";
            save(titled(*settings.window(), appearance), file);
            check(*settings.window(), file);
        }
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
        // As the user meets it first: the registration stands and waits for the user's approval.
        settings.tabSelected(SettingsWindow::tovrelGeneral);
        settle([&] { return !settings.isResizing(); });
        if (auto* setUp = settings.window()->findChild<QPushButton*>("helperButton")) setUp->click();
        shoot(SettingsWindow::tovrelGeneral, "general-approve");
        for (const HelperShot& shot : helperShots()) {
            showHelper(shot);
            shoot(SettingsWindow::tovrelGeneral, std::string("general-") + shot.name);
        }
        // An Off the Helper has not carried out, while it is set up and while its approval is withdrawn.
        settings.helperContext = [] {
            HelperPresenter::Context context;
            context.wanted = HelperHold::Wanted::released;
            context.stillDisabled = true;
            return context;
        };
        shoot(SettingsWindow::tovrelGeneral, "general-still-disabled");
        sim::Machine::update([](sim::Json& state) { sim::HelperState::setFlag(state, "approved", false); });
        shoot(SettingsWindow::tovrelGeneral, "general-still-disabled-approve");
        settings.helperContext = nullptr;
        HelperPresenter::assumeInstalled(std::nullopt);
        sim::Machine::update([](sim::Json& state) { sim::HelperState::setSleepDisabled(state, false); });
        setHelper(true);
        sim::MotionState::setPresent(false);
        shoot(SettingsWindow::tovrelWalk, "walk-noaccel");
        settings.window()->close();
    }
    setHelper(false);
    sim::MotionState::setPresent(true);

    // Every tab of a window opened in the other appearance, which then switches to this one.
    {
        const ui::Appearance other = appearance == ui::Appearance::aqua ? ui::Appearance::darkAqua : ui::Appearance::aqua;
        const std::string from = other == ui::Appearance::darkAqua ? "dark" : "light";
        setShotAppearance(other);
        SettingsWindow settings;
        settings.currentModeIndex = [] { return 2; };
        settings.show();
        settle([&] { return !settings.isResizing(); });
        setShotAppearance(appearance);
        for (const auto& [tab, name] : {std::pair{SettingsWindow::tovrelGeneral, "general"},
                                        {SettingsWindow::tovrelAdvanced, "auto"},
                                        {SettingsWindow::tovrelWalk, "walk"},
                                        {SettingsWindow::tovrelLook, "look"},
                                        {SettingsWindow::tovrelAbout, "about"}}) {
            settings.tabSelected(tab);
            settle([&] { return !settings.isResizing(); });
            const std::string file = "settings-" + std::string(name) + "-" + from + "-to-" + suffix + ".png";
            save(titled(*settings.window(), appearance), file);
            check(*settings.window(), file);
        }
        settings.window()->close();
    }
    sim::MotionState::setPresent(true);
    Settings::setAutoSourceEnabled(wasAuto);
}

}  // namespace shots
