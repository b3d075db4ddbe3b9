#pragma once
// What the screens of tovrel-shots share: the right end of the menu bar, the bar with a menu drawn
// open under a status item, and one writer per area of the application. Main thread, offscreen.

#include "platform/SystemAppearance.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/StatusBar.h"

#include <QImage>
#include <QPainter>

class QWidget;

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MenuController;
namespace platform {
class VirtualClock;
}

namespace shots {

// Writes one PNG under its file name (and reports a failure itself).
using Save = std::function<void(const QImage& image, const std::string& name)>;

// The right end of the bar, `width` points wide.
QImage barEnd(ui::MenuBarWindow& bar, int width = 520);
// The desktop's gradient over a whole shot.
void paintDesktop(QPainter& p, int width, int height, ui::Appearance appearance);
QImage withMenu(ui::MenuBarWindow& bar, const ui::StatusItem& item, const std::shared_ptr<ui::Menu>& menu,
                ui::Appearance appearance);

// Runs `shoot` on a real MenuController, set up on the shots' simulated Mac with a preferences store
// of its own (a first launch), in test mode and on a virtual clock; cleans it all up afterwards.
void withShotController(const std::function<void(MenuController&, platform::VirtualClock&)>& shoot);

// The menu-bar controller's own screens: the bar and the open status menu while Off, while On
// with a timed countdown, and in Auto with a source working. `suffix` names the appearance.
void writeControllerShots(ui::MenuBarWindow& bar, ui::Appearance appearance, const std::string& suffix,
                          const Save& save);
// The same controller engaged during a walk: the bar with the walking duck and its remark, and the
// status menu with the walk row.
void writeWalkShots(ui::MenuBarWindow& bar, ui::Appearance appearance, const std::string& suffix, const Save& save);

// The controller in Auto: its status menu with the Activity Sources submenu open while trusted AI
// tools work, wait, and after the work stopped (the grace counting down), and the Activity panel.
void writeAutoShots(ui::MenuBarWindow& bar, ui::Appearance appearance, const std::string& suffix, const Save& save);

// Every tab of the Settings window, as a user opens them one after the other, under a title bar
// like the window system's; also the General tab with the Helper set up and the Walk tab on a Mac
// without the accelerometer.
void writeSettingsShots(ui::Appearance appearance, const std::string& suffix, const Save& save);

// The Auto tab with a mixed source list (a built-in AI tool connected, one needing repair, an
// observed source, a source of the user's own, a long name), with every source listed after a tick
// in the middle of the scrolled list, and with an empty list.
void writeAutoTabShots(ui::Appearance appearance, const std::string& suffix, const Save& save);

// Helpers of the window screens: run Qt's events until `done` holds (a few seconds at most), a
// window's content under a title bar like the window system's, and `control` given the focus as
// the keyboard gives it, after a press of Tab in its window, so that it shows the ring.
void settle(const std::function<bool()>& done);
// The Helper's client has the answer of a stand-in on the shots' own socket to one "disable" (or
// "enable"): the daemon answers, refuses this copy (closes without its greeting), hangs up after its
// greeting unanswered, or nothing listens (HelperAnswers.cpp).
enum class Daemon { answers, refuses, hangsUp, absent };
void hearHelper(Daemon how, bool enable = false);
// One state of the Helper as the windows show it: the registration, the Mac's flag, whether this
// copy counts as installed, and the stand-in's answer to one command (none: nothing asked yet).
struct HelperShot {
    const char* name;
    bool registered = false, approved = false;
    std::optional<Daemon> daemon;
    bool enable = false;
    bool sleepDisabled = false;
    bool installed = false;
};
void showHelper(const HelperShot& shot);
// Every state the windows' Helper lines have, in an order each can be reached from the one before.
const std::vector<HelperShot>& helperShots();
void setHelperSocket(const std::string& path);
QImage titled(QWidget& window, ui::Appearance appearance);
void focusByKeyboard(QWidget& control);

// The Welcome window at the first launch, with a refused Helper set-up, awaiting the Helper's
// approval, and with the duck up and the Helper ready.
void writeWelcomeShots(ui::Appearance appearance, const std::string& suffix, const Save& save);

// Every alert the application shows, raised by the code that raises it (AlertShots.cpp).
void writeAlertShots(ui::Appearance appearance, const std::string& suffix, const Save& save);

// What the shots found wrong (Inspect.h), one "NAME: finding" line each; main reports them all
// and fails when there are any.
std::vector<std::string>& findings();
// Inspects `window` as it is drawn now for the shot `name`.
void check(QWidget& window, const std::string& name);
// Inspects `menu` drawn as a window of its own (`highlight` highlighted) for the shot `name`.
void checkMenu(const std::shared_ptr<ui::Menu>& menu, const std::string& name,
               const std::shared_ptr<ui::MenuItem>& highlight = nullptr);
// Switches the simulated Mac's appearance, and the application with it, at once.
void setShotAppearance(ui::Appearance appearance);

}  // namespace shots
