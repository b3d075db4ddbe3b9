#pragma once
// Presenters for tests: they stand in for the user at an alert or an open menu, record what was
// shown, and answer from a queue of steps the test gives beforehand.
//
//   ui::ScriptedAlertPresenter alerts;                  // installed for its lifetime
//   alerts.answer("Not Now");
//   controller.setMode(Mode::autoMode);                 // the alert runs and is answered
//   EXPECT_EQ(alerts.shown().at(0).messageText, "Connect Claude Code?");
//
//   ui::ScriptedMenuPresenter menus;
//   menus.whileOpen([&](ui::Menu&) { clock.advance(3); });   // time passes with the menu open
//   menus.choose("Quit Tovrel");
//   statusItem->button()->performClick();
//
// A step runs inside the alert's modal mode or the menu's event-tracking mode, so a test can move a
// virtual clock there and see which timers fire. With no step queued, an alert is answered with its
// first button (as Return would) and a menu closes without a choice. Answering with a title the
// alert or menu does not have throws std::logic_error, so a wrong script fails loudly.
//
// Each presenter installs itself (platform::Service) on construction and puts the previous one back
// on destruction. Main thread only.

#include "platform/Services.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Menu.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace ui {

class ScriptedAlertPresenter : public AlertPresenter {
public:
    struct Shown {
        AlertStyle style;
        std::string messageText;
        std::string informativeText;
        std::vector<std::string> buttons;  // as shown ("OK" when none was added)
        ModalResponse response;
    };

    ScriptedAlertPresenter();
    ~ScriptedAlertPresenter() override;

    // The next alert is answered with the button of this title.
    void answer(std::string buttonTitle);
    // The next alert is answered by `step`, which may move time first; it returns the response.
    void answerWith(std::function<ModalResponse(const Alert&)> step);

    const std::vector<Shown>& shown() const { return shown_; }
    std::size_t pending() const { return steps_.size(); }

    ModalResponse present(const Alert& alert) override;

private:
    std::deque<std::function<ModalResponse(const Alert&)>> steps_;
    std::vector<Shown> shown_;
    platform::ServiceScope<AlertPresenter> scope_;
};

class ScriptedMenuPresenter : public MenuPresenter {
public:
    struct Tracked {
        Menu* menu;
        Rect anchor;
        std::vector<std::string> visibleTitles;  // what was shown when it opened, separators as "-"
    };

    ScriptedMenuPresenter();
    ~ScriptedMenuPresenter() override;

    // The next opening closes with the row of this displayed title chosen (searched in the menu and
    // its submenus).
    void choose(std::string title);
    // The next opening closes without a choice.
    void dismiss();
    // The next opening runs `step` with the open menu, then closes without a choice.
    void whileOpen(std::function<void(Menu&)> step);
    // The general form: `step` returns the chosen row or nullptr.
    void next(std::function<std::shared_ptr<MenuItem>(Menu&)> step);

    const std::vector<Tracked>& tracked() const { return tracked_; }
    std::size_t pending() const { return steps_.size(); }

    std::shared_ptr<MenuItem> track(Menu& menu, const Rect& anchor) override;
    // A step that ends the menu with a choice (Menu::finishTracking) closes it with that row chosen.
    bool finish(Menu& menu, std::shared_ptr<MenuItem> chosen) override;

    // The first row, depth first through submenus, whose displayed title is `title`, or nullptr.
    static std::shared_ptr<MenuItem> find(const Menu& menu, const std::string& title);

private:
    std::deque<std::function<std::shared_ptr<MenuItem>(Menu&)>> steps_;
    std::vector<Tracked> tracked_;
    std::shared_ptr<MenuItem> finished_;
    platform::ServiceScope<MenuPresenter> scope_;
};

}  // namespace ui
