#pragma once
// Starts the system's sleep tool ("/usr/bin/pmset") with the given arguments, by argument vector,
// with the daemon's own standard streams and environment, as a child that the caller waits for
// (helperd::ToolRun bounds it). The run never outlives the daemon, however the daemon ends: the
// kernel kills it (SIGKILL) when the daemon's thread that started it exits, so that a run of a daemon
// that is gone cannot change the setting after the next daemon has. The daemon has that one thread.
//
// Failure is dropped on purpose: a tool that cannot be started gives -1 (nothing to wait for), and
// its exit status is not read; the daemon answers "ok" either way. Single-threaded use.

#include <string>
#include <sys/types.h>
#include <vector>

namespace helperd {

pid_t startPmset(const std::vector<std::string>& args);

// Where a system tool lives on this machine: the build's stand-in for the macOS path.
std::string systemToolPath(const std::string& macPath);

}  // namespace helperd
