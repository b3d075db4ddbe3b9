/*
 * Builds the widget palette for an appearance and connects the shared Application to Qt.
 * Construction sets Qt's global state first, then makes the presenters and registers them as
 * services, then hands the Application its two callbacks, and last creates the run loop driver and
 * the menu bar. Later appearance changes arrive through the sink and go back through the same
 * palette code. Destruction takes the callbacks away before it releases what was built.
 */
#include "platform/ui/QtUI.h"

#include "platform/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/QtAlert.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/QtPopover.h"
#include "platform/ui/QtRunLoopDriver.h"
#include "platform/ui/QtStyle.h"

#include <QApplication>
#include <QPalette>

#include <stdexcept>

namespace ui {

QPalette QtUI::palette(Appearance a) {
    // Any appearance other than darkAqua gets the light values.
    const bool dark = a == Appearance::darkAqua;
    const QColor label = qt::toQColor(Color::labelColor(), a);
    const QColor secondary = qt::toQColor(Color::secondaryLabelColor(), a);
    const QColor tertiary = qt::toQColor(Color::tertiaryLabelColor(), a);
    const qt::Chrome& chrome = qt::chrome(a);
    const QColor disabled = chrome.disabledText;
    const QColor window = dark ? QColor(50, 50, 52) : QColor(236, 236, 236);
    const QColor base = dark ? QColor(30, 30, 32) : QColor(255, 255, 255);
    // Fusion lightens a button's colour towards its top edge: in dark the title must still read on it.
    const QColor button = dark ? QColor(70, 70, 74) : QColor(255, 255, 255);
    QPalette p;
    // Active and Inactive receive equal colours, so a window looks the same when it loses
    // activation; Disabled differs only in WindowText, Text and ButtonText.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = g == QPalette::Disabled;
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::WindowText, off ? disabled : label);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, dark ? QColor(40, 40, 42) : QColor(244, 244, 244));
        p.setColor(g, QPalette::Text, off ? disabled : label);
        p.setColor(g, QPalette::PlaceholderText, tertiary);
        p.setColor(g, QPalette::Button, button);
        p.setColor(g, QPalette::ButtonText, off ? disabled : label);
        p.setColor(g, QPalette::BrightText, Qt::white);
        p.setColor(g, QPalette::Highlight, chrome.controlAccent);
        p.setColor(g, QPalette::HighlightedText, Qt::white);
        p.setColor(g, QPalette::ToolTipBase, dark ? QColor(60, 60, 62) : QColor(255, 255, 240));
        p.setColor(g, QPalette::ToolTipText, label);
        p.setColor(g, QPalette::Link, qt::toQColor(Color::systemBlueColor(), a));
        p.setColor(g, QPalette::Mid, secondary);
        p.setColor(g, QPalette::Light, dark ? QColor(110, 110, 114) : QColor(255, 255, 255));
        p.setColor(g, QPalette::Midlight, dark ? QColor(80, 80, 84) : QColor(245, 245, 245));
        p.setColor(g, QPalette::Dark, dark ? QColor(20, 20, 20) : QColor(160, 160, 160));
        p.setColor(g, QPalette::Shadow, QColor(0, 0, 0, 120));
    }
    return p;
}

// The palette is replaced before the windows are marked for repaint; update() only schedules the
// paint, which then finds the new colours.
void QtUI::applyAppearance(Appearance a) {
    QApplication::setPalette(palette(a));
    for (QWidget* w : QApplication::topLevelWidgets()) w->update();
}

QtUI::QtUI() : QtUI(Options{}) {}

QtUI::QtUI(Options options) {
    // The cast yields null both when no application object exists and when it is a plain
    // QCoreApplication, so either case throws before any global state is touched.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw std::logic_error("the application's Qt side needs the QApplication object");
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(new qt::Style);  // the application owns it
    // Controls that set no font of their own show the system font at its standard size.
    QApplication::setFont(qt::toQFont(Font::systemFont(0)));

    // The scopes below are given raw pointers to these presenters, so the presenters must exist
    // first and outlive them.
    alerts_ = std::make_unique<QtAlertPresenter>();
    menus_ = std::make_unique<QtMenuPresenter>();
    popovers_ = std::make_unique<QtPopoverPresenter>();
    alertScope_ = std::make_unique<platform::ServiceScope<AlertPresenter>>(alerts_.get());
    menuScope_ = std::make_unique<platform::ServiceScope<MenuPresenter>>(menus_.get());
    popoverScope_ = std::make_unique<platform::ServiceScope<PopoverPresenter>>(popovers_.get());

    Application& app = Application::shared();
    app.setAppearanceSink([](Appearance a) { applyAppearance(a); });
    // The sink serves later changes; this call applies the appearance already in force, before the
    // menu bar window is made.
    applyAppearance(app.effectiveAppearance());
    app.setMainLoopRunner([] { QApplication::exec(); });

    // Without the option driver_ stays null, and driver() returns nullptr.
    if (options.driveRunLoop) driver_ = std::make_unique<QtRunLoopDriver>(platform::RunLoop::main());
    // Made even when it is not shown, because menuBar() dereferences the pointer unconditionally.
    menuBar_ = std::make_unique<MenuBarWindow>();
    if (options.showMenuBar) menuBar_->show();
}

// The Application is a shared object, so its callbacks are cleared first. The scopes then go in
// reverse order of installation, while the presenters they refer to are still alive; those are
// destroyed after this body, as members.
QtUI::~QtUI() {
    Application& app = Application::shared();
    app.setMainLoopRunner(nullptr);
    app.setAppearanceSink(nullptr);
    menuBar_.reset();
    driver_.reset();
    popoverScope_.reset();
    menuScope_.reset();
    alertScope_.reset();
}

}  // namespace ui
