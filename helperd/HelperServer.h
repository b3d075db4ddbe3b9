#pragma once
// The daemon's serving logic: set-up, then one connection at a time for ever.
//
// serve() first switches system sleep back on (whatever the last command left), then replaces any
// file at `path` with its listening socket (mode 0777: the peer check, not the file mode, decides
// who is served; backlog SOMAXCONN), and serves each accepted connection to its end before
// accepting the next:
//  1. the peer's credentials and pidfd, from the socket (or, only on a kernel that does not know
//     SO_PEERPIDFD, opened from its pid, see PeerProcess.h; any other failure refuses);
//  2. `peerAllowed`;
//  3. refused when bytes are already waiting: they were written before the peer was looked at,
//     perhaps by code that exec'd into what was checked;
//  4. the one-byte greeting, after which the client writes;
//  5. one read with the sender's credentials (SO_PASSCRED), bounded by a 1-second receive time-out
//     (well inside a client's 5 seconds, so clients queued behind an idle connection still get their
//     answer; a read interrupted by a stop and continue is tried again), refused unless the writer
//     is the process that connected, still running: a forked child holding the descriptor cannot
//     speak for its parent;
//  6. the command, carried out; 7. "ok\n"; 8. close.
// A refused peer, an empty, failed or timed-out read closes that connection without a reply; the
// loop goes on.
//
// Sleep stays off while anyone holds it off (SleepHolds.h): each application process from its
// "enable" until its own "disable" or its end, and root from its "enable" until its "disable", which
// clears every hold. The daemon waits for the held applications together with its connections; when
// the last hold ends with an application's crash or kill, it switches system sleep back on and says
// so in one line on standard error: nothing else would, as the application's own battery guard and
// watchdog end with it. An application re-sending "enable" (its watchdog) is simply held anew.
//
// A wait or an accept that fails for want of descriptors (poll() other than EINTR, accept4() with
// EMFILE or ENFILE) would fail again at once: the loop pauses `backOffSeconds` through `pause` before
// it tries again, and writes one line on standard error for the first failure after a served
// connection. These are the only lines it writes.
//
// Single-threaded. Failure: serve() returns 1 when the socket cannot be created or bound (sleep has
// already been switched back on by then); otherwise it never returns.

#include <functional>
#include <string>
#include <sys/types.h>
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
// Runs the sleep tool with these arguments and waits for it; never reports a failure.
using CommandRunner = std::function<void(const std::vector<std::string>& args)>;
// Holds the serving thread for this many seconds.
using Pause = std::function<void(double seconds)>;

inline constexpr double backOffSeconds = 0.1;

void sleepFor(double seconds);

int serve(const std::string& path, const PeerVerifier& peerAllowed, const CommandRunner& runPmset,
          const Pause& pause = sleepFor);

}  // namespace helperd
