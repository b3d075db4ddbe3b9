#pragma once
// The simulated Mac's service manager: the daemon registrations kept in the machine state
// (sim/HelperState.h), with the simulated launchd (sim/Launchd.h) starting and stopping the daemon
// as the registration and the user's approval change.
//
// A registration is "not found" unless its property list is packaged with the application
// (bin/Resources) and names the daemon built next to it. The first registration of a daemon the user
// has not approved is kept (the status becomes "requires approval") and still throws "Operation not
// permitted", as on a Mac. Registering a daemon that is registered already changes nothing: a job
// that died comes back only through launchd's KeepAlive. Unregistering returns once launchd has
// stopped the daemon. The fault switches of `simmac helper-error` make register or unregister fail
// with a text of the user's choosing.
//
// Failure: ServiceError with the user-visible text; the state is then unchanged, except for the
// kept registration of an unapproved daemon. Main thread.

#include "platform/ServiceManager.h"

namespace sim {

class SimServiceManager : public platform::ServiceManager {
public:
    std::unique_ptr<platform::AppService> daemon(const std::string& plistName) override;
    void openSystemSettingsLoginItems() override;
    // The main application's login item (sim/SessionState.h, "loginItem"): registering makes it
    // enabled, or waiting for approval while the simulated user has not allowed it
    // (`simmac login-item allow|disallow`); the fault switches of `simmac login-item-error` make
    // register or unregister fail with their text.
    std::unique_ptr<platform::AppService> mainApp() override;
};

}  // namespace sim
