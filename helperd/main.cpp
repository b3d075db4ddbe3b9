// The privileged helper daemon: run as root by launchd once the user approved it; switches system
// sleep off and on for the application over its socket. Reads no arguments, environment or files.

#include "engine/HelperProtocol.h"
#include "helperd/HelperServer.h"
#include "helperd/PeerCheck.h"
#include "helperd/Pmset.h"
#include "platform/CodeIdentityRecord.h"

#ifndef TOVREL_TEAM_ID
#define TOVREL_TEAM_ID ""
#endif

TOVREL_CODE_IDENTITY("app.gettovrel.helper", TOVREL_TEAM_ID);

int main() {
    // The daemon's own team is the one its peers must carry; without one it serves only root.
    const auto own = platform::CodeIdentityRecord::ownRecord();
    const std::string team = own ? own->team : std::string();
    return helperd::serve(
        HelperProtocol::socketPath, [team](const helperd::Peer& peer) { return helperd::peerAllowed(peer, team); },
        helperd::startPmset);
}
