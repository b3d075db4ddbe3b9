// Program entry of the menu-bar application.

#include "duck/IconRenderer.h"
#include "platform/CodeIdentityRecord.h"

#include <cstdio>
#include <cstdlib>

#ifndef TOVREL_TEAM_ID
#define TOVREL_TEAM_ID ""
#endif

// The application's code identity: the helper daemon serves a non-root peer only if it carries it.
TOVREL_CODE_IDENTITY("app.gettovrel", TOVREL_TEAM_ID);

int main() {
    // The icon dump comes before everything else: no application object, no instance check. The
    // variable counts when present, whatever its value (an empty one too).
    if (std::getenv("TOVREL_DUMPICONS")) {
        IconRenderer::dumpToDisk();
        return 0;
    }
    std::fprintf(stderr, "[Tovrel] The menu-bar controller is not built yet; nothing to run.\n");
    return 0;
}
