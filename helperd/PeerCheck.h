#pragma once
// Which peers the daemon serves: root, and otherwise only the application itself, recognised by its
// code identity (platform/ProcessCodePolicy.h): a valid identity naming "app.gettovrel" and carrying
// the daemon's own team, of a process that runs as built (holding its executable's installed group
// as its effective group and not as its real one, started without the loader's injection variables,
// traced by nobody, not dumpable, running no code but that of files only root can have written).
//
// Fails closed: a daemon without a team refuses everyone but root; a peer without a pidfd, whose
// executable, environment, status or mappings cannot be read, or that exited (its process id
// possibly reused) while it was looked at, is refused. Single-threaded use by the serving loop;
// reads /proc only.

#include "helperd/HelperServer.h"

#include <string>

namespace helperd {

inline constexpr const char* applicationIdentifier = "app.gettovrel";

bool peerAllowed(const Peer& peer, const std::string& ownTeam);

}  // namespace helperd
