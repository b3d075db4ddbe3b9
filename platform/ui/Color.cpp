#include "platform/ui/Color.h"

#include "platform/Log.h"

#include <array>

namespace ui {
namespace {

constexpr Rgba rgb255(int r, int g, int b, double a = 1) { return {r / 255.0, g / 255.0, b / 255.0, a}; }

struct Entry {
    std::string_view name;
    Rgba light;
    Rgba dark;
};

// Light and dark values. Every one of them drawn as text reads at 4.5:1 or more against the
// windows, menus and panels it stands on (WCAG 2.1 AA), so the accent colours are deeper in light
// than the bright fills they are known by, and the faint labels are not as faint.
constexpr std::array<Entry, 9> kColors{{
    {"label", rgb255(0, 0, 0, 0.85), rgb255(255, 255, 255, 0.85)},
    {"secondaryLabel", rgb255(0, 0, 0, 0.6), rgb255(255, 255, 255, 0.6)},
    {"tertiaryLabel", rgb255(0, 0, 0, 0.55), rgb255(255, 255, 255, 0.52)},
    {"separator", rgb255(0, 0, 0, 0.1), rgb255(255, 255, 255, 0.1)},
    {"systemGreen", rgb255(24, 120, 40), rgb255(50, 215, 75)},
    {"systemOrange", rgb255(168, 74, 0), rgb255(255, 159, 10)},
    {"systemBlue", rgb255(0, 102, 214), rgb255(90, 172, 255)},
    {"systemGray", rgb255(106, 106, 111), rgb255(168, 168, 172)},
    {"systemRed", rgb255(204, 20, 10), rgb255(255, 132, 124)},
}};

const Entry* find(std::string_view name) {
    for (const Entry& e : kColors)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace

Color Color::named(std::string_view name) {
    const Entry* e = find(name);
    if (!e) {
        platform::logLine("[Tovrel] unknown colour \"" + std::string(name) + "\"; drawing it in the label colour");
        e = &kColors[0];
    }
    return Color(std::string(e->name), e->light, e->dark);
}

bool Color::isKnownName(std::string_view name) { return find(name) != nullptr; }

Color Color::rgba(double red, double green, double blue, double alpha) {
    const Rgba c{red, green, blue, alpha};
    return Color("", c, c);
}

Color Color::labelColor() { return named("label"); }
Color Color::secondaryLabelColor() { return named("secondaryLabel"); }
Color Color::tertiaryLabelColor() { return named("tertiaryLabel"); }
Color Color::separatorColor() { return named("separator"); }
Color Color::systemGreenColor() { return named("systemGreen"); }
Color Color::systemOrangeColor() { return named("systemOrange"); }
Color Color::systemBlueColor() { return named("systemBlue"); }
Color Color::systemGrayColor() { return named("systemGray"); }
Color Color::systemRedColor() { return named("systemRed"); }

Rgba Color::resolved(Appearance appearance) const { return appearance == Appearance::darkAqua ? dark_ : light_; }

}  // namespace ui
