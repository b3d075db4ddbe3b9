#pragma once
// WelcomeWindow: the first-run window, one page of four steps under the duck: turn the duck on now,
// launch at login, set up the Helper (the battery plus closed-lid case) and automatic update checks,
// then "Let's go".
//
// The menu controller makes a new one for every showing, sets its five callbacks and calls show();
// the window knows nothing of the controller beyond them. An absent callback counts as: loginIsEnabled
// and isEngaged answer false; loginToggle, turnOn and onDismiss do nothing. Every step takes effect
// the moment its control is used; closing the window, by "Let's go", Return, the close button or
// Command-W, records that onboarding was done (Settings::didOnboard, the window's only write to the
// preferences) and then calls onDismiss, once per closing.
//
// The first show() builds the window (440 × 560 points, titled and closable only); every show()
// centres it, brings it to the front, activates the application and refreshes the Helper and try
// steps, as does the window becoming key. The checkboxes read their state once, at the build.
//
// Main thread only. Nothing throws: a refused Helper registration is the one failure shown, as red
// text in the Helper step, until the next sync.

#include "engine/HelperPresenter.h"

#include <functional>
#include <memory>

class QCheckBox;
class QPushButton;
class QWidget;

namespace windowkit {
class Label;
}

class WelcomeWindow {
public:
    static constexpr int width = 440;
    static constexpr int height = 560;

    WelcomeWindow();
    ~WelcomeWindow();
    WelcomeWindow(const WelcomeWindow&) = delete;
    WelcomeWindow& operator=(const WelcomeWindow&) = delete;

    void show();
    void windowDidBecomeKey();
    void windowWillClose();
    // The owner's state changed: while the window is on screen its Helper and try steps show it at
    // once, as on becoming key.
    void stateChanged();

    std::function<void(bool)> loginToggle;
    std::function<bool()> loginIsEnabled;
    std::function<void()> onDismiss;
    std::function<void()> turnOn;
    std::function<bool()> isEngaged;
    // The Helper's registration reads enabled and its daemon has not answered this process since,
    // or last failed to: the owner asks it (at a pace of its own), and the answer refreshes the step.
    std::function<void()> confirmHelper;
    // What the owner knows of the Helper's hold (HelperPresenter::Context), and its "Try Again".
    std::function<HelperPresenter::Context()> helperContext;
    std::function<void()> tryHelperAgain;

    // The window (nullptr until the first show).
    QWidget* window() const { return window_.get(); }
    // Whether the window is on screen (shown and not closed since).
    bool isOpen() const;

    // The two syncs; before the build they change nothing.
    void syncHelperStatus();
    void syncTryState();

private:
    class Frame;
    std::unique_ptr<QWidget> build();
    static QWidget* divider();
    static windowkit::Label* desc(const char* text);

    void tryPressed();
    void loginToggled();
    void updateToggled();
    void helperPressed();
    HelperPresenter::View helperView() const;
    void getStarted();

    std::unique_ptr<QWidget> window_;
    QCheckBox* loginCheck = nullptr;
    QCheckBox* updateCheck = nullptr;
    QPushButton* helperButton = nullptr;
    windowkit::Label* helperStatusLabel = nullptr;
    QPushButton* tryButton = nullptr;
    windowkit::Label* tryStatusLabel = nullptr;
};
