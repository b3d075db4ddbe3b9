#include "platform/ui/StatusBar.h"

#include "platform/RunLoop.h"
#include "platform/ui/Menu.h"

#include <algorithm>

namespace ui {

// ---- StatusBarButton ----

void StatusBarButton::changed() { item_->changed(); }

void StatusBarButton::setImage(ImageRef image) {
    image_ = std::move(image);
    changed();
}

void StatusBarButton::setTitle(std::string title) {
    title_ = std::move(title);
    changed();
}

void StatusBarButton::setImagePosition(ImagePosition position) {
    imagePosition_ = position;
    changed();
}

void StatusBarButton::setToolTip(std::string toolTip) {
    toolTip_ = std::move(toolTip);
    changed();
}

void StatusBarButton::setAction(std::function<void()> action) { action_ = std::move(action); }

void StatusBarButton::highlight(bool on) {
    if (highlighted_ == on) return;
    highlighted_ = on;
    changed();
}

Rect StatusBarButton::frame() const {
    const StatusBarView* view = item_->bar_ ? item_->bar_->view() : nullptr;
    return view ? view->frameOf(*item_) : Rect{};
}

Rect StatusBarButton::bounds() const {
    const Rect f = frame();
    return {0, 0, f.width, f.height};
}

void StatusBarButton::performClick() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (auto menu = item_->menu()) {
        // A click on the button of the menu that is open closes it; its own run, below, takes
        // the highlight off as it closes.
        if (menu->isOpen()) {
            menu->cancelTracking();
            return;
        }
        // Highlighted while the menu is open, and no longer while the chosen row's action runs
        // (an alert it raises must not find the duck still lit).
        highlight(true);
        struct Unhighlight {
            StatusBarButton* b;
            ~Unhighlight() { b->highlight(false); }
        } unhighlight{this};
        menu->popUp(frame(), [this] { highlight(false); });
        return;
    }
    if (action_) {
        auto action = action_;
        action();
    }
}

// ---- StatusItem ----

StatusItem::~StatusItem() {
    if (bar_) bar_->forget(this);
}

void StatusItem::changed() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (bar_) bar_->changed();
}

void StatusItem::setLength(double length) {
    length_ = length;
    changed();
}

void StatusItem::setVisible(bool visible) {
    visible_ = visible;
    changed();
}

void StatusItem::setMenu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
    changed();
}

// ---- StatusBar ----

StatusBar& StatusBar::system() {
    static StatusBar bar;
    return bar;
}

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
    TOVREL_ASSERT_MAIN_THREAD();
    std::shared_ptr<StatusItem> item(new StatusItem(this, length));
    items_.push_back(item.get());
    changed();
    return item;
}

void StatusBar::removeStatusItem(StatusItem& item) {
    forget(&item);
    item.bar_ = nullptr;
}

void StatusBar::forget(StatusItem* item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return;
    items_.erase(it);
    changed();
}

std::vector<StatusItem*> StatusBar::items() const { return items_; }

}  // namespace ui
