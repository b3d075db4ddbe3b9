// MenuController: the presenters of the Settings and Welcome windows. The windows know nothing of
// the controller: everything they do to the running system goes through the callbacks installed
// here, each holding the controller weakly (once it is gone a Boolean answer is false, the mode
// number 0, and the rest do nothing).

#include "app/MenuController.h"

#include "engine/Settings.h"
#include "windows/SettingsWindow.h"
#include "windows/WelcomeWindow.h"

// Switches launch at login to `wanted` only when it is not so already.
void MenuController::toggleLogin(bool wanted) {
    const bool enabled = isLaunchAtLoginEnabled();
    if (wanted && !enabled)
        enableLaunchAtLogin();
    else if (!wanted && enabled)
        disableLaunchAtLogin();
}

// A window read the Helper as enabled with no answer from its daemon: the hold asks it, after the
// window's refresh rather than inside it, and the answer refreshes the window again.
void MenuController::confirmHelperLater(const std::weak_ptr<MenuController>& weak) {
    platform::MainQueue::async([weak] {
        if (auto c = weak.lock()) {
            c->helperHold.confirm();
            c->followHelperWhileShown();
        }
    });
}

void MenuController::followHelperWhileShown() {
    // While nothing listens, at the pace the hold looks for the daemon's return.
    const bool absent = TovrelHelper::shared().answering() == TovrelHelper::Answering::absent;
    const double pace = absent ? HelperHold::absentRetrySecs : recheckSecs;
    if (helperRecheckTimer && helperRecheckPace == pace) return;
    helperRecheckPace = pace;
    startTimer(helperRecheckTimer, pace, pace, [this] {
        auto& helper = TovrelHelper::shared();
        const bool shown = (settings && settings->isOpen()) || (welcome && welcome->isOpen());
        if (!shown || !helper.isEnabled() || helper.answering() == TovrelHelper::Answering::answered) {
            invalidate(helperRecheckTimer);
            return;
        }
        helperHold.confirm();
        // The pace follows what the daemon made of the ask.
        followHelperWhileShown();
    }, /*tolerance=*/0.1);
}

void MenuController::followStateInWindows() {
    // Asked at every redraw of the duck (each animation frame): only cheap reads, and the windows
    // refresh only when something they show may have changed.
    const WindowFacts facts{static_cast<int>(currentMode()), active, Settings::autoSourceEnabled(),
                            publishedSleepDisabled, !active && helperHold.stillDisabled(),
                            TovrelHelper::shared().answering(), TovrelHelper::shared().lastCommand().delivery};
    if (windowFacts == facts) return;
    windowFacts = facts;
    if (settings) settings->stateChanged();
    if (welcome) welcome->stateChanged();
}

void MenuController::showWelcomeIfNeeded() {
    if (!Settings::didOnboard()) showWelcome();
}

void MenuController::showWelcome() {
    // A Welcome window still open is brought to the front rather than replaced: a replaced one would
    // stay on screen with dead controls, and closing it would no longer record onboarding.
    if (welcome && welcome->isOpen()) {
        welcome->show();
        return;
    }
    auto window = std::make_shared<WelcomeWindow>();
    const std::weak_ptr<MenuController> weak = weak_from_this();
    window->loginToggle = [weak](bool wanted) {
        if (auto c = weak.lock()) c->toggleLogin(wanted);
    };
    window->loginIsEnabled = [weak] {
        auto c = weak.lock();
        return c && c->isLaunchAtLoginEnabled();
    };
    window->turnOn = [weak] {
        if (auto c = weak.lock()) c->setMode(Mode::on);
    };
    window->isEngaged = [weak] {
        auto c = weak.lock();
        return c && c->active;
    };
    window->onDismiss = [weak] {
        if (auto c = weak.lock()) c->updateUI();
    };
    window->confirmHelper = [weak] { confirmHelperLater(weak); };
    window->helperContext = [weak] {
        auto c = weak.lock();
        return c ? c->helperContext() : HelperPresenter::Context{};
    };
    window->tryHelperAgain = [weak] {
        if (auto c = weak.lock()) c->tryHelperAgain();
    };
    welcome = window;
    window->show();
}

void MenuController::showSettings() { showSettings(std::string()); }

void MenuController::showSettings(const std::string& tab) {
    if (!settings) {
        auto window = std::make_shared<SettingsWindow>();
        const std::weak_ptr<MenuController> weak = weak_from_this();
        window->onChange = [weak] {
            // Each step may end the controller's life (a quit from inside): look it up again.
            if (auto c = weak.lock()) c->reconcileWalkDetector();
            if (auto c = weak.lock()) c->reconcileAutoMode();
            if (auto c = weak.lock()) c->applyScreenPolicyNow();
            if (auto c = weak.lock()) c->updateUI();
        };
        window->loginIsEnabled = [weak] {
            auto c = weak.lock();
            return c && c->isLaunchAtLoginEnabled();
        };
        window->loginToggle = [weak](bool wanted) {
            if (auto c = weak.lock()) {
                c->toggleLogin(wanted);
                c->updateUI();
            }
        };
        window->openWelcome = [weak] {
            if (auto c = weak.lock()) c->showWelcome();
        };
        window->setMode = [weak](int raw) {
            if (auto c = weak.lock()) c->setMode(modeFromRaw(raw).value_or(Mode::off));
        };
        window->currentModeIndex = [weak] {
            auto c = weak.lock();
            return c ? static_cast<int>(c->currentMode()) : 0;
        };
        window->helperContext = [weak] {
            auto c = weak.lock();
            return c ? c->helperContext() : HelperPresenter::Context{};
        };
        window->confirmHelper = [weak] { confirmHelperLater(weak); };
        window->tryHelperAgain = [weak] {
            if (auto c = weak.lock()) c->tryHelperAgain();
        };
        settings = window;
    }
    settings->show();
    if (!tab.empty()) settings->tabSelected(tab);
}
