#pragma once
// Virtual displays (platform/VirtualDisplays.h) on the simulated Mac's display server.
//
// createDisplay() adds an entry to state["displays"]["virtual"] that carries the calling process's
// pid, so the display disappears with the process even if it dies without cleaning up; destroying the
// returned object removes the entry. applySettings() gives the display its modes (HiDPI: each mode at
// two pixels per point when that fits the maximum pixel size, plus the one-pixel-per-point mode as a
// duplicate low-resolution mode) and makes the first of them current. A display appearing or
// disappearing is a change of the arrangement, where an armed resolution shift fires. The armed
// faults "virtualDisplay": "create" / "settings" make the next creation or settings fail.
//
// Thread safety: main thread only. Failure: a machine state that cannot be written makes creation
// give nullptr and applySettings() answer false.

#include "platform/VirtualDisplays.h"

namespace sim {

class SimVirtualDisplays : public platform::VirtualDisplays {
public:
    std::optional<platform::VirtualDisplayDescriptor> makeDescriptor() override;
    std::unique_ptr<platform::VirtualDisplayObject> createDisplay(
        const platform::VirtualDisplayDescriptor& descriptor) override;
    std::optional<platform::VirtualDisplaySettings> makeSettings() override;
    std::optional<platform::VirtualDisplayMode> makeMode(std::uint32_t width, std::uint32_t height,
                                                         double refreshRate) override;
};

}  // namespace sim
