#pragma once
// A menu: an ordered list of items, with a delegate told when the menu opens and closes, and the
// platform's automatic enabling of items (on by default).
//
// Opening (popUp, or a click on a status item that has the menu) runs in this order: the
// delegate's menuWillOpen; the run loop enters event-tracking mode; the menu presenter shows the
// menu and returns when it closes, with the row the user chose (or none); the mode is left; the
// delegate's menuDidClose; then the chosen row's action. So timers added for the common modes fire
// while the menu is open, and default-mode ones wait until it has closed. A submenu's own delegate
// is told when the presenter opens and closes the submenu.
//
// The presenter is the seam between the model and the screen: the Qt menu in the application
// (platform/ui/QtUI.h), a scripted one in tests (ScriptedMenuPresenter.h), or, when none is
// installed, one that closes the menu at once without a choice.
//
// Key equivalents: performKeyEquivalent() finds the first visible, enabled row (submenus included)
// whose key equivalent and modifiers match, and performs its action.
//
// Listeners (addChangeListener) hear every change of the menu's rows, including changes made while
// the menu is open; the Qt menu uses them to follow the model.
//
// Thread: main thread only. Errors: adding an item that is already in a menu throws
// std::invalid_argument; indexes out of range answer nullptr / -1 / nothing.

#include "platform/ui/Font.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Listeners.h"
#include "platform/ui/MenuItem.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

class Menu;

class MenuDelegate {
public:
    virtual ~MenuDelegate() = default;
    virtual void menuWillOpen(Menu& menu) { (void)menu; }
    virtual void menuDidClose(Menu& menu) { (void)menu; }
};

class MenuPresenter {
public:
    virtual ~MenuPresenter() = default;
    // Shows `menu` attached to `anchor` (screen coordinates; empty when the opener is not on
    // screen) and returns when the menu closes: the row chosen, or nullptr. Runs inside the
    // event-tracking mode, after menuWillOpen.
    virtual std::shared_ptr<MenuItem> track(Menu& menu, const Rect& anchor) = 0;
    // Closes an open menu without a choice (Menu::cancelTracking).
    virtual void cancel(Menu& menu) { (void)menu; }
    // Closes an open menu as the user's choice of `chosen` would (Menu::finishTracking): track()
    // returns it. False when this presenter cannot.
    virtual bool finish(Menu& menu, std::shared_ptr<MenuItem> chosen) {
        (void)menu;
        (void)chosen;
        return false;
    }
};

class Menu : public std::enable_shared_from_this<Menu> {
public:
    static std::shared_ptr<Menu> make(std::string title = "");
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    const std::string& title() const { return title_; }
    void setTitle(std::string title);

    void addItem(std::shared_ptr<MenuItem> item);
    // Inserts at `index` (clamped to 0..numberOfItems()).
    void insertItem(std::shared_ptr<MenuItem> item, int index);
    void removeItem(const std::shared_ptr<MenuItem>& item);
    void removeItemAtIndex(int index);
    void removeAllItems();

    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    int numberOfItems() const { return static_cast<int>(items_.size()); }
    std::shared_ptr<MenuItem> itemAtIndex(int index) const;
    int indexOfItem(const MenuItem& item) const;
    // The first row with this tag / this displayed title, or nullptr.
    std::shared_ptr<MenuItem> itemWithTag(std::int64_t tag) const;
    std::shared_ptr<MenuItem> itemWithTitle(const std::string& title) const;
    // The rows a user sees: hidden rows (separators included) left out.
    std::vector<std::shared_ptr<MenuItem>> visibleItems() const;

    // The font of the rows; none: the menu font. A pop-up button's menu takes the button's font.
    const std::optional<Font>& font() const { return font_; }
    void setFont(std::optional<Font> font);

    bool autoenablesItems() const { return autoenablesItems_; }
    void setAutoenablesItems(bool on);

    // The delegate is held weakly, as the platform holds delegates.
    void setDelegate(std::weak_ptr<MenuDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<MenuDelegate> delegate() const { return delegate_.lock(); }

    // The item whose submenu this is, or nullptr.
    MenuItem* supermenuItem() const { return supermenuItem_; }
    Menu* supermenu() const;

    // Opens the menu under `anchor` (screen coordinates) and returns once it closed and the chosen
    // action ran: whether a row was chosen. Opening a menu that is already open does nothing.
    // `closed` runs as the menu leaves the screen, before the delegate hears of it and before the
    // action: what showed the menu open (a highlighted status item) stops showing it then.
    bool popUp(const Rect& anchor = {}, const std::function<void()>& closed = {});
    // Opens the menu as a pop-up button opens its own, otherwise as popUp(): `item`'s row stands
    // at `location` (screen coordinates: where the row's content begins, at the middle of its
    // height), the menu kept on the screen.
    bool popUpPositioningItem(const std::shared_ptr<MenuItem>& item, Point location,
                              const std::function<void()>& closed = {});
    // While a menu opened by popUpPositioningItem is open: that row (else nullptr) and location.
    const std::shared_ptr<MenuItem>& positioningItem() const { return positioningItem_; }
    Point positioningLocation() const { return positioningLocation_; }
    bool isOpen() const { return open_; }
    void cancelTracking();
    // Ends the open menu's tracking as if the user had chosen `item` (a row of it or of its
    // submenus): the menu closes, then the row's action runs, as popUp() says. False, and nothing
    // done, when the menu is not open or its presenter cannot.
    bool finishTracking(std::shared_ptr<MenuItem> item);

    // Performs the matching row's action (see above); answers whether one ran.
    bool performKeyEquivalent(const std::string& key, unsigned modifiers = modifierCommand);
    // The row performKeyEquivalent() would perform, or nullptr.
    std::shared_ptr<MenuItem> itemForKeyEquivalent(const std::string& key, unsigned modifiers = modifierCommand) const;

    Listeners::Id addChangeListener(std::function<void()> listener) { return listeners_.add(std::move(listener)); }
    void removeChangeListener(Listeners::Id id) { listeners_.remove(id); }

    // The presenter's side of a submenu opening and closing: tells the submenu's delegate.
    void notifyWillOpen();
    void notifyDidClose();

private:
    friend class MenuItem;
    Menu() = default;
    void changed() { listeners_.notify(); }
    void adopt(const std::shared_ptr<MenuItem>& item);

    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    bool autoenablesItems_ = true;
    std::weak_ptr<MenuDelegate> delegate_;
    MenuItem* supermenuItem_ = nullptr;
    bool open_ = false;
    std::optional<Font> font_;
    std::shared_ptr<MenuItem> positioningItem_;
    Point positioningLocation_;
    Listeners listeners_;
};

}  // namespace ui
