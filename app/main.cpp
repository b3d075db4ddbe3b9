// Program entry of the menu-bar application.

#include "platform/CodeIdentityRecord.h"

#include <cstdio>

#ifndef TOVREL_TEAM_ID
#define TOVREL_TEAM_ID ""
#endif

// The application's code identity: the helper daemon serves a non-root peer only if it carries it.
TOVREL_CODE_IDENTITY("app.gettovrel", TOVREL_TEAM_ID);

int main() {
    std::fprintf(stderr, "[Tovrel] The menu-bar controller is not built yet; nothing to run.\n");
    return 0;
}
