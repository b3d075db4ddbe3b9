// AppDelegate: launch and termination of the application.

#include "app/AppDelegate.h"

#include "app/MenuController.h"
#include "platform/RunLoop.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "windows/UpdateController.h"

void AppDelegate::applicationDidFinishLaunching() {
    // No Dock icon and no main menu of its own: the status item is the only presence on screen.
    ui::Application::shared().setActivationPolicy(ui::ActivationPolicy::accessory);
    menuController = std::make_shared<MenuController>();
    menuController->setup();
    menuController->migrateLegacyLaunchAgentIfNeeded();
    ActivitySourceHookInstaller::purgeLegacyAgentArtifactsIfNeeded();
    // On a later turn of the loop, so the first-run Welcome window never shows before launching has
    // finished. The one block that holds the controller strongly.
    platform::MainQueue::async([controller = menuController] { controller->showWelcomeIfNeeded(); });
    installSignalHandlers(menuController);
    installTerminationHandlers();
    // The first access starts the updater; the launch check waits 2 s, so a launch never stalls
    // on it.
    UpdateController& updates = UpdateController::shared();
    platform::MainQueue::asyncAfter(2.0, [&updates] { updates.checkOnLaunchIfEnabled(); });
}

void AppDelegate::applicationWillTerminate() {
    if (menuController) menuController->cleanup();
}

void AppDelegate::installSignalHandlers(const std::shared_ptr<MenuController>& controller) {
    struct Row {
        const char* signal;
        void (MenuController::*handler)();
    };
    const Row rows[] = {
        {"SIGUSR1", &MenuController::signalEngage},
        {"SIGUSR2", &MenuController::signalDisengage},
        {"SIGINFO", &MenuController::signalDumpState},
    };
    const std::weak_ptr<MenuController> weak = controller;
    // A source stops the signal's default action (termination for SIGUSR1 and SIGUSR2) by keeping
    // it blocked; setting it to be ignored would discard it before the source sees it.
    for (const Row& row : rows) {
        signalSources.push_back(std::make_unique<platform::SignalSource>(row.signal, [weak, handler = row.handler] {
            if (auto self = weak.lock()) ((*self).*handler)();
        }));
    }
}

void AppDelegate::installTerminationHandlers() {
    for (const char* signal : {"SIGTERM", "SIGINT"}) {
        signalSources.push_back(std::make_unique<platform::SignalSource>(
            signal, [] { ui::Application::shared().terminate(); }));
    }
}
