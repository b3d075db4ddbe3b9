/*
 * Derives new window frames by arithmetic alone, passing the requested size through unchanged.
 */
#include "windows/WindowGeometry.h"

#include <algorithm>
#include <cmath>

namespace WindowGeometry {

ui::Rect resizedKeepingTopLeft(const ui::Rect& frame, ui::Size size) { return {frame.x, frame.y, size.width, size.height}; }

ui::Rect centred(const ui::Rect& screen, ui::Size size) {
    const double x = std::round(screen.x + (screen.width - size.width) / 2);
    const double y = std::round(screen.y + (screen.height - size.height) / 2);
    // Height 560 on a 500-high screen at y 25 rounds to -5; max restores 25, so the excess
    // overhangs the bottom.
    return {std::max(screen.x, x), std::max(screen.y, y), size.width, size.height};
}

}  // namespace WindowGeometry
