// The application's side of UI scripting (Application.h): requests to choose a status-menu row,
// answered as the user's click on the status item would be.

#include "platform/ui/Application.h"

#include "platform/EventSource.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/UIScripting.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuItem.h"
#include "platform/ui/StatusBar.h"

namespace ui {
namespace {

// A row answers to its title or to what it shows (a row with an attributed title shows that).
std::shared_ptr<MenuItem> rowTitled(const Menu& menu, const std::string& title) {
    for (const auto& item : menu.items())
        if (!item->isSeparatorItem() && !item->isHidden() && (item->title() == title || item->displayedTitle() == title))
            return item;
    return nullptr;
}

// Stands in for the user at the open menu for one click: follows the titles down the submenus and
// chooses the last row, when it can be chosen.
class PathChooser : public MenuPresenter {
public:
    explicit PathChooser(std::vector<std::string> path) : path_(std::move(path)) {}

    std::shared_ptr<MenuItem> track(Menu& menu, const Rect&) override {
        const Menu* level = &menu;
        std::shared_ptr<MenuItem> row;
        for (size_t i = 0; i < path_.size(); ++i) {
            row = level ? rowTitled(*level, path_[i]) : nullptr;
            if (!row) break;
            level = row->submenu().get();
        }
        if (row && row->isEffectivelyEnabled() && !row->hasSubmenu()) return row;
        std::string named;
        for (const auto& title : path_) named += (named.empty() ? "" : " > ") + title;
        platform::logLine("[Tovrel] no menu row to choose: " + named);
        return nullptr;
    }

private:
    std::vector<std::string> path_;
};

void answer(const platform::MenuClick& click) {
    for (StatusItem* item : StatusBar::system().items()) {
        if (!item->menu()) continue;
        PathChooser user(click.path);
        platform::ServiceScope<MenuPresenter> at(&user);
        item->button()->performClick();
        return;
    }
    platform::logLine("[Tovrel] no status menu to click");
}

}  // namespace

void Application::watchMenuClicks() {
    if (menuClickSource_ || !platform::Service<platform::UIScripting>::installed()) return;
    menuClickSource_ = platform::Service<platform::UIScripting>::get().createMenuClickSource(
        [](const platform::MenuClick& click) { answer(click); });
    if (menuClickSource_)
        menuClickSourceId_ = platform::RunLoop::main().addDescriptor(
            menuClickSource_->descriptor(), platform::RunLoopMode::Common, [this] { menuClickSource_->perform(); });
}

}  // namespace ui
