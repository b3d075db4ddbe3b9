/*
 * Answers alerts and menus from queues of callable steps, one step per presentation. The
 * convenience methods wrap their arguments as steps, and present() and track() take them from the
 * front, keeping a record of what was shown.
 */
#include "platform/ui/ScriptedPresenters.h"

#include <stdexcept>

namespace ui {

// ---- ScriptedAlertPresenter ----

ScriptedAlertPresenter::ScriptedAlertPresenter() : scope_(this) {}
ScriptedAlertPresenter::~ScriptedAlertPresenter() = default;

void ScriptedAlertPresenter::answer(std::string buttonTitle) {
    steps_.push_back([title = std::move(buttonTitle)](const Alert& alert) {
        const ModalResponse r = alert.responseFor(title);
        // A response of 0 means no button matched; the title is checked when the alert is
        // presented, not when the answer is queued.
        if (r == 0) throw std::logic_error("the alert \"" + alert.messageText() + "\" has no button \"" + title + "\"");
        return r;
    });
}

void ScriptedAlertPresenter::answerWith(std::function<ModalResponse(const Alert&)> step) {
    steps_.push_back(std::move(step));
}

ModalResponse ScriptedAlertPresenter::present(const Alert& alert) {
    ModalResponse response = alertFirstButtonReturn;
    if (!steps_.empty()) {
        // The step leaves the queue before it runs, so an alert raised inside it takes the
        // following step.
        auto step = std::move(steps_.front());
        steps_.pop_front();
        response = step(alert);
    }
    // Recorded after the step: a step that throws leaves no entry, and a nested alert is listed
    // before the outer one.
    shown_.push_back({alert.alertStyle(), alert.messageText(), alert.informativeText(), alert.shownButtons(), response});
    return response;
}

// ---- ScriptedMenuPresenter ----

ScriptedMenuPresenter::ScriptedMenuPresenter() : scope_(this) {}
ScriptedMenuPresenter::~ScriptedMenuPresenter() = default;

std::shared_ptr<MenuItem> ScriptedMenuPresenter::find(const Menu& menu, const std::string& title) {
    for (const auto& item : menu.items()) {
        // A row is tested before its own submenu is searched, and a separator never matches.
        if (!item->isSeparatorItem() && item->displayedTitle() == title) return item;
        if (item->hasSubmenu())
            if (auto found = find(*item->submenu(), title)) return found;
    }
    return nullptr;
}

void ScriptedMenuPresenter::choose(std::string title) {
    next([title = std::move(title)](Menu& menu) {
        auto item = find(menu, title);
        if (!item) throw std::logic_error("the menu has no row \"" + title + "\"");
        return item;
    });
}

void ScriptedMenuPresenter::dismiss() {
    next([](Menu&) { return std::shared_ptr<MenuItem>(); });
}

void ScriptedMenuPresenter::whileOpen(std::function<void(Menu&)> step) {
    next([step = std::move(step)](Menu& menu) {
        step(menu);
        return std::shared_ptr<MenuItem>();
    });
}

void ScriptedMenuPresenter::next(std::function<std::shared_ptr<MenuItem>(Menu&)> step) {
    steps_.push_back(std::move(step));
}

std::shared_ptr<MenuItem> ScriptedMenuPresenter::track(Menu& menu, const Rect& anchor) {
    Tracked t{&menu, anchor, {}};
    for (const auto& item : menu.visibleItems())
        t.visibleTitles.push_back(item->isSeparatorItem() ? "-" : item->displayedTitle());
    // Recorded before the step runs, so the titles keep the opening state even if the step alters
    // the menu.
    tracked_.push_back(std::move(t));
    if (steps_.empty()) return nullptr;
    auto step = std::move(steps_.front());
    steps_.pop_front();
    // Clears any choice left by an earlier finish() so that it cannot decide this opening.
    finished_.reset();
    auto chosen = step(menu);
    // A row given to finish() during the step wins over the step's return value; this is how a
    // whileOpen() step, which itself yields nullptr, can still end in a choice.
    if (finished_) chosen = std::move(finished_);
    return chosen;
}

bool ScriptedMenuPresenter::finish(Menu&, std::shared_ptr<MenuItem> chosen) {
    finished_ = std::move(chosen);
    return true;
}

}  // namespace ui
