#pragma once
// The simulated Mac's launchd for a test's own machine (the sim root of its TempHome, or whichever
// SIMMAC_ROOT names when it is made): started as root when the object is made, as a Mac's launchd
// runs before any application does, and stopped when it goes, after the daemon's registration on
// that machine is withdrawn, so that neither launchd nor the daemon outlives the test.

#include <string>
#include <sys/types.h>

namespace testenv {

class SimLaunchd {
public:
    SimLaunchd();  // throws std::runtime_error when it cannot start
    ~SimLaunchd();
    SimLaunchd(const SimLaunchd&) = delete;
    SimLaunchd& operator=(const SimLaunchd&) = delete;

    pid_t pid() const { return pid_; }

    // Waits (at most `seconds`) until launchd's daemon runs and accepts connections on the helper's
    // socket itself. The daemon is recorded as running from its start, but listens only once it has
    // set sleep back on: a request sent before then is not answered.
    static bool waitUntilDaemonServes(double seconds = 10);

private:
    const std::string machine_;
    pid_t pid_ = -1;
};

// The helper daemon's socket on the test's machine: its /var/run lies in the machine's folder.
std::string daemonSocket();

// A connected socket to `path` that has sent nothing, or -1.
int connectRaw(const std::string& path);
// Whether a connection to `path` is accepted right now by a socket that the process `pid` listens
// on, as the credentials the connection carries of its listener say (the probe sends nothing, so
// nothing runs). An earlier daemon's socket at the path, kept open by a child it spawned that has
// not yet reached its exec when the daemon was killed, is told apart so from the new daemon's.
bool listensOn(pid_t pid, const std::string& path);

// Waits until the process `pid` has ended (at most `seconds`); true when it has.
bool waitForProcessEnd(pid_t pid, double seconds);

// Kills the process `pid` when the object goes, should a failing case have left it running, through
// a pidfd opened when the object is made, so that no process that took its id over is hit.
class KilledAtScopeEnd {
public:
    explicit KilledAtScopeEnd(pid_t pid);
    ~KilledAtScopeEnd();
    KilledAtScopeEnd(const KilledAtScopeEnd&) = delete;
    KilledAtScopeEnd& operator=(const KilledAtScopeEnd&) = delete;

private:
    int pidfd_;
};

// The run of the sleep tool that the daemon `daemon` has under way (its child, once that runs the
// tool), or -1.
pid_t toolRunOf(pid_t daemon);

}  // namespace testenv
