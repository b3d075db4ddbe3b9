#pragma once
// DisplayMirror: finds the program's virtual display among the online displays, tells whether the
// built-in panel is online, makes one display mirror another or stop, and switches a display to a
// given logical resolution. Stateless; the mirroring it sets up is the window server's and lasts
// until it is undone or the user logs out.
//
// Guarantees: mirror changes go through one display-configuration transaction each; a transaction
// whose change fails is cancelled, so no half-made change is left behind.
// Failure: nothing is written; every failure is a false or absent result.
// Thread: main thread only; every call is synchronous.

#include <cstdint>
#include <optional>
#include <vector>

namespace DisplayMirror {

// The first online display carrying the virtual display's tag; absent when none is online.
std::optional<std::uint32_t> phantomDisplayID();
bool builtinIsInOnlineList();
bool isMirrored(std::uint32_t display);
// Makes `display` a mirror of `master`; true when the change was completed.
bool mirror(std::uint32_t display, std::uint32_t master);
bool unmirror(std::uint32_t display);
// Switches `display` to the mode of exactly these sizes; true when it already has the two widths or
// the switch succeeded.
bool setLogicalMode(std::uint32_t display, int pointsWide, int pointsHigh, int pixelsWide, int pixelsHigh);

}  // namespace DisplayMirror
