/*
 * Holds one row's state and passes changes on to the menu the row is in; a row in no menu changes
 * silently. Apart from setSubmenu(), the setters do not compare values, so setting the same one
 * again notifies too. An item owns its submenu, while the submenu points back with a plain pointer
 * that must be kept in step.
 */
#include "platform/ui/MenuItem.h"

#include "platform/RunLoop.h"
#include "platform/ui/Menu.h"

#include <stdexcept>

namespace ui {

std::shared_ptr<MenuItem> MenuItem::make(std::string title, Action action, std::string keyEquivalent) {
    std::shared_ptr<MenuItem> item(new MenuItem());
    item->title_ = std::move(title);
    item->action_ = std::move(action);
    item->keyEquivalent_ = std::move(keyEquivalent);
    return item;
}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
    std::shared_ptr<MenuItem> item(new MenuItem());
    item->separator_ = true;
    item->enabled_ = false;
    return item;
}

// The submenu is shared and may outlive this item. A pointer left behind would dangle and make
// setSubmenu() refuse that menu for any other item.
MenuItem::~MenuItem() {
    if (submenu_) submenu_->supermenuItem_ = nullptr;
}

void MenuItem::changed() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (menu_) menu_->changed();
}

void MenuItem::setTitle(std::string title) {
    title_ = std::move(title);
    changed();
}

void MenuItem::setAttributedTitle(std::optional<AttributedString> title) {
    attributedTitle_ = std::move(title);
    changed();
}

std::string MenuItem::displayedTitle() const { return attributedTitle_ ? attributedTitle_->string() : title_; }

void MenuItem::setImage(ImageRef image) {
    image_ = std::move(image);
    changed();
}

void MenuItem::setHidden(bool hidden) {
    hidden_ = hidden;
    changed();
}

void MenuItem::setEnabled(bool enabled) {
    enabled_ = enabled;
    changed();
}

// With automatic enabling on, a row with an action stays enabled even after setEnabled(false). The
// flag counts only when it is off or the row is in no menu.
bool MenuItem::isEffectivelyEnabled() const {
    if (separator_) return false;
    if (menu_ && menu_->autoenablesItems()) return hasAction() || hasSubmenu();
    return enabled_;
}

void MenuItem::setState(ControlState state) {
    state_ = state;
    changed();
}

void MenuItem::setTag(std::int64_t tag) {
    tag_ = tag;
    changed();
}

void MenuItem::setKeyEquivalent(std::string key) {
    keyEquivalent_ = std::move(key);
    changed();
}

void MenuItem::setKeyEquivalentModifierMask(unsigned mask) {
    keyMask_ = mask;
    changed();
}

void MenuItem::setAction(Action action) {
    action_ = std::move(action);
    changed();
}

void MenuItem::setToolTip(std::string toolTip) {
    toolTip_ = std::move(toolTip);
    changed();
}

// The same menu returns first, since its back pointer is already set and would cause the throw.
// The throw comes before any change, so a refused menu leaves the old submenu attached.
void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    if (submenu == submenu_) return;
    if (submenu && submenu->supermenuItem_)
        throw std::invalid_argument("the menu \"" + submenu->title() + "\" is already the submenu of another item");
    if (submenu_) submenu_->supermenuItem_ = nullptr;
    submenu_ = std::move(submenu);
    if (submenu_) submenu_->supermenuItem_ = this;
    changed();
}

// A row with only a submenu can be enabled and still answers false here, having no action to run.
bool MenuItem::performAction() {
    if (!isEffectivelyEnabled() || !action_) return false;
    // A copy: the action may replace itself or drop the last reference to this item.
    auto keep = shared_from_this();
    Action action = action_;
    action(*this);
    return true;
}

}  // namespace ui
