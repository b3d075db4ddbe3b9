#pragma once
// Window geometry as pure functions on rectangles (screen coordinates, origin top left, y down), so
// the rules are tested without a window on screen.
//
// Any thread; nothing fails.

#include "platform/ui/Geometry.h"

namespace WindowGeometry {

// The frame a window gets when it is resized to `size`: its left edge and its top edge stay where
// they are, so it grows or shrinks downwards.
ui::Rect resizedKeepingTopLeft(const ui::Rect& frame, ui::Size size);

// The frame of `size` centred in `screen` (its visible area), moved inside it where it is larger
// than the screen, so the title bar stays reachable.
ui::Rect centred(const ui::Rect& screen, ui::Size size);

}  // namespace WindowGeometry
