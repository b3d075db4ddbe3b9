#include "windows/UpdateController.h"

#include "engine/Settings.h"
#include "platform/Services.h"
#include "platform/ui/Application.h"
#include "windows/UpdaterWindow.h"

#ifndef TOVREL_VERSION
#define TOVREL_VERSION "0.0.0"
#endif

namespace {

// Brings the application into the Dock while an update is offered, and takes it out again when
// the cycle ends: the menu-bar application otherwise has no window a user could switch to.
class UpdaterEventDelegate : public platform::UpdaterDelegate {
public:
    void updaterDidFindValidUpdate(const platform::UpdateItem&) override {
        ui::Application::shared().setActivationPolicy(ui::ActivationPolicy::regular);
        ui::Application::shared().activate(true);
    }
    void updaterDidFinishUpdateCycle(platform::UpdateCheck, const std::optional<std::string>&) override {
        ui::Application::shared().setActivationPolicy(ui::ActivationPolicy::accessory);
    }
};

}  // namespace

UpdateController::UpdateController()
    : eventDelegate(std::make_unique<UpdaterEventDelegate>()), userInterface(std::make_unique<UpdaterWindow>()) {
    platform::SoftwareUpdater::Options options;
    options.hostName = ui::Application::localizedName;
    options.hostVersion = hostVersion();
    options.defaults = []() -> platform::UserDefaults& { return Settings::d(); };
    options.delegate = eventDelegate.get();
    options.userDriver = userInterface.get();
    options.startingUpdater = true;
    controller = platform::Service<platform::SoftwareUpdater>::get().makeStandardUpdaterController(std::move(options));
}

UpdateController::~UpdateController() = default;

UpdateController& UpdateController::shared() {
    // Lives until the process ends, like the updater it runs.
    static UpdateController* const instance = new UpdateController();
    return *instance;
}

std::unique_ptr<UpdateController> UpdateController::makeForTesting() {
    return std::unique_ptr<UpdateController>(new UpdateController());
}

const char* UpdateController::hostVersion() { return TOVREL_VERSION; }

bool UpdateController::automaticChecksEnabled() const { return controller->automaticallyChecksForUpdates(); }

void UpdateController::setAutomaticChecksEnabledFromUserAction(bool enabled) {
    const bool was = controller->automaticallyChecksForUpdates();
    controller->setAutomaticallyChecksForUpdates(enabled);
    if (enabled && !was) controller->checkForUpdatesInBackground();
}

void UpdateController::checkForUpdatesNow() { controller->checkForUpdates(); }

void UpdateController::checkOnLaunchIfEnabled() {
    // No recorded choice: no check, whatever the updater's own default would be, so a first
    // launch never reaches out before the user has said so.
    if (!Settings::d().object(platform::SoftwareUpdater::automaticChecksKey)) return;
    if (!controller->automaticallyChecksForUpdates()) return;
    controller->checkForUpdatesInBackground();
}
