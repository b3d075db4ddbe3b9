#pragma once
// UpdateController: the application's thin controller over the software-update framework
// (platform/SoftwareUpdater.h). The one place that creates the framework's updater, decides whether
// a check runs at launch, carries the user's choice about automatic checks and starts a check when
// the user asks for one. Its event delegate moves the application into the Dock (regular activation
// policy, brought to the front) while an update is offered, and back out (accessory) when the
// update cycle ends, whatever its outcome.
//
// shared() makes the one instance on first access, which starts the updater at once; the
// application delegate touches it at launch and, 2 s later, asks for checkOnLaunchIfEnabled().
// The automatic-checks flag lives in the updater, in the application's preferences store
// (Settings::d()); the controller keeps no copy. What the user sees of a check is the updater's own
// windows; the controller reports nothing itself.
//
// Main thread only. Nothing here throws. The framework must be installed
// (platform::Service<platform::SoftwareUpdater>) before the first access.

#include "platform/SoftwareUpdater.h"

#include <memory>

class UpdaterWindow;

class UpdateController {
public:
    static UpdateController& shared();

    bool automaticChecksEnabled() const;
    // Records the user's choice; switching on from off starts a background check at once.
    void setAutomaticChecksEnabledFromUserAction(bool enabled);
    // A user-initiated check with the updater's own windows, whether automatic checks are on or not.
    void checkForUpdatesNow();
    // A background check, only when the user has recorded a choice and it is on.
    void checkOnLaunchIfEnabled();

    // The application's version as the update feed compares it.
    static const char* hostVersion();

    // Tests: a controller of its own, made as shared() makes the process's one.
    static std::unique_ptr<UpdateController> makeForTesting();

    ~UpdateController();
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

private:
    UpdateController();

    // Fields in the order they are made: the delegate first, so the updater is never without it.
    std::unique_ptr<platform::UpdaterDelegate> eventDelegate;
    std::unique_ptr<UpdaterWindow> userInterface;
    std::unique_ptr<platform::UpdaterController> controller;
};
