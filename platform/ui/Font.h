#pragma once
// Fonts as the system's code asks for them: the system font or the menu font at a size in points
// with a weight. Size 0 means the platform's standard size for that kind (13 points for the system
// font, 14 for the menu font). The drawing side maps points to pixels one to one.
//
// Plain values; any thread.

namespace ui {

enum class FontWeight { regular, medium, semibold, bold };

class Font {
public:
    enum class Kind { system, menu };

    static constexpr double systemFontSize = 13;
    static constexpr double smallSystemFontSize = 11;
    static constexpr double menuFontSize = 14;

    static Font systemFont(double size, FontWeight weight = FontWeight::regular) { return {Kind::system, size, weight}; }
    static Font boldSystemFont(double size) { return {Kind::system, size, FontWeight::bold}; }
    static Font menuFont(double size) { return {Kind::menu, size, FontWeight::regular}; }

    Kind kind() const { return kind_; }
    // The size asked for (0: the standard size).
    double requestedSize() const { return size_; }
    // The size in points the font is drawn at.
    double pointSize() const {
        if (size_ > 0) return size_;
        return kind_ == Kind::menu ? menuFontSize : systemFontSize;
    }
    FontWeight weight() const { return weight_; }

    bool operator==(const Font&) const = default;

private:
    Font(Kind kind, double size, FontWeight weight) : kind_(kind), size_(size), weight_(weight) {}
    Kind kind_;
    double size_;
    FontWeight weight_;
};

}  // namespace ui
