#pragma once
// The simulated Mac's launchd for a test's own machine (the sim root of its TempHome): started as
// root when the object is made, as a Mac's launchd runs before any application does, and stopped
// when it goes, after the daemon's registration is withdrawn, so that neither launchd nor the daemon
// outlives the test.

#include <sys/types.h>

namespace testenv {

class SimLaunchd {
public:
    SimLaunchd();  // throws std::runtime_error when it cannot start
    ~SimLaunchd();
    SimLaunchd(const SimLaunchd&) = delete;
    SimLaunchd& operator=(const SimLaunchd&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Waits until the process `pid` has ended (at most `seconds`); true when it has.
bool waitForProcessEnd(pid_t pid, double seconds);

}  // namespace testenv
