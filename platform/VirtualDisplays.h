#pragma once
// Virtual displays: extra displays that no hardware backs, made by the application.
//
// A display is described by a VirtualDisplayDescriptor, created from it, and given its modes by
// applying VirtualDisplaySettings. It exists, online and carrying the descriptor's name, vendor,
// product and serial numbers, exactly as long as the VirtualDisplayObject is held: destroying the
// object removes the display from the lists. With the HiDPI flag set, each applied mode is offered
// at its point size with twice as many pixels (when that fits the descriptor's maximum pixel size)
// and also at one pixel per point.
//
// Failure: makeDescriptor(), makeSettings() and makeMode() give nullopt and createDisplay() gives
// nullptr when the platform makes none; applySettings() answers false when it refuses the settings.
// Thread safety: main thread only. The platform runs none of the application's code on the
// descriptor's queue here: it delivers no callbacks.

#include "platform/Displays.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChromaticityPoint {
    double x = 0;
    double y = 0;
};

// Where the platform would deliver its own callbacks about the display.
enum class CallbackQueue { none, globalUserInteractive };

struct VirtualDisplayDescriptor {
    CallbackQueue queue = CallbackQueue::none;
    std::string name;
    ChromaticityPoint whitePoint;
    ChromaticityPoint redPrimary;
    ChromaticityPoint greenPrimary;
    ChromaticityPoint bluePrimary;
    std::uint32_t maxPixelsWide = 0;
    std::uint32_t maxPixelsHigh = 0;
    double widthMillimeters = 0;
    double heightMillimeters = 0;
    std::uint32_t serialNum = 0;
    std::uint32_t productID = 0;
    std::uint32_t vendorID = 0;
};

// A mode as given to the platform: a size in points and a refresh rate.
struct VirtualDisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double refreshRate = 0;
};

struct VirtualDisplaySettings {
    bool hiDPI = false;
    std::vector<VirtualDisplayMode> modes;
};

// Holding it keeps the display in existence.
class VirtualDisplayObject {
public:
    virtual ~VirtualDisplayObject() = default;
    virtual DisplayID displayID() const = 0;
    virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
};

class VirtualDisplays {
public:
    virtual ~VirtualDisplays() = default;
    virtual std::optional<VirtualDisplayDescriptor> makeDescriptor() = 0;
    virtual std::unique_ptr<VirtualDisplayObject> createDisplay(const VirtualDisplayDescriptor& descriptor) = 0;
    virtual std::optional<VirtualDisplaySettings> makeSettings() = 0;
    virtual std::optional<VirtualDisplayMode> makeMode(std::uint32_t width, std::uint32_t height,
                                                       double refreshRate) = 0;
};

}  // namespace platform
