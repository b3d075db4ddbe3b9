#pragma once
// The simulated launchd, for the root helper daemon: it runs the daemon exactly while its
// registration is enabled (registered and approved by the user), as launchd would, and stops it when
// that ends. Whoever changes the registration or the approval calls reconcile() inside the same
// Machine::update(), so two processes can never both start a daemon.
//
// The daemon is started detached (its own session, standard streams on the null device, no inherited
// descriptors, every signal unblocked and at its default), with the caller's environment, and
// recorded with its pid and start time in state["helper"]["daemon"]. Stopping sends SIGTERM through
// a pidfd and waits for the exit (SIGKILL after 5 s), so "stopped" is true when unregistering returns.
//
// Failure: a daemon that cannot be started leaves no record (the next reconcile tries again).
// Thread safety: any thread, inside Machine::update().

#include "sim/Machine.h"

#include <optional>
#include <string>

namespace sim::Launchd {

// The daemon's executable for a property list packaged with the application (bin/Resources/<plist>),
// when both exist; nullopt means the job is not found.
std::optional<std::string> programFor(const std::string& plistName);

// Starts or stops the daemon to match the registration in `state`, recording it there.
void reconcile(Json& state);

// Whether the daemon recorded in `state` is running (a process that exited but was not yet reaped
// counts as gone).
bool daemonRunning(const Json& state);
// Its process id, or -1.
long long daemonPid(const Json& state);

}  // namespace sim::Launchd
