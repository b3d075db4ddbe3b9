// The privileged helper daemon: run as root by launchd once the user approved it; switches system
// sleep off and on for the application over its socket. Reads no arguments or files; of its
// environment only SIMMAC_ROOT, the simulated Mac it serves, which launchd hands its jobs.

#include "engine/HelperProtocol.h"
#include "helperd/HelperServer.h"
#include "helperd/PeerCheck.h"
#include "helperd/Pmset.h"
#include "platform/CodeIdentityRecord.h"

#include <cstdlib>

#ifndef TOVREL_TEAM_ID
#define TOVREL_TEAM_ID ""
#endif
#ifndef TOVREL_SIM_DEFAULT_ROOT
#error "TOVREL_SIM_DEFAULT_ROOT must name the simulated Mac's folder when SIMMAC_ROOT does not"
#endif

TOVREL_CODE_IDENTITY("app.gettovrel.helper", TOVREL_TEAM_ID);

int main() {
    // The daemon's own team is the one its peers must carry; without one it serves only root.
    const auto own = platform::CodeIdentityRecord::ownRecord();
    const std::string team = own ? own->team : std::string();
    // A Mac has one /var/run: the socket lies in the folder of the Mac this daemon serves, the one
    // its pmset switches, so that each simulated Mac's application reaches its own Mac's daemon.
    const char* machine = std::getenv("SIMMAC_ROOT");
    return helperd::serve(
        {machine && *machine ? machine : TOVREL_SIM_DEFAULT_ROOT, HelperProtocol::socketPath},
        [team](const helperd::Peer& peer) { return helperd::peerAllowed(peer, team); }, helperd::startPmset);
}
