#pragma once
// One row of a menu: its title or attributed title, image, state, tag, key equivalent, action and
// submenu, and whether it is hidden or enabled. A separator is a row of its own kind that draws a
// line and can be hidden like any row.
//
// Items are shared (std::shared_ptr) and belong to at most one menu at a time; the menu holds them,
// an item knows its menu without owning it. Every change tells the menu's listeners, so a menu on
// screen follows its model while it is open.
//
// Enabled: with the menu's automatic enabling on (the platform's default) a row is enabled exactly
// when it has an action or a submenu; with it off, the row's own enabled flag decides.
// isEffectivelyEnabled() answers which applies.
//
// The action is a callback, called with the item, on the main thread, when the user chooses the row
// or presses its key equivalent, and by performAction().
//
// Thread: main thread only.

#include "platform/ui/AttributedString.h"
#include "platform/ui/Image.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ui {

class Menu;

enum class ControlState { mixed = -1, off = 0, on = 1 };

// Modifier keys of a key equivalent, with the platform's values.
enum ModifierFlags : unsigned {
    modifierShift = 1u << 17,
    modifierControl = 1u << 18,
    modifierOption = 1u << 19,
    modifierCommand = 1u << 20,
};

class MenuItem : public std::enable_shared_from_this<MenuItem> {
public:
    using Action = std::function<void(MenuItem& sender)>;

    static std::shared_ptr<MenuItem> make(std::string title = "", Action action = nullptr,
                                          std::string keyEquivalent = "");
    static std::shared_ptr<MenuItem> separatorItem();
    ~MenuItem();
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    bool isSeparatorItem() const { return separator_; }

    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    // The attributed title, shown in place of the title while set; nullopt clears it.
    const std::optional<AttributedString>& attributedTitle() const { return attributedTitle_; }
    void setAttributedTitle(std::optional<AttributedString> title);
    // What the row shows: the attributed title's text when set, else the title.
    std::string displayedTitle() const;

    const ImageRef& image() const { return image_; }
    void setImage(ImageRef image);

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isEffectivelyEnabled() const;

    ControlState state() const { return state_; }
    void setState(ControlState state);

    std::int64_t tag() const { return tag_; }
    void setTag(std::int64_t tag);

    // A single character ("q", ","), "" for none; with the Command modifier unless the mask says
    // otherwise.
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key);
    unsigned keyEquivalentModifierMask() const { return keyMask_; }
    void setKeyEquivalentModifierMask(unsigned mask);

    bool hasAction() const { return static_cast<bool>(action_); }
    void setAction(Action action);  // nullptr clears it

    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string toolTip);

    const std::shared_ptr<Menu>& submenu() const { return submenu_; }
    bool hasSubmenu() const { return static_cast<bool>(submenu_); }
    // Replaces the submenu (nullptr removes it). A menu can be the submenu of one item only: giving
    // it to a second item throws std::invalid_argument.
    void setSubmenu(std::shared_ptr<Menu> submenu);

    // The menu this item is in, or nullptr.
    Menu* menu() const { return menu_; }

    // Runs the action when the row is enabled and has one; answers whether it ran.
    bool performAction();

private:
    friend class Menu;
    MenuItem() = default;
    void changed();

    bool separator_ = false;
    std::string title_;
    std::optional<AttributedString> attributedTitle_;
    ImageRef image_;
    bool hidden_ = false;
    bool enabled_ = true;
    ControlState state_ = ControlState::off;
    std::int64_t tag_ = 0;
    std::string keyEquivalent_;
    unsigned keyMask_ = modifierCommand;
    Action action_;
    std::string toolTip_;
    std::shared_ptr<Menu> submenu_;
    Menu* menu_ = nullptr;
};

}  // namespace ui
