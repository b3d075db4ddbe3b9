/*
 * Finds displays by walking DisplayList::online() and changes them by two routes. Mirroring goes
 * through configure(), which brackets one change between a begin and a complete or cancel; a mode
 * switch picks an exact entry from the display's own mode list and applies it directly, outside
 * such a transaction. The display service is fetched at each use, and no display ID or mode is
 * kept between calls.
 */
#include "engine/DisplayMirror.h"

#include "engine/DisplayList.h"
#include "engine/DisplayTag.h"
#include "platform/Displays.h"
#include "platform/Services.h"

#include <algorithm>
#include <functional>

namespace DisplayMirror {
namespace {

using platform::DisplayError;

platform::Displays& displays() { return platform::Service<platform::Displays>::get(); }

// One display-configuration transaction around `body`, lasting for the login session.
bool configure(const std::function<DisplayError(platform::DisplayConfigRef)>& body) {
    platform::DisplayConfigRef config = 0;
    // A zero handle counts as a failed begin even when success is reported, so `body` never runs
    // on a null configuration; nothing is cancelled here.
    if (displays().beginConfiguration(config) != DisplayError::success || config == 0) return false;
    if (body(config) != DisplayError::success) {
        displays().cancelConfiguration(config);
        return false;
    }
    return displays().completeConfiguration(config, platform::ConfigureOption::forSession) == DisplayError::success;
}

// All four sizes must match, because one point size can be listed with several pixel sizes:
// 1280x720 points over 2560x1440 pixels is a HiDPI mode, over 1280x720 pixels it is not. The first
// match wins, whatever its refresh rate.
std::optional<platform::DisplayMode> findMode(std::uint32_t display, int pointsWide, int pointsHigh, int pixelsWide,
                                              int pixelsHigh) {
    auto modes = displays().copyAllDisplayModes(display, /*showDuplicateLowResolutionModes=*/true);
    if (!modes) return std::nullopt;
    for (const auto& m : *modes)
        if (m.width == pointsWide && m.height == pointsHigh && m.pixelWidth == pixelsWide &&
            m.pixelHeight == pixelsHigh)
            return m;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> phantomDisplayID() {
    for (auto id : DisplayList::online())
        if (displays().vendorNumber(id) == DisplayTag::vendor && displays().serialNumber(id) == DisplayTag::serial)
            return id;
    return std::nullopt;
}

bool builtinIsInOnlineList() {
    for (auto id : DisplayList::online())
        if (displays().isBuiltin(id)) return true;
    return false;
}

bool isMirrored(std::uint32_t display) { return displays().mirrorsDisplay(display) != platform::kNullDisplay; }

bool mirror(std::uint32_t display, std::uint32_t master) {
    return configure([&](platform::DisplayConfigRef c) { return displays().configureMirrorOfDisplay(c, display, master); });
}

// Naming the null display as master ends the mirroring; isMirrored() tests for the same value.
bool unmirror(std::uint32_t display) {
    return configure([&](platform::DisplayConfigRef c) {
        return displays().configureMirrorOfDisplay(c, display, platform::kNullDisplay);
    });
}

bool setLogicalMode(std::uint32_t display, int pointsWide, int pointsHigh, int pixelsWide, int pixelsHigh) {
    // Only the two widths are compared: a current mode that differs only in height or refresh rate
    // counts as already set.
    if (auto current = displays().copyDisplayMode(display))
        if (current->width == pointsWide && current->pixelWidth == pixelsWide) return true;
    // Also reached when the current mode cannot be read: the switch is then attempted without
    // knowing what is set.
    auto mode = findMode(display, pointsWide, pointsHigh, pixelsWide, pixelsHigh);
    if (!mode) return false;
    return displays().setDisplayMode(display, *mode) == DisplayError::success;
}

}  // namespace DisplayMirror
