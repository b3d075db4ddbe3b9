#pragma once
// Process start time and liveness, read from /proc and kill(pid, 0).
// Thread safety: any thread.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::ProcessInfo {

// Alive when kill(pid, 0) succeeds or fails with EPERM (it exists but is not ours). pid <= 0 is not.
bool isAlive(pid_t pid);
// Whether the process has exited but was not yet reaped by its parent (state Z, or X while it is
// being removed). kill(pid, 0) still succeeds on such a process, though it runs no more.
bool isZombie(pid_t pid);
// When the process started, in seconds since 1970; nullopt when it does not exist or cannot be read.
std::optional<double> startTime(pid_t pid);
// The parent of a process; nullopt when unknown.
std::optional<pid_t> parentPid(pid_t pid);
// The running process's own argument vector (argv[0] first), as the process list shows it; empty
// when it cannot be read.
std::vector<std::string> arguments();

}  // namespace platform::ProcessInfo
