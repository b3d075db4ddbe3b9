#pragma once
// The root power domain of the simulated Mac: the registry service "IOPMrootDomain", whose
// "AppleClamshellState" follows the state's "lid" section (PowerState.h), and general-interest
// messages sent for every change of the machine state, noticed through MachineWatch so that a change
// made by `simmac` in another process arrives. A change of the lid is sent as
// clamshellStateChangeMessage, anything else as powerStateChangeMessage.
//
// Handles are counted: liveObjects() tells a test whether every service and notification object
// handed out was given back. A notification port delivers on the main queue once asked, through the
// main run loop in every mode.
//
// Main thread only.

#include "platform/RootPowerDomain.h"

#include <map>
#include <set>

namespace sim {

class SimNotificationPort;

class SimRootPowerDomain : public platform::RootPowerDomain {
public:
    static constexpr std::uint32_t clamshellStateChangeMessage = 0xe0034100;
    static constexpr std::uint32_t powerStateChangeMessage = 0xe0034010;

    SimRootPowerDomain() = default;
    ~SimRootPowerDomain() override;
    SimRootPowerDomain(const SimRootPowerDomain&) = delete;
    SimRootPowerDomain& operator=(const SimRootPowerDomain&) = delete;

    Object matchingService(const std::string& className) override;
    std::optional<platform::Json> property(Object service, const std::string& key) override;
    std::unique_ptr<platform::NotificationPort> createNotificationPort() override;
    int addInterestNotification(platform::NotificationPort& port, Object service, const std::string& interestType,
                                std::function<void(std::uint32_t)> callback, Object* notifier) override;
    void release(Object object) override;

    // Services and notification objects handed out and not yet released.
    size_t liveObjects() const { return services_.size() + notifiers_.size(); }

private:
    friend class SimNotificationPort;
    struct Notifier {
        SimNotificationPort* port = nullptr;  // null once the port is destroyed
        std::function<void(std::uint32_t)> callback;
    };
    void deliver(SimNotificationPort* port, std::uint32_t message);
    void portDestroyed(SimNotificationPort* port);

    Object next_ = 0;
    std::set<Object> services_;
    std::map<Object, Notifier> notifiers_;
    std::set<SimNotificationPort*> ports_;
};

}  // namespace sim
