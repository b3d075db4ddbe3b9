#pragma once
// The screens the user has: one per active display of the display server (platform::Displays), in
// its order, the first being the main screen. Each has its name, its device description (a JSON
// object whose "NSScreenNumber" is the display id), its frame in points (screens stand side by side
// from the main screen's origin) and its scale.
//
// screens() asks the display server afresh on each call; empty without one. Thread: main thread.

#include "platform/Displays.h"
#include "platform/Json.h"
#include "platform/ui/Geometry.h"

#include <optional>
#include <string>
#include <vector>

namespace ui {

class Screen {
public:
    static std::vector<Screen> screens();
    static std::optional<Screen> mainScreen();

    const std::string& localizedName() const { return name_; }
    const platform::Json& deviceDescription() const { return description_; }
    Rect frame() const { return frame_; }
    double backingScaleFactor() const { return scale_; }

    Screen(std::string name, platform::Json description, Rect frame, double scale)
        : name_(std::move(name)), description_(std::move(description)), frame_(frame), scale_(scale) {}

private:
    std::string name_;
    platform::Json description_;
    Rect frame_;
    double scale_;
};

}  // namespace ui
