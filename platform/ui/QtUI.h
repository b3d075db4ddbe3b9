#pragma once
// The Qt side of the application's platform, set up in one object that main makes right after the
// Qt application object (and that lives until the process ends):
//  - the run loop carried on Qt's event loop (QtRunLoopDriver), unless the options say otherwise;
//  - the alert, menu and popover presenters installed (QtAlert.h, QtMenu.h, QtPopover.h);
//  - the simulated Mac's menu bar shown (MenuBarWindow);
//  - Application::run() running Qt's event loop;
//  - the application's style (QtStyle.h) and the palette of the effective appearance, switched
//    whenever the appearance changes, so windows and the duck's drawing take the new colours
//    before the application's appearance observers run;
//  - quitting never a side effect of the last window closing.
//
// Requirements: a QApplication exists (std::logic_error otherwise); with the driver, those of
// QtRunLoopDriver (real clock, signals blocked before the QApplication). Tests and screenshots
// that run on a virtual clock turn the driver off.
//
// Thread: main thread only.

#include "platform/Services.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Popover.h"

#include <memory>

class QPalette;

namespace ui {

class MenuBarWindow;
class QtAlertPresenter;
class QtMenuPresenter;
class QtPopoverPresenter;
class QtRunLoopDriver;

class QtUI {
public:
    struct Options {
        bool driveRunLoop = true;
        bool showMenuBar = true;
    };

    QtUI();
    explicit QtUI(Options options);
    ~QtUI();
    QtUI(const QtUI&) = delete;
    QtUI& operator=(const QtUI&) = delete;

    MenuBarWindow& menuBar() { return *menuBar_; }
    QtRunLoopDriver* driver() { return driver_.get(); }
    QtPopoverPresenter& popovers() { return *popovers_; }

    // The palette of an appearance (what the application's windows are drawn with).
    static QPalette palette(Appearance appearance);
    // Sets it application-wide and repaints every window.
    static void applyAppearance(Appearance appearance);

private:
    std::unique_ptr<QtAlertPresenter> alerts_;
    std::unique_ptr<QtMenuPresenter> menus_;
    std::unique_ptr<QtPopoverPresenter> popovers_;
    std::unique_ptr<platform::ServiceScope<AlertPresenter>> alertScope_;
    std::unique_ptr<platform::ServiceScope<MenuPresenter>> menuScope_;
    std::unique_ptr<platform::ServiceScope<PopoverPresenter>> popoverScope_;
    std::unique_ptr<QtRunLoopDriver> driver_;
    std::unique_ptr<MenuBarWindow> menuBar_;
};

}  // namespace ui
