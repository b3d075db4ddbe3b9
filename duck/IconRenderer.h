#pragma once
// IconRenderer: ready images of the menu-bar duck for every state of the status item, the caches
// that keep them, the larger About duck, and the icon dump.
//
// Every 22-point image draws through its handler with the active skin and appearance of the moment
// it is rendered; its template flag is fixed when it is made, from the active skin then. Cached
// lookups hand back the same image object until invalidateCache(), which the owner calls when the
// appearance changes or the user picks another skin. Tween frames (iconWarped) and the About image
// are made fresh on each call.
//
// The idle image (icon(false)) is the only one drawn with the skin's off colours and custom shapes;
// the sleeping-Z and tween frames draw the plain duck in the normal colours.
//
// dumpToDisk() writes every frame as PNG into the fixed folder "/tmp/tovrel-icons" and always
// returns. That folder is shared by every user of the machine, so a folder that is a symbolic link or
// belongs to another user is refused (one "[IconDump] " line says why), and each file is written as
// a new file renamed into place, so a link planted under a file's name is replaced, never followed.
//
// Thread: main thread only.

#include "duck/DuckImage.h"
#include "duck/IconDrawing.h"

#include <memory>
#include <optional>
#include <string>

namespace IconRenderer {

using Image = std::shared_ptr<const DuckImage>;

Image icon(bool active);
Image walkIcon(WalkPhase phase);
Image iconBlink();
// The sleeping duck, with the Z glyph of `phase` when given (cached under −1 when not).
Image iconOffZ(std::optional<int> phase = std::nullopt);
// One frame of the tween; never cached.
Image iconWarped(double dx, double dy, DuckEyes eyes);
// The engaged duck in the Classic skin at size × size points; never a template, never cached.
Image aboutIcon(double size);
void invalidateCache();

inline constexpr const char* dumpFolder = "/tmp/tovrel-icons";
void dumpToDisk();
// The dump into another folder, with the same rules (tests). Missing parent folders are made.
void dumpToFolder(const std::string& folder);

}  // namespace IconRenderer
