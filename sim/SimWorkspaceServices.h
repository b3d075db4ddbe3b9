#pragma once
// The session's running applications, the frontmost one and wake events over the simulated Mac
// (sim/SessionState.h). A registered application is an entry held by its process, so it leaves the
// list when the process ends. Activating an application makes its bundle the frontmost one.
// The did-wake source calls back once per `simmac wake` (wakes close together may make one call).
//
// Thread safety: main thread. Failure: a state that cannot be written leaves it unchanged, silently.

#include "platform/WorkspaceServices.h"

namespace sim {

class SimWorkspaceServices : public platform::WorkspaceServices {
public:
    std::vector<platform::RunningApplicationInfo> runningApplications() override;
    std::optional<platform::RunningApplicationInfo> frontmostApplication() override;
    void registerRunningApplication(const std::string& bundleIdentifier, const std::string& localizedName) override;
    // Under the machine's lock, so two processes starting together cannot both register.
    std::vector<platform::RunningApplicationInfo> registerRunningApplicationUnlessRunning(
        const std::string& bundleIdentifier, const std::string& localizedName) override;
    void activateApplication(pid_t processIdentifier) override;
    std::unique_ptr<platform::EventSource> createDidWakeSource(std::function<void()> callback) override;
};

}  // namespace sim
