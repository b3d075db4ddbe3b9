#pragma once
// The user's session as the window server and launch services know it: which applications run,
// which one is in front, and the machine waking from sleep.
//
// A running application is a process that registered itself with a bundle identifier (an
// application does so when it starts); it stays listed exactly as long as that process lives.
// The frontmost application is the one the user (or an activation) brought to the front last; it
// may name a bundle that no listed process has (processIdentifier -1 then).
//
// Failure: queries answer empty / nullopt when the session cannot be read; registerRunningApplication
// and activateApplication are best effort and silent; createDidWakeSource answers nullptr when no
// notification can be had. Thread safety: main thread.

#include "platform/EventSource.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace platform {

struct RunningApplicationInfo {
    std::string bundleIdentifier;
    std::string localizedName;
    pid_t processIdentifier = -1;

    bool operator==(const RunningApplicationInfo&) const = default;
};

class WorkspaceServices {
public:
    virtual ~WorkspaceServices() = default;

    virtual std::vector<RunningApplicationInfo> runningApplications() = 0;
    virtual std::optional<RunningApplicationInfo> frontmostApplication() = 0;
    // Lists the calling process as a running application with this identity.
    virtual void registerRunningApplication(const std::string& bundleIdentifier, const std::string& localizedName) = 0;
    // In one step (no other process can register in between): the live applications with this
    // bundle identifier other than the calling process; when there are none, the calling process is
    // registered with this identity. An empty answer means this process is now the one instance.
    // The default does the two steps one after the other, for implementations without a lock.
    virtual std::vector<RunningApplicationInfo> registerRunningApplicationUnlessRunning(
        const std::string& bundleIdentifier, const std::string& localizedName);
    // Brings the application of this process to the front.
    virtual void activateApplication(pid_t processIdentifier) = 0;
    // Calls back once per wake of the machine from sleep.
    virtual std::unique_ptr<EventSource> createDidWakeSource(std::function<void()> callback) = 0;
};

inline std::vector<RunningApplicationInfo> WorkspaceServices::registerRunningApplicationUnlessRunning(
    const std::string& bundleIdentifier, const std::string& localizedName) {
    std::vector<RunningApplicationInfo> others;
    for (auto& app : runningApplications())
        if (app.bundleIdentifier == bundleIdentifier && app.processIdentifier != ::getpid()) others.push_back(app);
    if (others.empty()) registerRunningApplication(bundleIdentifier, localizedName);
    return others;
}

}  // namespace platform
