#pragma once
// The daemon's serving logic: set-up, then one connection at a time for ever.
//
// serve() first switches system sleep back on (whatever the last command left), then replaces any
// file at `path` with its listening socket (mode 0777: the peer check, not the file mode, decides
// who is served), and serves each accepted connection to its end before accepting the next: peer
// credentials and the peer's pidfd (from the socket, or opened from its pid on kernels before 6.5,
// see PeerProcess.h), `peerAllowed`, one read bounded by a 1-second receive time-out (well inside a
// waiting client's 5 seconds, so clients queued behind an idle connection still get their answer),
// the command, "ok\n", close.
// A refused peer, an empty, failed or timed-out read closes that connection without a reply; the
// loop goes on.
//
// The application (a peer that is not root, served for its code identity) whose "enable" was
// carried out last is held by its pidfd until a "disable" comes or a later "enable" replaces it
// (root's holds nobody and lasts until a "disable"). The daemon waits for that process together
// with its connections, and when it ends first, by a crash or a kill, switches system sleep back on
// and says so in one line on standard error: nothing else would, as the application's own battery
// guard and watchdog end with it. The bytes on the wire are the same; an application re-sending
// "enable" (its watchdog) is simply held anew.
//
// Single-threaded. Failure: serve() returns 1 when the socket cannot be created or bound (sleep has
// already been switched back on by then); otherwise it never returns. The line above is the only
// one it writes.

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

int serve(const std::string& path, const PeerVerifier& peerAllowed, const CommandRunner& runPmset);

}  // namespace helperd
