// SettingsWindow: the About tab.
//
// What is here now: the Updates section ("Automatic updates" and "Check for Updates Now", through
// the update controller). Still to come: the duck with its live-tester eye, the name, tagline and
// version, the price line, "Feed Duck" and "Replay welcome".

#include "windows/SettingsWindow.h"

#include "windows/Controls.h"
#include "windows/UpdateController.h"

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>

QWidget* SettingsWindow::buildAboutView() {
    auto [section, stack] = sectionContainer();
    addHeading("Updates", stack);
    autoUpdateCheck = makeCheckbox("Automatic updates", "autoUpdateCheck");
    QObject::connect(autoUpdateCheck, &QCheckBox::clicked, autoUpdateCheck, [this] { autoUpdateToggled(); });
    addLeading(autoUpdateCheck, stack);
    addDesc("Only checks for signed updates. No analytics.", stack);
    auto* check = makePushButton("Check for Updates Now", "checkUpdatesNow");
    QObject::connect(check, &QPushButton::clicked, check, [this] { checkUpdatesNow(); });
    addLeading(check, stack);
    return section;
}

void SettingsWindow::autoUpdateToggled() {
    UpdateController::shared().setAutomaticChecksEnabledFromUserAction(autoUpdateCheck->isChecked());
}

void SettingsWindow::checkUpdatesNow() { UpdateController::shared().checkForUpdatesNow(); }
