#pragma once
// The daemon's serving logic: set-up, then its clients side by side for ever.
//
// serve() first switches system sleep back on (whatever the last command left), then replaces any
// file at its socket's place with its listening socket (mode 0777 as it is bound: the peer check, not
// the file mode, decides who is served; backlog SOMAXCONN). The place is a path of this machine, or
// a path of the Mac whose folder the daemon serves: its own /var/run lies in that folder, which may
// belong to the Mac's user, so its folders are reached and made without following a link
// (platform/FolderBeneath.h) and the socket is bound and replaced in the folder so reached. Each connection then goes through these steps:
//  1. accept (many at a time: connections that are closed already, or carry bytes already, are
//     closed at once, so that a flood of connect-and-close does not keep the queue full);
//  2. a bounded read: the peer has requestTimeoutSeconds from its greeting to write, then it is
//     closed without a reply; this deadline is its own, and no other connection waits for it;
//  3. the peer's credentials and pidfd, from the socket (or, only on a kernel that does not know
//     SO_PEERPIDFD, opened from its pid, see PeerProcess.h; any other failure refuses);
//  4. the identity check (`peerAllowed`), then the one-byte greeting, after which the client writes.
//     A peer that fails the check is greeted only while it holds sleep off, so that it can still let
//     go (below); any other is closed at once, nothing read, nothing written. A peer with bytes
//     waiting when it passed is refused: they were written before it was looked at, perhaps by code
//     that exec'd into what was checked;
//  5. the one read, with the sender's credentials (SO_PASSCRED): refused unless the writer is the
//     process that connected, still running (a forked child holding the descriptor cannot speak for
//     its parent); the identity check is made again on what the peer is now, and the request parsed;
//  6. the sleep tool run by argument vector, one run at a time, each bounded by toolBound seconds
//     (then killed); a run that starts after the request carries it out;
//  7. "ok\n" once that run has ended by itself, or for a request that runs nothing, once the runs
//     wanted before it have ended, so that answers keep the order of the requests; none for a run
//     that was killed ("answered as failed"), nor for a refused peer, an empty, failed or late read;
//  8. close.
//
// Sleep stays off while anyone holds it off (SleepHolds.h): each application process from its
// "enable" until its own "disable" or its end, and root from its "enable" until its "disable", which
// clears every hold. "disable" needs no identity: it releases only the sender's own hold, so a
// process that fails the check at the read can still let go; "enable" and any other text need it.
// When the last hold goes, sleep goes back on. A run that was killed is tried again, so that what
// the holds want is not left undone by a tool that hung once.
//
// A wait or an accept that fails for want of descriptors (poll() other than EINTR, accept4() with
// EMFILE or ENFILE) would fail again at once: the loop pauses `backOffSeconds` through `pause` before
// it tries again, and writes one line on standard error for the first failure after a served
// connection. Besides that line, the daemon writes one line when it cannot listen, with the reason.
//
// Single-threaded. Failure: serve() returns 1 when the socket cannot be created or bound (sleep has
// already been switched back on by then); otherwise it never returns.

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace helperd {

// Who is at the other end of an accepted connection, as the socket reports it.
struct Peer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);  // effective user id at connect time
    gid_t gid = static_cast<gid_t>(-1);
    int pidfd = -1;                      // the peer process itself, against a reused process id; -1 if unknown
};

using PeerVerifier = std::function<bool(const Peer& peer)>;
// Starts the sleep tool with these arguments as a child of the calling process and returns its
// process id, for the daemon to wait for and reap; -1 when nothing was started, which counts as a
// run that ended at once.
using CommandRunner = std::function<pid_t(const std::vector<std::string>& args)>;
// Holds the serving thread for this many seconds.
using Pause = std::function<void(double seconds)>;

// Where the daemon listens: `path` in the folder of the Mac `machine` (its /var/run in that folder),
// or, without a machine, `path` as it stands.
struct SocketPlace {
    SocketPlace(std::string p) : path(std::move(p)) {}
    SocketPlace(std::string m, std::string p) : machine(std::move(m)), path(std::move(p)) {}
    std::string machine;
    std::string path;
};

inline constexpr double backOffSeconds = 0.1;
// How long the sleep tool may run before it is killed.
inline constexpr double toolBoundSeconds = 10;

void sleepFor(double seconds);

int serve(const SocketPlace& place, const PeerVerifier& peerAllowed, const CommandRunner& startTool,
          const Pause& pause = sleepFor, double toolBound = toolBoundSeconds);

}  // namespace helperd
