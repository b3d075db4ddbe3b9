/*
 * Decides on a peer by its user id if that is root, otherwise by its process's code identity.
 */
#include "helperd/PeerCheck.h"

#include "platform/ProcessCodePolicy.h"

namespace helperd {

bool peerAllowed(const Peer& peer, const std::string& ownTeam) {
    if (peer.uid == 0) return true;
    // Without this, an empty team could match an identity without one.
    if (ownTeam.empty()) return false;
    const auto identity = platform::CodeIdentityRecord::validIdentityOfProcess(peer.pid, peer.pidfd);
    return identity && identity->identifier == applicationIdentifier && identity->team == ownTeam;
}

}  // namespace helperd
