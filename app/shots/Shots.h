#pragma once
// What the screens of tovrel-shots share: the right end of the menu bar, the bar with a menu drawn
// open under a status item, and one writer per area of the application. Main thread, offscreen.

#include "platform/SystemAppearance.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/StatusBar.h"

#include <QImage>

class QWidget;

#include <functional>
#include <memory>
#include <string>

namespace shots {

// Writes one PNG under its file name (and reports a failure itself).
using Save = std::function<void(const QImage& image, const std::string& name)>;

QImage barEnd(ui::MenuBarWindow& bar);
QImage withMenu(ui::MenuBarWindow& bar, const ui::StatusItem& item, const std::shared_ptr<ui::Menu>& menu,
                ui::Appearance appearance);

// Runs Qt's events until `done` holds, for at most a few seconds of real time.
void settle(const std::function<bool()>& done);
// A window's content under a title bar like the window system's.
QImage titled(QWidget& window, ui::Appearance appearance);

// The menu-bar controller's own screens: the bar and the open status menu while Off, while On
// with a timed countdown, and in Auto with a source working. `suffix` names the appearance.
void writeControllerShots(ui::MenuBarWindow& bar, ui::Appearance appearance, const std::string& suffix,
                          const Save& save);

// Every tab of the Settings window, as a user opens them one after the other, under a title bar
// like the window system's; also the General tab with the Helper set up and the Walk tab on a Mac
// without the accelerometer.
void writeSettingsShots(ui::Appearance appearance, const std::string& suffix, const Save& save);

// The Welcome window at the first launch, with a refused Helper set-up, awaiting the Helper's
// approval, and with the duck up and the Helper ready.
void writeWelcomeShots(ui::Appearance appearance, const std::string& suffix, const Save& save);

}  // namespace shots
