#pragma once
// The simulated launchd, for the root helper daemon. As on a Mac it is a process of its own
// (bin/launchd) that runs as root, apart from the application that registers the daemon: it runs the
// daemon's job exactly while the registration is enabled (registered and approved by the user) and
// stops it when that ends. A job that exits is started again when, and only when, its property list
// says KeepAlive (no sooner than 1 s after its previous start, so a job that cannot start does not
// spin); otherwise it stays down until it is unloaded and loaded again (the registration or the
// approval going off and on).
//
// The job and launchd itself run detached (their own session, standard streams on the null device,
// no inherited descriptors, every signal unblocked and at its default) with a clean environment that
// keeps only what locates the simulated Mac (see jobEnvironment()). The job's standard error goes,
// where its property list names a StandardErrorPath, to that file on the simulated Mac (under the
// machine's folder, see onMachine()), opened for appending at each start and made with its folders
// when missing; a path launchd cannot open so (a link or anything but a regular file on the way, a
// ".." in it) leaves it on the null device. The job is launchd's child, so it is reaped at once and no
// zombie lingers.
//
// One launchd per machine, recorded in state["helper"]["launchd"]. Whoever changes the registration
// or the approval calls reconcile() inside the same Machine::update(): when the job is wanted and no
// launchd runs, it starts one, but only when the caller is root, as an unprivileged process cannot
// start a root service; otherwise the running launchd notices the change through MachineWatch.
// launchd ends on SIGTERM or SIGINT, and when the machine's folder is removed (also while its job
// keeps files open in it), stopping its job first. Stopping sends SIGTERM through a pidfd and waits
// for the exit (SIGKILL after 5 s). The job leads a process group of its own: whenever it ends,
// stopped or by itself, launchd kills what is left of that group (SIGKILL), so nothing the job
// started outlives it.
//
// Failure: a launchd or job that cannot be started leaves no record; the next change tries again.
// Thread safety: any thread; reconcile() inside Machine::update().

#include "sim/Machine.h"

#include <optional>
#include <string>
#include <vector>

namespace sim::Launchd {

struct Job {
    std::string program;     // the daemon built next to the application
    bool keepAlive = false;  // the property list's KeepAlive: start it again whenever it exits
    std::string standardErrorPath;  // the property list's StandardErrorPath, a path on the simulated Mac; "" for none
};

// The job of a property list packaged with the application (bin/Resources/<plist>), when both the
// list and the daemon exist; nullopt means the job is not found.
std::optional<Job> jobFor(const std::string& plistName);
std::optional<std::string> programFor(const std::string& plistName);

// Starts the machine's launchd when the daemon's job is wanted and none runs, if the caller is root.
void reconcile(Json& state);
// Starts the machine's launchd unless one runs (root only; false otherwise, or when it cannot start).
bool start(Json& state);

// launchd's own life, the main of bin/launchd: returns its exit status.
int run();

// Where the absolute path `macPath` of the simulated Mac lies on this machine: in the machine's folder.
std::string onMachine(const std::string& macPath);

// What launchd hands its jobs and itself: SIMMAC_ROOT and TOVREL_BIN_DIR as this process resolves
// them, and launchd's own PATH.
std::vector<std::string> jobEnvironment();

// Whether the daemon recorded in `state` is running (an exited process counts as gone), and its id
// (-1 when none is recorded).
bool daemonRunning(const Json& state);
long long daemonPid(const Json& state);
// The same for the machine's launchd.
bool launchdRunning(const Json& state);
long long launchdPid(const Json& state);

}  // namespace sim::Launchd
