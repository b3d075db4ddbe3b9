#include "engine/VirtualDisplay.h"

#include "engine/DisplayTag.h"
#include "platform/Log.h"
#include "platform/Services.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kDiagonalMillimeters = 609.6;  // a 24-inch panel: 24 x 25.4 mm

}  // namespace

// The platform takes sizes as unsigned 32-bit numbers; a size outside that range (or zero) cannot
// describe a display, so such a mode is left out rather than wrapped around.
bool VirtualDisplay::fitsPlatform(const Mode& m) {
    constexpr std::int64_t limit = std::int64_t{1} << 32;
    for (std::int64_t v : {m.pixelsWide, m.pixelsHigh, m.pointsWide, m.pointsHigh})
        if (v <= 0 || v >= limit) return false;
    return std::isfinite(m.refreshRate) && m.refreshRate >= 0;
}

VirtualDisplay::VirtualDisplay() = default;
VirtualDisplay::~VirtualDisplay() = default;

std::vector<VirtualDisplay::Mode> VirtualDisplay::effectiveTable(const std::optional<std::vector<Mode>>& modes) {
    std::vector<Mode> table;
    if (modes)
        std::copy_if(modes->begin(), modes->end(), std::back_inserter(table), fitsPlatform);
    if (table.empty()) table.push_back(Mode{1920, 1080, 1920, 1080, 60.0});
    return table;
}

void VirtualDisplay::enable(const std::optional<std::vector<Mode>>& modes) {
    if (isActive_) return;
    const std::vector<Mode> table = effectiveTable(modes);

    // The largest width and the largest height, each on its own: they may come from different modes.
    std::int64_t w = 0, h = 0;
    for (const auto& m : table) {
        w = std::max(w, m.pixelsWide);
        h = std::max(h, m.pixelsHigh);
    }

    auto& platformDisplays = platform::Service<platform::VirtualDisplays>::get();
    auto descriptor = platformDisplays.makeDescriptor();
    if (!descriptor) return;

    descriptor->queue = platform::CallbackQueue::globalUserInteractive;
    descriptor->name = std::string(displayName);
    descriptor->whitePoint = {0.95, 1.0};
    descriptor->redPrimary = {0.454, 0.242};
    descriptor->greenPrimary = {0.353, 0.674};
    descriptor->bluePrimary = {0.157, 0.084};
    descriptor->maxPixelsWide = static_cast<std::uint32_t>(w);
    descriptor->maxPixelsHigh = static_cast<std::uint32_t>(h);
    // The physical size of a panel with this aspect and a 24-inch diagonal. Two squares of sizes
    // near 2^32 overflow 64 bits, so the sum is formed in 128 bits; where 64 bits suffice the
    // result is the same.
    const __int128 sumOfSquares = static_cast<__int128>(w) * w + static_cast<__int128>(h) * h;
    const double k = kDiagonalMillimeters / std::sqrt(static_cast<double>(sumOfSquares));
    descriptor->widthMillimeters = static_cast<double>(w) * k;
    descriptor->heightMillimeters = static_cast<double>(h) * k;
    descriptor->serialNum = DisplayTag::serial;
    descriptor->productID = 1;
    descriptor->vendorID = DisplayTag::vendor;

    auto display = platformDisplays.createDisplay(*descriptor);
    if (!display) {
        platform::logLine("[Tovrel] VirtualDisplay: CGVirtualDisplay init returned nil");
        return;
    }

    auto settings = platformDisplays.makeSettings();
    if (!settings) return;  // the display just made is dropped with `display`
    settings->hiDPI = true;
    settings->modes.clear();
    // Modes go to the platform in points; the pixel sizes reach it only through the maximum above.
    for (const auto& m : table) {
        auto mode = platformDisplays.makeMode(static_cast<std::uint32_t>(m.pointsWide),
                                              static_cast<std::uint32_t>(m.pointsHigh), m.refreshRate);
        if (mode) settings->modes.push_back(*mode);
    }

    if (!display->applySettings(*settings)) {
        platform::logLine("[Tovrel] VirtualDisplay: applySettings failed");
        return;  // dropping `display` removes the half-made display again
    }
    display_ = std::move(display);
    isActive_ = true;
}

void VirtualDisplay::disable() {
    if (!isActive_) return;
    display_.reset();
    isActive_ = false;
}
