#pragma once
// The application object: its delegate's launch and terminate calls, the main loop, the activation
// policy, activation, and the effective appearance with its change observers.
//
// run() calls the delegate's applicationDidFinishLaunching (once, from finishLaunching) and then
// runs the main loop: Qt's event loop carrying the main run loop when the Qt side is set up
// (QtUI.h), else RunLoop::main().run(). It does not return in the application.
//
// terminate() calls the delegate's applicationWillTerminate and then ends the process with status 0
// (standard streams flushed, no unwinding: a terminate from inside an alert or a menu never returns
// into the code that opened them). A second call while terminating does nothing. Tests replace the
// ending with setExitHandler() and then terminate() returns.
//
// The activation policy is recorded (accessory: no Dock icon, no main menu of its own). activate()
// brings the application to the front of the session: the workspace's frontmost application
// becomes this one.
//
// Appearance: effectiveAppearance() follows the system appearance (platform::SystemAppearance, the
// simulated Mac's `simmac appearance light|dark`): once anything asks for it, the application
// watches the system's change notification on the main run loop (common modes). On a change the
// Qt side is told first (so drawing takes the new colours), then every observer, on the main
// thread, with the new value. Without an installed SystemAppearance it stays aqua.
//
// The application's icon image (the bundle's icon on the Mac) is set by the program at start;
// alerts show it. Without one it is nullptr.
//
// UI scripting: once launched, the application answers requests from outside the process to choose
// a row of its status menu (platform::UIScripting, the simulated Mac's `simmac click-menu`) as the
// user's click would: the first status item's menu opens (menuWillOpen), the row named by the
// request's titles is chosen, the menu closes and the row's action runs. While that menu is open
// already, the row is chosen in the open menu. Each request is answered, before the row's action
// runs: chosen, or refused with the reason (also written as one "[Tovrel] " line): a request naming
// no enabled row (the menu it opened closes without a choice; an open menu stays open), one made
// while an alert runs, one with no status menu to click. Requests about a
// control of its windows (`simmac click-control`, `simmac read-control`) name it by objectName
// among the shown top-level windows and their children: a click presses the shown, enabled button
// of that name from the event loop, as an input event would (so an alert it opens runs its own
// loop, where the next requests are still answered); a read answers the text each shown control
// of that name shows, one line each, in window order. A click on no such button writes one
// "[Tovrel] " line.
//
// Thread: main thread only.

#include "platform/SystemAppearance.h"
#include "platform/ui/Listeners.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform {
class EventSource;
}

namespace ui {

using platform::Appearance;
class Image;
using ImageRef = std::shared_ptr<const Image>;

enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    virtual void applicationWillTerminate() {}
};

class Application {
public:
    static Application& shared();
    // The bundle identifier of this application, "app.gettovrel".
    static constexpr const char* bundleIdentifier = "app.gettovrel";
    static constexpr const char* localizedName = "Tovrel";

    // Held without ownership, as the platform holds delegates.
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }

    // Tells the delegate that launching finished (only the first call does).
    void finishLaunching();
    void run();
    void terminate();
    bool isTerminating() const { return terminating_; }
    bool isRunning() const { return running_; }

    bool setActivationPolicy(ActivationPolicy policy);
    ActivationPolicy activationPolicy() const { return policy_; }

    void activate(bool ignoringOtherApps = true);
    // How often activate() was called (tests).
    int activationCount() const { return activations_; }

    void setApplicationIconImage(ImageRef image) { icon_ = std::move(image); }
    const ImageRef& applicationIconImage() const { return icon_; }

    Appearance effectiveAppearance();
    using ObserverId = Listeners::Id;
    ObserverId addAppearanceObserver(std::function<void(Appearance)> observer);
    void removeAppearanceObserver(ObserverId id);

    // --- Seams for the Qt side and for tests ---
    // What run() runs after launching (the Qt side sets QApplication::exec); default the run loop.
    void setMainLoopRunner(std::function<void()> runner) { runner_ = std::move(runner); }
    // Told of every appearance change before the observers (the Qt side sets its palette).
    void setAppearanceSink(std::function<void(Appearance)> sink) { sink_ = std::move(sink); }
    // How terminate() ends the process (tests); nullptr restores the real ending.
    void setExitHandler(std::function<void(int status)> handler) { exit_ = std::move(handler); }
    // Reads the system appearance again and tells everyone if it changed (what the change
    // notification does).
    void refreshAppearance();
    // Forgets launching, terminating, the policy, observers and the watch (tests).
    void resetForTesting();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    Application();
    ~Application();
    void watchAppearance();
    void watchMenuClicks();  // MenuClicks.cpp
    void watchControlRequests();  // ControlRequests.cpp

    ApplicationDelegate* delegate_ = nullptr;
    bool launched_ = false;
    bool running_ = false;
    bool terminating_ = false;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    ImageRef icon_;
    int activations_ = 0;
    Appearance appearance_ = Appearance::aqua;
    bool watching_ = false;
    std::unique_ptr<platform::EventSource> appearanceSource_;
    int appearanceSourceId_ = -1;
    std::unique_ptr<platform::EventSource> menuClickSource_;
    int menuClickSourceId_ = -1;
    std::unique_ptr<platform::EventSource> controlRequestSource_;
    int controlRequestSourceId_ = -1;
    std::map<ObserverId, std::function<void(Appearance)>> observers_;
    ObserverId nextObserver_ = 1;
    std::function<void()> runner_;
    std::function<void(Appearance)> sink_;
    std::function<void(int)> exit_;
};

}  // namespace ui
