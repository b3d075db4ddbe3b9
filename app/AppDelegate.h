#pragma once
// AppDelegate: the application delegate. When launching has finished it makes the program a
// menu-bar-only application, creates and sets up the one MenuController of the process, runs the
// launch-time jobs, queues the first-run Welcome check and installs the five signal handlers; at
// termination it hands over to MenuController::cleanup.
//
// Signals: SIGUSR1 engages, SIGUSR2 disengages, SIGINFO (SIGPWR here: Linux has none) dumps the state,
// SIGTERM and SIGINT terminate the application through its ordinary path, so every quit ends in the
// same clean-up. Each arrives through a signal source on the main run loop, never inside the signal;
// the handlers hold the controller weakly and do nothing once it is gone.
//
// Main thread only. The delegate and the controller live until the process ends.

#include "platform/SignalSource.h"
#include "platform/ui/Application.h"

#include <memory>
#include <vector>

class MenuController;

class AppDelegate : public ui::ApplicationDelegate {
public:
    AppDelegate() = default;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    // Set once when launching has finished; kept for the life of the process.
    std::shared_ptr<MenuController> menuController;
    // The five sources in creation order SIGUSR1, SIGUSR2, SIGINFO, SIGTERM, SIGINT; held only so
    // that they stay alive.
    std::vector<std::unique_ptr<platform::SignalSource>> signalSources;

private:
    void installSignalHandlers(const std::shared_ptr<MenuController>& controller);
    void installTerminationHandlers();
};
