#pragma once
// The system status bar at the right end of the menu bar, its status items and their buttons.
//
// StatusBar::system().statusItem(length) makes an item; the bar shows it for as long as the caller
// keeps the returned pointer (dropping it, or removeStatusItem, takes it off the bar). Items stand
// right to left in the order they were made, the newest leftmost.
//
// A button shows an image, a title, or both as its image position says; a template image is drawn
// in the bar's text colour. A click on the button (or performClick) opens the item's menu under the
// button when the item has one (a click while that menu is open closes it), otherwise runs the
// button's action. The button is highlighted exactly while its menu is open.
//
// frame() is the button's rectangle on screen, the anchor of a panel shown under it; it is empty
// while no menu bar shows the item (tests without Qt). The menu bar on screen registers itself as
// the bar's view to answer it, and listens to the bar's changes to repaint.
//
// Thread: main thread only.

#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "platform/ui/Listeners.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class Menu;
class StatusItem;
class StatusBar;

// With the platform's values.
enum class ImagePosition : int {
    noImage = 0,
    imageOnly = 1,
    imageLeft = 2,
    imageRight = 3,
    imageBelow = 4,
    imageAbove = 5,
    imageOverlaps = 6,
    imageLeading = 7,
    imageTrailing = 8,
};

class StatusBarButton {
public:
    const ImageRef& image() const { return image_; }
    void setImage(ImageRef image);
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    ImagePosition imagePosition() const { return imagePosition_; }
    void setImagePosition(ImagePosition position);
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string toolTip);

    // Run by a click when the item has no menu.
    void setAction(std::function<void()> action);
    bool hasAction() const { return static_cast<bool>(action_); }

    // Drawn pressed (while its menu is open).
    bool isHighlighted() const { return highlighted_; }
    void highlight(bool on);

    // On screen, in screen coordinates; empty when not shown.
    Rect frame() const;
    // The button's own rectangle: origin 0, the frame's size.
    Rect bounds() const;

    void performClick();

    StatusItem& statusItem() const { return *item_; }

private:
    friend class StatusItem;
    explicit StatusBarButton(StatusItem* item) : item_(item) {}
    void changed();

    StatusItem* item_;
    ImageRef image_;
    std::string title_;
    ImagePosition imagePosition_ = ImagePosition::imageLeft;
    std::string toolTip_;
    std::function<void()> action_;
    bool highlighted_ = false;
};

class StatusItem {
public:
    static constexpr double variableLength = -1;
    static constexpr double squareLength = -2;

    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    double length() const { return length_; }
    void setLength(double length);
    bool isVisible() const { return visible_; }
    void setVisible(bool visible);

    // Never nullptr for an item of this bar.
    StatusBarButton* button() { return &button_; }
    const StatusBarButton* button() const { return &button_; }

    const std::shared_ptr<Menu>& menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu);

    StatusBar& statusBar() const { return *bar_; }

private:
    friend class StatusBar;
    friend class StatusBarButton;
    StatusItem(StatusBar* bar, double length) : bar_(bar), length_(length), button_(this) {}
    void changed();

    StatusBar* bar_;
    double length_;
    bool visible_ = true;
    StatusBarButton button_;
    std::shared_ptr<Menu> menu_;
};

// What shows the bar on screen (the Qt menu bar).
class StatusBarView {
public:
    virtual ~StatusBarView() = default;
    virtual Rect frameOf(const StatusItem& item) const = 0;
};

class StatusBar {
public:
    static StatusBar& system();
    static constexpr double thickness = 24;  // the menu bar's height in points

    std::shared_ptr<StatusItem> statusItem(double length);
    void removeStatusItem(StatusItem& item);
    // The items shown, in the order they were made.
    std::vector<StatusItem*> items() const;

    void setView(StatusBarView* view) { view_ = view; }
    StatusBarView* view() const { return view_; }

    Listeners::Id addChangeListener(std::function<void()> listener) { return listeners_.add(std::move(listener)); }
    void removeChangeListener(Listeners::Id id) { listeners_.remove(id); }

    StatusBar() = default;  // tests may make a bar of their own
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;

private:
    friend class StatusItem;
    friend class StatusBarButton;
    void changed() { listeners_.notify(); }
    void forget(StatusItem* item);

    std::vector<StatusItem*> items_;
    StatusBarView* view_ = nullptr;
    Listeners listeners_;
};

}  // namespace ui
