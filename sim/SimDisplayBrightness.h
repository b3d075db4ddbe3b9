#pragma once
// The built-in panel's brightness library (platform/DisplayBrightness.h) on the simulated Mac.
//
// The library opens at its system path unless the state says it is missing
// (state["displays"]["builtin"]["brightnessService"] false). Its two functions read and write
// state["displays"]["builtin"]["brightness"]; they answer nonzero for any display that is not the
// built-in panel or while the panel is not active (lid closed), as the real library cannot reach an
// offline panel. A written level is clamped to 0..1.
//
// Thread safety: main thread only. Failure: an unwritable machine state makes a write answer nonzero.

#include "platform/DisplayBrightness.h"

namespace sim {

class SimDisplayBrightness : public platform::DisplayBrightness {
public:
    static constexpr const char* kLibraryPath =
        "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices";

    bool openLibrary(const std::string& path) override;
    platform::GetBrightnessFunction lookupGet(const std::string& symbol) override;
    platform::SetBrightnessFunction lookupSet(const std::string& symbol) override;

private:
    bool open_ = false;
};

}  // namespace sim
