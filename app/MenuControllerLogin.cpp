// MenuController: launch at login (the application's own login item) and the legacy launch agents.
//
// What is here now: the login item's status read as launch at login. Still to come: switching it
// on and off, the legacy agents' migration and removal through launchctl.

#include "app/MenuController.h"

bool MenuController::isLaunchAtLoginEnabled() const {
    const auto status = loginItemService->status();
    return status == platform::AppService::Status::enabled || status == platform::AppService::Status::requiresApproval;
}

void MenuController::enableLaunchAtLogin() {}

void MenuController::disableLaunchAtLogin() {}

void MenuController::removeLegacyLaunchAgent() {}

void MenuController::migrateLegacyLaunchAgentIfNeeded() {}

void MenuController::runLaunchctl(const std::vector<std::string>&) {}
