#pragma once
// Runs the system's sleep tool ("/usr/bin/pmset") with the given arguments, by argument vector, with
// the daemon's own standard streams and environment, and waits for it to exit.
//
// Failure is dropped on purpose: a tool that cannot be started returns at once, and its exit status
// is not read; the daemon answers "ok" either way. Single-threaded use.

#include <string>
#include <vector>

namespace helperd {

void runPmset(const std::vector<std::string>& args);

// Where a system tool lives on this machine: the build's stand-in for the macOS path.
std::string systemToolPath(const std::string& macPath);

}  // namespace helperd
