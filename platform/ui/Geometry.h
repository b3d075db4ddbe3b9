#pragma once
// Points, sizes and rectangles of the user interface, in points. Screen coordinates have their
// origin at the top left of the main screen and y growing downwards (as the window system here
// has them). Plain values; any thread.

#include <algorithm>

namespace ui {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    Size size() const { return {width, height}; }
    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    Rect offsetBy(double dx, double dy) const { return {x + dx, y + dy, width, height}; }
    bool operator==(const Rect&) const = default;
};

// The edge of a positioning rectangle a panel is attached to, named as the platform names them in
// a view's own (bottom-up) coordinates: minY is the lower edge, so a panel shown at minY of a
// status bar button hangs below the menu bar.
enum class RectEdge { minX = 0, minY = 1, maxX = 2, maxY = 3 };

}  // namespace ui
