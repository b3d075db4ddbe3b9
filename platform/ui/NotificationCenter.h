#pragma once
// Notification centres: observers by notification name, called synchronously on the main thread by
// post(). Two centres matter here: the default centre, which carries the application's
// screen-parameters notification (posted when a display is added, removed or reconfigured), and the
// workspace's own centre (Workspace::shared().notificationCenter()), which carries did-wake.
//
// The system events behind those two names are watched on the main run loop (common modes) from the
// first observer of the name on: the display server's reconfiguration (platform::Displays) and the
// session's wake (platform::WorkspaceServices). Posting a name by hand calls its observers too.
//
// Thread: main thread only.

#include "platform/ui/Listeners.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class EventSource;
}

namespace ui {

inline constexpr const char* applicationDidChangeScreenParametersNotification =
    "NSApplicationDidChangeScreenParametersNotification";
inline constexpr const char* workspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";

class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    using ObserverId = Listeners::Id;
    ObserverId addObserver(const std::string& name, std::function<void()> block);
    void removeObserver(ObserverId id);
    void post(const std::string& name);

    // --- For the owners of the centres ---
    // Makes `name` watched: `make` is called once, at the first observer of `name`, and gives the
    // system's event source whose events post `name` (nullptr: none to be had).
    using SourceMaker = std::function<std::unique_ptr<platform::EventSource>(std::function<void()> post)>;
    void setSource(const std::string& name, SourceMaker make);
    // Drops observers and watches (tests).
    void resetForTesting();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

private:
    struct Watch;
    void startWatching(const std::string& name);

    std::map<ObserverId, std::pair<std::string, std::function<void()>>> observers_;
    ObserverId next_ = 1;
    std::map<std::string, SourceMaker> makers_;
    std::map<std::string, std::unique_ptr<Watch>> watches_;
};

}  // namespace ui
