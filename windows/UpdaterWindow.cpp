/*
 * Turns an updater's results into one-button modal alerts. Each override only words its message
 * and picks a style, then hands both to present(), which brings the application forward and blocks
 * until the alert is dismissed. The updater therefore regains control only after the user has
 * answered.
 */
#include "windows/UpdaterWindow.h"

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

namespace {

void present(ui::AlertStyle style, std::string message, std::string informative) {
    // The application may run without a Dock icon: bring it forward so the window is seen.
    ui::Application::shared().activate(true);
    ui::Alert alert;
    alert.setAlertStyle(style);
    alert.setMessageText(std::move(message));
    alert.setInformativeText(std::move(informative));
    // The only button, so the response carries no choice and is discarded below.
    alert.addButton("OK");
    (void)alert.runModal();
}

}  // namespace

void UpdaterWindow::showUpdateFound(const platform::UpdateItem& item, const std::string& hostName,
                                    const std::string& hostVersion) {
    // Both versions are shown as given; nothing is compared here.
    present(ui::AlertStyle::informational, "A new version of " + hostName + " is available!",
            hostName + " " + item.version + " is now available — you have " + hostVersion + ".");
}

void UpdaterWindow::showUpToDate(const std::string& hostName, const std::string& hostVersion) {
    present(ui::AlertStyle::informational, "You're up to date!",
            hostName + " " + hostVersion + " is currently the newest version available.");
}

void UpdaterWindow::showUpdaterError(const std::string& message) {
    present(ui::AlertStyle::warning, "Update Error!", message);
}
