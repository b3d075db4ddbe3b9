#pragma once
// The window server's displays: the online and active lists, each display's identity and modes, the
// display mode switch, and display-configuration transactions that set up or tear down mirroring.
//
// Displays are named by 32-bit ids; 0 is the null display. "Online" means connected (the built-in
// panel stops being online when the lid closes), "active" means online and drawable.
//
// Lists follow the two-call pattern of the platform: with an empty `room` a list call only reports
// the count; with room it writes at most room.size() ids and reports how many it wrote. A display
// that appears between the two calls is therefore not listed.
//
// Configuration transactions: beginConfiguration() opens one; configureMirrorOfDisplay() records a
// change in it (master 0 stops mirroring); completeConfiguration() applies every recorded change at
// once or none of them, and closes the transaction either way; cancelConfiguration() drops it.
//
// Failure: every operation that can fail answers a DisplayError (queries of an unknown display give
// 0, false, "" or nullopt). Thread safety: main thread only.

#include "platform/EventSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

using DisplayID = std::uint32_t;
constexpr DisplayID kNullDisplay = 0;

enum class DisplayError : int {
    success = 0,
    failure = 1000,
    illegalArgument = 1001,
    invalidConnection = 1002,
    cannotComplete = 1004,
    invalidOperation = 1010,
};

// How long a completed configuration lasts.
enum class ConfigureOption : int {
    forAppOnly = 0,    // until the application quits
    forSession = 1,    // until the user logs out, not stored
    permanently = 2,   // stored in the user's display preferences
};

struct DisplayMode {
    std::uint32_t modeNumber = 0;    // identity within its display's mode list
    std::int64_t width = 0;          // logical points
    std::int64_t height = 0;
    std::int64_t pixelWidth = 0;     // device pixels
    std::int64_t pixelHeight = 0;
    double refreshRate = 0;          // hertz; 0 when the display gives none (built-in panels often do)
    bool usableForDesktopGUI = true;

    bool operator==(const DisplayMode&) const = default;
};

using DisplayConfigRef = std::uint64_t;  // 0: no configuration

class Displays {
public:
    virtual ~Displays() = default;

    virtual DisplayError getOnlineDisplayList(std::span<DisplayID> room, std::uint32_t& count) = 0;
    virtual DisplayError getActiveDisplayList(std::span<DisplayID> room, std::uint32_t& count) = 0;

    virtual bool isBuiltin(DisplayID display) = 0;
    virtual std::uint32_t vendorNumber(DisplayID display) = 0;
    virtual std::uint32_t modelNumber(DisplayID display) = 0;
    virtual std::uint32_t serialNumber(DisplayID display) = 0;
    // The name the system shows for the display ("" when unknown).
    virtual std::string localizedName(DisplayID display) = 0;
    // The display this one mirrors, or kNullDisplay when it mirrors none.
    virtual DisplayID mirrorsDisplay(DisplayID display) = 0;

    virtual std::optional<DisplayMode> copyDisplayMode(DisplayID display) = 0;
    // Every mode, in the system's order; duplicate low-resolution modes only when asked. nullopt for
    // an unknown display.
    virtual std::optional<std::vector<DisplayMode>> copyAllDisplayModes(DisplayID display,
                                                                        bool showDuplicateLowResolutionModes) = 0;
    virtual DisplayError setDisplayMode(DisplayID display, const DisplayMode& mode) = 0;

    virtual DisplayError beginConfiguration(DisplayConfigRef& config) = 0;
    virtual DisplayError configureMirrorOfDisplay(DisplayConfigRef config, DisplayID display, DisplayID master) = 0;
    virtual DisplayError completeConfiguration(DisplayConfigRef config, ConfigureOption option) = 0;
    virtual DisplayError cancelConfiguration(DisplayConfigRef config) = 0;

    // Calls back once per change of the arrangement: a display added or removed, going on or off
    // line, a mode switched, mirroring set up or torn down. nullptr when no notification can be had
    // (the default, for implementations that offer none).
    virtual std::unique_ptr<EventSource> createReconfigurationSource(std::function<void()> callback) {
        (void)callback;
        return nullptr;
    }
};

}  // namespace platform
