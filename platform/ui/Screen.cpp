/*
 * Asks the display service for its active displays and lays them out in one row from x = 0, in the
 * order reported.
 */
#include "platform/ui/Screen.h"

#include "platform/Services.h"

namespace ui {

std::vector<Screen> Screen::screens() {
    std::vector<Screen> out;
    if (!platform::Service<platform::Displays>::installed()) return out;
    auto& displays = platform::Service<platform::Displays>::get();
    std::uint32_t count = 0;
    // The first call passes no buffer and only learns the count; the second fills a buffer of that
    // size, and its own count then sets the final length.
    if (displays.getActiveDisplayList({}, count) != platform::DisplayError::success || count == 0) return out;
    std::vector<platform::DisplayID> ids(count);
    if (displays.getActiveDisplayList(ids, count) != platform::DisplayError::success) return out;
    ids.resize(count);
    double x = 0;
    for (platform::DisplayID id : ids) {
        const auto mode = displays.copyDisplayMode(id);
        const double w = mode ? static_cast<double>(mode->width) : 0;
        const double h = mode ? static_cast<double>(mode->height) : 0;
        // A mode 1440 wide with 2880 pixels gives 2.0. Without a mode the scale is 1.0 and the
        // frame is empty.
        const double scale = mode && mode->width > 0 ? static_cast<double>(mode->pixelWidth) / mode->width : 1.0;
        platform::Json description = platform::Json::object();
        description["NSScreenNumber"] = id;
        description["NSDeviceSize"] = {{"width", w}, {"height", h}};
        out.emplace_back(displays.localizedName(id), std::move(description), Rect{x, 0, w, h}, scale);
        // After a screen 1440 wide, the next one starts at x = 1440.
        x += w;
    }
    return out;
}

std::optional<Screen> Screen::mainScreen() {
    auto all = screens();
    if (all.empty()) return std::nullopt;
    return all.front();
}

}  // namespace ui
