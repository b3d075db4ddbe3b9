// The application's side of UI scripting (Application.h): requests to choose a status-menu row,
// answered as the user's click on the status item would be, or in the status menu already open,
// and each told whether its row was chosen.

#include "platform/ui/Application.h"

#include "platform/EventSource.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/UIScripting.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuItem.h"
#include "platform/ui/StatusBar.h"

#include <exception>
#include <optional>

namespace ui {
namespace {

// A row answers to its title or to what it shows (a row with an attributed title shows that).
std::shared_ptr<MenuItem> rowTitled(const Menu& menu, const std::string& title) {
    for (const auto& item : menu.items())
        if (!item->isSeparatorItem() && !item->isHidden() && (item->title() == title || item->displayedTitle() == title))
            return item;
    return nullptr;
}

// The row the titles name, down the submenus, when it can be chosen; else nullptr.
std::shared_ptr<MenuItem> rowAt(const Menu& menu, const std::vector<std::string>& path) {
    const Menu* level = &menu;
    std::shared_ptr<MenuItem> row;
    for (const auto& title : path) {
        row = level ? rowTitled(*level, title) : nullptr;
        if (!row) return nullptr;
        level = row->submenu().get();
    }
    return row && row->isEffectivelyEnabled() && !row->hasSubmenu() ? row : nullptr;
}

std::string named(const std::vector<std::string>& path) {
    std::string text;
    for (const auto& title : path) text += (text.empty() ? "" : " > ") + title;
    return text;
}

// Tells whoever asked; the answer is best effort (a state that cannot be written is logged).
void reply(const platform::MenuClick& click, const std::optional<std::string>& refusal) {
    if (refusal) platform::logLine("[Tovrel] " + *refusal);
    try {
        platform::Service<platform::UIScripting>::get().answerMenuClick(click.id, refusal);
    } catch (const std::exception& e) {
        platform::logLine(std::string("[Tovrel] could not answer a menu click: ") + e.what());
    }
}

// Stands in for the user at the menu for one click: chooses the row the click names, when it can
// be chosen, and answers the click before the row's action runs (an action may open an alert).
class PathChooser : public MenuPresenter {
public:
    explicit PathChooser(const platform::MenuClick& click) : click_(click) {}

    std::shared_ptr<MenuItem> track(Menu& menu, const Rect&) override {
        auto row = rowAt(menu, click_.path);
        reply(click_, row ? std::nullopt : std::optional<std::string>("no menu row to choose: " + named(click_.path)));
        return row;
    }

private:
    const platform::MenuClick& click_;
};

void answer(const platform::MenuClick& click) {
    // The application is modal while an alert runs: its menu cannot be used until it is answered.
    if (const Alert* alert = Alert::modalAlert()) {
        reply(click, "an alert is open (\"" + alert->messageText() + "\"): answer it before using the menu");
        return;
    }
    for (StatusItem* item : StatusBar::system().items()) {
        const auto menu = item->menu();
        if (!menu) continue;
        if (menu->isOpen()) {
            // The user chooses in the menu already open, as the pointer would.
            auto row = rowAt(*menu, click.path);
            if (!row) {
                reply(click, "no menu row to choose in the open menu: " + named(click.path));
            } else if (menu->finishTracking(row)) {
                reply(click, std::nullopt);
            } else {
                reply(click, "the open menu cannot be chosen from: " + named(click.path));
            }
            return;
        }
        PathChooser user(click);
        platform::ServiceScope<MenuPresenter> at(&user);
        item->button()->performClick();
        return;
    }
    reply(click, "no status menu to click");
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
