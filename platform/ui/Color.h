#pragma once
// Colours as the system's code names them: semantic colours (label, secondary and tertiary label,
// separator, the system accent colours) that take a light and a dark value, resolved for the
// appearance in force when something is drawn, and plain fixed colours.
//
// Names: "label", "secondaryLabel", "tertiaryLabel", "separator", "systemGreen", "systemOrange",
// "systemBlue", "systemGray", "systemRed". Color::named() with any other name gives the label colour
// and writes one "[Tovrel] " line naming the unknown colour (a wrong name must not crash a drawing).
//
// Plain values; any thread (named() logs from the calling thread).

#include "platform/SystemAppearance.h"

#include <string>
#include <string_view>

namespace ui {

using platform::Appearance;

struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Rgba&) const = default;
};

class Color {
public:
    static Color labelColor();
    static Color secondaryLabelColor();
    static Color tertiaryLabelColor();
    static Color separatorColor();
    static Color systemGreenColor();
    static Color systemOrangeColor();
    static Color systemBlueColor();
    static Color systemGrayColor();
    static Color systemRedColor();

    // A semantic colour by its name (see above); unknown names give the label colour.
    static Color named(std::string_view name);
    // Whether `name` is a semantic colour of this platform.
    static bool isKnownName(std::string_view name);
    // A fixed colour, the same in both appearances (components 0 to 1).
    static Color rgba(double red, double green, double blue, double alpha = 1);

    // The semantic name, or "" for a fixed colour.
    const std::string& name() const { return name_; }
    bool isSemantic() const { return !name_.empty(); }
    Rgba resolved(Appearance appearance) const;

    bool operator==(const Color&) const = default;

private:
    Color(std::string name, Rgba light, Rgba dark) : name_(std::move(name)), light_(light), dark_(dark) {}
    std::string name_;
    Rgba light_;
    Rgba dark_;
};

}  // namespace ui
