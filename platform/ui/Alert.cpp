/*
 * Keeps an alert's button titles, turns each button's position into its response code, and shows
 * the alert through the installed presenter while one file-wide pointer tracks the running alert.
 */
#include "platform/ui/Alert.h"

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"

namespace ui {
namespace {

const Alert* running = nullptr;

}  // namespace

const Alert* Alert::modalAlert() { return running; }

ModalResponse Alert::addButton(std::string title) {
    buttons_.push_back(std::move(title));
    // The size already counts the new button: the third one added gives 1000 + 3 - 1 = 1002.
    return alertFirstButtonReturn + static_cast<ModalResponse>(buttons_.size()) - 1;
}

std::vector<std::string> Alert::shownButtons() const {
    if (buttons_.empty()) return {"OK"};
    return buttons_;
}

ModalResponse Alert::responseFor(const std::string& title) const {
    const auto shown = shownButtons();
    // The first match wins, so a repeated title gives the earlier button's response.
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i] == title) return alertFirstButtonReturn + static_cast<ModalResponse>(i);
    return 0;
}

ModalResponse Alert::runModal() {
    TOVREL_ASSERT_MAIN_THREAD();
    platform::ModeScope modal(platform::RunLoopMode::Modal);
    struct Running {
        // This initializer saves the outer alert before the constructor body overwrites the
        // pointer, so nested alerts unwind in order.
        const Alert* previous = running;
        explicit Running(const Alert* alert) { running = alert; }
        ~Running() { running = previous; }
    } nowRunning(this);
    if (!platform::Service<AlertPresenter>::installed()) {
        // No screen to ask on: answered as Return would, and said so, never silently.
        platform::logLine("[Tovrel] alert \"" + message_ + "\" answered \"" + shownButtons().front() +
                          "\": no one to ask");
        return alertFirstButtonReturn;
    }
    return platform::Service<AlertPresenter>::get().present(*this);
}

}  // namespace ui
