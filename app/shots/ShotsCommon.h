#pragma once
// What the screens of tovrel-shots share: the right end of the menu bar, the desktop behind a
// shot, and the screens written by files of their own. Main thread; a Qt application must exist.

#include "platform/ui/Application.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/StatusBar.h"

#include <QImage>
#include <QPainter>

#include <functional>
#include <memory>
#include <string>

namespace shots {

// Saves `image` as DIR/<name> and prints the path (or counts a failure).
using Save = std::function<void(const QImage& image, const std::string& name)>;

// The right end of the menu bar, `width` points wide.
QImage barEnd(ui::MenuBarWindow& bar, int width = 520);
// The desktop's gradient over the whole of a shot.
void paintDesktop(QPainter& p, int width, int height, ui::Appearance a);

// The controller's status menu in Auto (sources working, waiting, napping) with its sources submenu
// open, and the Activity panel, on `item` (AutoShots.cpp). `suffix` is "light" or "dark".
void writeAutoShots(ui::MenuBarWindow& bar, const std::shared_ptr<ui::StatusItem>& item, const std::string& suffix,
                    const Save& save);

}  // namespace shots
