#pragma once
// The peer's process as a pidfd, for kernels whose sockets cannot hand one over (SO_PEERPIDFD came
// with Linux 6.5; Debian 12's own kernel is older), and only for them: the serving loop uses it only
// when the option is unknown (ENOPROTOOPT).
//
// openPeerPidfd() opens a pidfd for the process id the socket's credentials name, and keeps it only
// when that process started no later than the connection was accepted: a process that started
// afterwards cannot be the peer, only a newer one that was given its reused process id. The start
// time is read while the pidfd's process is known to be alive, so it is that process's own. The
// kernel counts start times in clock ticks (10 ms), so a process id reused within the very tick of
// the accept is not told apart; anything less certain than that is refused.
//
// Failure: -1 for anything that cannot be opened or read, or a process that started too late, so the
// peer check fails closed. Single-threaded use by the serving loop; reads /proc only.

#include <ctime>
#include <sys/types.h>

namespace helperd {

// The moment a connection is accepted, on the clock the kernel stamps process start times with.
timespec acceptTime();

int openPeerPidfd(pid_t pid, const timespec& acceptedAt);

}  // namespace helperd
