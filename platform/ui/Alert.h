#pragma once
// A modal alert: style, message, informative text and buttons in the order they were added.
// runModal() shows it and returns the button chosen: alertFirstButtonReturn for the first added,
// +1 for each one after. Without buttons the alert has the platform's single "OK" button.
//
// runModal() runs inside the run loop's modal mode: timers added for the common modes keep firing
// while the alert waits, default-mode ones wait until it is answered. The presenter is the seam
// between the model and the screen: the Qt dialog in the application (the first button is the
// default, Return chooses it, Escape chooses a button titled "Cancel"), a scripted one in tests
// (ScriptedPresenters.h). Without an installed presenter an alert is answered at once with its
// first button, as Return would, and writes one "[Tovrel] " line with its message. While it runs,
// modalAlert() names it.
//
// Thread: main thread only.

#include <string>
#include <vector>

namespace ui {

enum class AlertStyle { warning = 0, informational = 1, critical = 2 };

using ModalResponse = long;
inline constexpr ModalResponse alertFirstButtonReturn = 1000;
inline constexpr ModalResponse alertSecondButtonReturn = 1001;
inline constexpr ModalResponse alertThirdButtonReturn = 1002;

class Alert;

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert and returns the chosen button's response. Runs inside the modal mode.
    virtual ModalResponse present(const Alert& alert) = 0;
};

class Alert {
public:
    AlertStyle alertStyle() const { return style_; }
    void setAlertStyle(AlertStyle style) { style_ = style; }
    const std::string& messageText() const { return message_; }
    void setMessageText(std::string text) { message_ = std::move(text); }
    const std::string& informativeText() const { return informative_; }
    void setInformativeText(std::string text) { informative_ = std::move(text); }

    // Adds a button after the others; answers the response that button gives.
    ModalResponse addButton(std::string title);
    // The buttons as added.
    const std::vector<std::string>& buttons() const { return buttons_; }
    // The buttons shown: those added, or "OK" alone when none was.
    std::vector<std::string> shownButtons() const;
    // The response of the shown button titled `title`, or 0 when there is none.
    ModalResponse responseFor(const std::string& title) const;

    ModalResponse runModal();
    // The alert whose runModal() runs now (the innermost when one opened another), or nullptr.
    static const Alert* modalAlert();

private:
    AlertStyle style_ = AlertStyle::warning;
    std::string message_;
    std::string informative_;
    std::vector<std::string> buttons_;
};

}  // namespace ui
