#pragma once
// The registry's root power domain: the service that knows the lid (clamshell) state and sends
// general-interest messages whenever the machine's power state moves (lid, sleep, wake, ...).
//
// Registry objects (services, notification objects) are numbered handles; 0 means none. Every
// non-zero handle handed out must be given back with release().
//
// A notification port delivers its messages on the main queue once deliverOnMainQueue() was called
// (that is, on the main thread, in every run-loop mode); destroying the port stops delivery.
// Messages do not say what changed: a receiver re-reads the property it cares about.
//
// Failure: lookups answer 0 / nullopt / nullptr; addInterestNotification() answers non-zero. Nothing
// throws. Thread safety: main thread only.

#include "platform/Json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class NotificationPort {
public:
    virtual ~NotificationPort() = default;
    virtual void deliverOnMainQueue() = 0;
};

class RootPowerDomain {
public:
    using Object = std::uint32_t;

    static constexpr const char* serviceClass = "IOPMrootDomain";
    static constexpr const char* clamshellStateKey = "AppleClamshellState";  // Boolean: true = closed
    static constexpr const char* generalInterest = "IOGeneralInterest";

    virtual ~RootPowerDomain() = default;
    // The first registry service of the class, or 0.
    virtual Object matchingService(const std::string& className) = 0;
    // A property of a service, or nullopt.
    virtual std::optional<Json> property(Object service, const std::string& key) = 0;
    virtual std::unique_ptr<NotificationPort> createNotificationPort() = 0;
    // Calls `callback` with the message type for every message of `interestType` on the service,
    // delivered through `port`. 0 on success, with the notification object in `notifier`.
    virtual int addInterestNotification(NotificationPort& port, Object service, const std::string& interestType,
                                        std::function<void(std::uint32_t messageType)> callback,
                                        Object* notifier) = 0;
    virtual void release(Object object) = 0;
};

}  // namespace platform
