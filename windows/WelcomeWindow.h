#pragma once
// WelcomeWindow: the first-run window. The menu controller makes a new one for every showing, sets
// its five callbacks and calls show(); the window knows nothing of the controller beyond them.
// Closing it, by "Let's go" or the close button, records that onboarding was done
// (Settings::didOnboard) and then calls onDismiss.
//
// What is here now: the window with its greeting and "Let's go", and the close handling. Still to
// come: the duck header, the four steps (turn on, launch at login, the Helper, update checks) with
// their syncs.
//
// Main thread only. Nothing throws.

#include <functional>
#include <memory>

class QWidget;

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

    std::function<void(bool)> loginToggle;
    std::function<bool()> loginIsEnabled;
    std::function<void()> onDismiss;
    std::function<void()> turnOn;
    std::function<bool()> isEngaged;

    // The window (nullptr until the first show).
    QWidget* window() const { return window_.get(); }

private:
    class Frame;
    std::unique_ptr<QWidget> build();
    void getStarted();

    std::unique_ptr<QWidget> window_;
};
