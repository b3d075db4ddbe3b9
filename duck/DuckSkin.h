#pragma once
// A duck skin: the look of the menu-bar duck, chosen by its id (the preferences store keeps the
// id of the chosen skin). Header-only and free of Qt, so that code which only needs a skin's id
// (the preferences store in engine/) does not depend on the drawing code.
// Thread safety: the built-in skins are made once, on first use, safely from any thread.

#include <string>

struct DuckSkin {
    std::string id;    // stable id, stored in the preferences
    std::string name;  // display name

    // The built-in classic skin ("classic", "Classic"): the default when no skin was chosen.
    static const DuckSkin& classic() {
        static const DuckSkin skin{"classic", "Classic"};
        return skin;
    }
};
