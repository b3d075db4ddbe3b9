/*
 * Keeps a menu's rows in order and runs the menu from its opening to the action of the chosen row.
 * A row comes in through adopt(), which points it back at its menu; removal and the destructor
 * clear that pointer, so a row is in one menu at a time. Edits end by telling the change
 * listeners. popUp() hands control to the presenter and blocks until the menu closes, while
 * cancelTracking() and finishTracking() reach the same presenter from code that runs meanwhile.
 * Key equivalents go straight to a row's action.
 */
#include "platform/ui/Menu.h"

#include "platform/RunLoop.h"
#include "platform/Services.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ui {
namespace {

// The presenter of a process without a screen: the menu closes at once, nothing chosen.
class ClosingMenuPresenter : public MenuPresenter {
public:
    std::shared_ptr<MenuItem> track(Menu&, const Rect&) override { return nullptr; }
};

// Looked up at each call, so a presenter installed later is used from the next call on.
MenuPresenter& presenter() {
    static ClosingMenuPresenter closing;
    return platform::Service<MenuPresenter>::installed() ? platform::Service<MenuPresenter>::get() : closing;
}

std::string lower(std::string s) {
    // tolower() is undefined for negative values other than EOF, which UTF-8 bytes above 127 are
    // where char is signed; hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::shared_ptr<Menu> Menu::make(std::string title) {
    std::shared_ptr<Menu> menu(new Menu());
    menu->title_ = std::move(title);
    return menu;
}

Menu::~Menu() {
    // Items are shared and may outlive the menu; a stale pointer would dangle and keep them out of
    // other menus.
    for (auto& item : items_) item->menu_ = nullptr;
}

void Menu::setTitle(std::string title) {
    title_ = std::move(title);
    changed();
}

void Menu::adopt(const std::shared_ptr<MenuItem>& item) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!item) throw std::invalid_argument("a menu item is required");
    if (item->menu_) throw std::invalid_argument("the item \"" + item->displayedTitle() + "\" is already in a menu");
    item->menu_ = this;
}

void Menu::addItem(std::shared_ptr<MenuItem> item) { insertItem(std::move(item), numberOfItems()); }

void Menu::insertItem(std::shared_ptr<MenuItem> item, int index) {
    // Comes first because it may throw: the rows are then unchanged and no listener is called.
    adopt(item);
    // With 3 rows, -2 becomes 0 and 9 becomes 3, the end.
    index = std::clamp(index, 0, numberOfItems());
    items_.insert(items_.begin() + index, std::move(item));
    changed();
}

void Menu::removeItem(const std::shared_ptr<MenuItem>& item) {
    // An item of another menu gives index -1, which removeItemAtIndex() ignores without notifying.
    if (item) removeItemAtIndex(indexOfItem(*item));
}

void Menu::removeItemAtIndex(int index) {
    if (index < 0 || index >= numberOfItems()) return;
    items_[static_cast<std::size_t>(index)]->menu_ = nullptr;
    items_.erase(items_.begin() + index);
    changed();
}

void Menu::removeAllItems() {
    for (auto& item : items_) item->menu_ = nullptr;
    items_.clear();
    changed();
}

std::shared_ptr<MenuItem> Menu::itemAtIndex(int index) const {
    if (index < 0 || index >= numberOfItems()) return nullptr;
    return items_[static_cast<std::size_t>(index)];
}

int Menu::indexOfItem(const MenuItem& item) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == &item) return static_cast<int>(i);
    return -1;
}

std::shared_ptr<MenuItem> Menu::itemWithTag(std::int64_t tag) const {
    for (const auto& item : items_)
        if (item->tag() == tag) return item;
    return nullptr;
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(const std::string& title) const {
    for (const auto& item : items_)
        if (!item->isSeparatorItem() && item->displayedTitle() == title) return item;
    return nullptr;
}

std::vector<std::shared_ptr<MenuItem>> Menu::visibleItems() const {
    std::vector<std::shared_ptr<MenuItem>> shown;
    for (const auto& item : items_)
        if (!item->isHidden()) shown.push_back(item);
    return shown;
}

void Menu::setFont(std::optional<Font> font) {
    font_ = font;
    changed();
}

void Menu::setAutoenablesItems(bool on) {
    autoenablesItems_ = on;
    changed();
}

Menu* Menu::supermenu() const { return supermenuItem_ ? supermenuItem_->menu() : nullptr; }

void Menu::notifyWillOpen() {
    if (auto d = delegate()) d->menuWillOpen(*this);
}

void Menu::notifyDidClose() {
    if (auto d = delegate()) d->menuDidClose(*this);
}

bool Menu::popUp(const Rect& anchor, const std::function<void()>& closed) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (open_) return false;
    // Kept alive while open: a handler may drop the owner's last reference.
    auto keep = shared_from_this();
    notifyWillOpen();
    std::shared_ptr<MenuItem> chosen;
    {
        open_ = true;
        // Declared before the mode scope, so it is destroyed after it: the mode is left, then
        // open_ is reset, also when track() throws.
        struct Closed {
            bool& open;
            ~Closed() { open = false; }
        } openWhileTracking{open_};
        platform::ModeScope tracking(platform::RunLoopMode::EventTracking);
        chosen = presenter().track(*this, anchor);
    }
    if (closed) closed();
    notifyDidClose();
    // open_ is already false here, so the action can open this menu again.
    return chosen && chosen->performAction();
}

bool Menu::popUpPositioningItem(const std::shared_ptr<MenuItem>& item, Point location,
                                const std::function<void()>& closed) {
    // Checked here as well as in popUp(): a refused call would otherwise overwrite, then clear,
    // the position of the menu now open.
    if (open_) return false;
    positioningItem_ = item;
    positioningLocation_ = location;
    struct Forget {
        Menu& menu;
        ~Forget() { menu.positioningItem_.reset(); }
    } forget{*this};
    return popUp({}, closed);
}

void Menu::cancelTracking() {
    if (open_) presenter().cancel(*this);
}

bool Menu::finishTracking(std::shared_ptr<MenuItem> item) {
    return open_ && item && presenter().finish(*this, std::move(item));
}

std::shared_ptr<MenuItem> Menu::itemForKeyEquivalent(const std::string& key, unsigned modifiers) const {
    if (key.empty()) return nullptr;
    const unsigned relevant = modifierShift | modifierControl | modifierOption | modifierCommand;
    for (const auto& item : items_) {
        if (item->isHidden() || item->isSeparatorItem()) continue;
        if (item->hasSubmenu()) {
            // Depth first: a match inside an earlier row's submenu wins over a later row of this
            // menu.
            if (auto found = item->submenu()->itemForKeyEquivalent(key, modifiers)) return found;
            continue;
        }
        if (item->keyEquivalent().empty() || !item->isEffectivelyEnabled()) continue;
        if ((item->keyEquivalentModifierMask() & relevant) != (modifiers & relevant)) continue;
        // Case is ignored, so Shift counts only through the masks: a row with "n" and Command
        // answers "N" with Command, but not with Command and Shift.
        if (lower(item->keyEquivalent()) == lower(key)) return item;
    }
    return nullptr;
}

bool Menu::performKeyEquivalent(const std::string& key, unsigned modifiers) {
    auto item = itemForKeyEquivalent(key, modifiers);
    return item && item->performAction();
}

}  // namespace ui
