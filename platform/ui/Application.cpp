/*
 * Starts, runs and ends the one shared application object, and passes system appearance changes on
 * to its observers. run() goes through finishLaunching(), which registers the process and starts
 * the watches before it calls the delegate; terminate() calls the delegate once more before the
 * process ends. The appearance watch starts with the first call that needs it, keeps the last
 * value seen and refreshes it from a main run loop source.
 */
#include "platform/ui/Application.h"

#include "platform/EventSource.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/WorkspaceServices.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace ui {

Application& Application::shared() {
    // Never destroyed: the process ends through terminate() or exit, with the application alive.
    static Application* app = new Application();
    return *app;
}

Application::Application() = default;
Application::~Application() = default;

void Application::finishLaunching() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (launched_) return;
    // Set before the delegate is called, so a nested finishLaunching() from the delegate returns
    // at once.
    launched_ = true;
    // The session lists a started application as running, as launch services does.
    if (platform::Service<platform::WorkspaceServices>::installed())
        platform::Service<platform::WorkspaceServices>::get().registerRunningApplication(bundleIdentifier,
                                                                                         localizedName);
    watchAppearance();
    watchMenuClicks();
    watchControlRequests();
    if (delegate_) delegate_->applicationDidFinishLaunching();
}

void Application::run() {
    TOVREL_ASSERT_MAIN_THREAD();
    finishLaunching();
    running_ = true;
    if (runner_)
        runner_();
    else
        platform::RunLoop::main().run();
    running_ = false;
}

void Application::terminate() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (terminating_) return;
    // Stays set after an exit handler returns, so later calls do nothing until resetForTesting().
    terminating_ = true;
    if (delegate_) delegate_->applicationWillTerminate();
    if (exit_) {
        exit_(0);
        return;
    }
    // Ends here, without unwinding: an alert or menu whose nested loop is on the stack must not
    // resume the code that opened it after the clean-up ran.
    std::fflush(nullptr);
    std::_Exit(0);
}

bool Application::setActivationPolicy(ActivationPolicy policy) {
    policy_ = policy;
    return true;
}

void Application::activate(bool ignoringOtherApps) {
    (void)ignoringOtherApps;  // every activation here comes to the front: the session has no focus rules
    ++activations_;
    if (platform::Service<platform::WorkspaceServices>::installed())
        platform::Service<platform::WorkspaceServices>::get().activateApplication(::getpid());
}

Appearance Application::effectiveAppearance() {
    watchAppearance();
    return appearance_;
}

Application::ObserverId Application::addAppearanceObserver(std::function<void(Appearance)> observer) {
    watchAppearance();
    // Ids only grow, and resetForTesting() does not restart them, so an id kept from before a
    // reset cannot remove a newer observer.
    const ObserverId id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void Application::removeAppearanceObserver(ObserverId id) { observers_.erase(id); }

void Application::watchAppearance() {
    // Without the service watching_ stays false, so a later call tries again once one is
    // installed.
    if (watching_ || !platform::Service<platform::SystemAppearance>::installed()) return;
    watching_ = true;
    auto& system = platform::Service<platform::SystemAppearance>::get();
    appearance_ = system.current();
    // The sink gets the starting value too, while observers hear only of later changes.
    if (sink_) sink_(appearance_);
    appearanceSource_ = system.createChangeSource([this] { refreshAppearance(); });
    // With no change source the value read above stays until refreshAppearance() is called
    // directly.
    if (appearanceSource_)
        appearanceSourceId_ = platform::RunLoop::main().addDescriptor(
            appearanceSource_->descriptor(), platform::RunLoopMode::Common, [this] { appearanceSource_->perform(); });
}

void Application::refreshAppearance() {
    if (!platform::Service<platform::SystemAppearance>::installed()) return;
    const Appearance now = platform::Service<platform::SystemAppearance>::get().current();
    if (now == appearance_) return;
    // Stored before anyone is told, so an observer that asks effectiveAppearance() already gets
    // the new value.
    appearance_ = now;
    if (sink_) sink_(now);
    // Observers may add or remove observers: call the ones present now, if still present.
    std::vector<ObserverId> ids;
    for (const auto& [id, fn] : observers_) ids.push_back(id);
    for (ObserverId id : ids) {
        auto it = observers_.find(id);
        if (it == observers_.end()) continue;
        // Called through a copy, because an observer that removes itself would otherwise destroy
        // the function while it runs.
        auto fn = it->second;
        fn(now);
    }
}

void Application::resetForTesting() {
    // The descriptor leaves the loop before its source is destroyed, since the loop's callback
    // uses that source. Zero counts as a valid id; -1 means none.
    if (appearanceSourceId_ >= 0) platform::RunLoop::main().removeDescriptor(appearanceSourceId_);
    appearanceSourceId_ = -1;
    appearanceSource_.reset();
    if (menuClickSourceId_ >= 0) platform::RunLoop::main().removeDescriptor(menuClickSourceId_);
    menuClickSourceId_ = -1;
    menuClickSource_.reset();
    if (controlRequestSourceId_ >= 0) platform::RunLoop::main().removeDescriptor(controlRequestSourceId_);
    controlRequestSourceId_ = -1;
    controlRequestSource_.reset();
    watching_ = false;
    appearance_ = Appearance::aqua;
    observers_.clear();
    delegate_ = nullptr;
    launched_ = running_ = terminating_ = false;
    policy_ = ActivationPolicy::regular;
    activations_ = 0;
    exit_ = nullptr;
}

}  // namespace ui
