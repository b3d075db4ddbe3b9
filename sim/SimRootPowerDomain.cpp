/*
 * Turns changes of the machine state into messages for registered callbacks. Once
 * deliverOnMainQueue() has put a port's watch on the main run loop, a drained change becomes a lid
 * or power message, which the domain passes to the notifiers registered on that port. Port and
 * domain point at each other, so whichever is destroyed first clears the other's pointer.
 */
#include "sim/SimRootPowerDomain.h"

#include "platform/RunLoop.h"
#include "sim/Machine.h"
#include "sim/PowerState.h"

#include <vector>

namespace sim {

using platform::Json;

class SimNotificationPort : public platform::NotificationPort {
public:
    explicit SimNotificationPort(SimRootPowerDomain& domain)
        : domain_(&domain), lidClosed_(PowerState::from(Machine::read()).lidClosed) {}

    ~SimNotificationPort() override {
        if (sourceId_ >= 0) platform::RunLoop::main().removeDescriptor(sourceId_);
        if (domain_) domain_->portDestroyed(this);
    }

    int descriptor() const { return watch_.fd(); }

    void deliverOnMainQueue() override {
        // A second call must not add another descriptor: sourceId_ holds one id, and the
        // destructor removes only that one.
        if (sourceId_ >= 0 || watch_.fd() < 0) return;
        // The main queue runs in every mode, so messages arrive while a menu is open too.
        sourceId_ = platform::RunLoop::main().addDescriptor(watch_.fd(), platform::RunLoopMode::Common,
                                                            [this] { dispatch(); });
    }

    void domainGone() { domain_ = nullptr; }

private:
    void dispatch() {
        if (!watch_.drain() || !domain_) return;
        bool closed = PowerState::from(Machine::read()).lidClosed;
        // One message per wake-up: a lid and a battery change drained together give only the lid
        // message, and a lid closed and reopened in between compares equal and gives the power
        // message.
        std::uint32_t message = closed != lidClosed_ ? SimRootPowerDomain::clamshellStateChangeMessage
                                                     : SimRootPowerDomain::powerStateChangeMessage;
        lidClosed_ = closed;
        domain_->deliver(this, message);
    }

    SimRootPowerDomain* domain_;
    MachineWatch watch_;
    int sourceId_ = -1;
    bool lidClosed_;
};

SimRootPowerDomain::~SimRootPowerDomain() {
    for (SimNotificationPort* p : ports_) p->domainGone();
}

platform::RootPowerDomain::Object SimRootPowerDomain::matchingService(const std::string& className) {
    if (className != serviceClass) return 0;
    Object handle = ++next_;
    services_.insert(handle);
    return handle;
}

std::optional<Json> SimRootPowerDomain::property(Object service, const std::string& key) {
    if (!services_.count(service) || key != clamshellStateKey) return std::nullopt;
    return Json(PowerState::from(Machine::read()).lidClosed);
}

std::unique_ptr<platform::NotificationPort> SimRootPowerDomain::createNotificationPort() {
    auto port = std::make_unique<SimNotificationPort>(*this);
    if (port->descriptor() < 0) return nullptr;
    ports_.insert(port.get());
    return port;
}

int SimRootPowerDomain::addInterestNotification(platform::NotificationPort& port, Object service,
                                                const std::string& interestType,
                                                std::function<void(std::uint32_t)> callback, Object* notifier) {
    auto* simPort = dynamic_cast<SimNotificationPort*>(&port);
    if (!simPort || !ports_.count(simPort) || !services_.count(service) || interestType != generalInterest ||
        !notifier)
        return 1;
    Object handle = ++next_;
    notifiers_[handle] = Notifier{simPort, std::move(callback)};
    *notifier = handle;
    return 0;
}

void SimRootPowerDomain::release(Object object) {
    // Services and notifiers share one counter, so a handle is in at most one of these containers.
    // Releasing a service leaves its notifiers registered.
    services_.erase(object);
    notifiers_.erase(object);
}

void SimRootPowerDomain::deliver(SimNotificationPort* port, std::uint32_t message) {
    // Copy the callbacks first: a receiver may release its notifier (or stop) while being called.
    std::vector<Object> targets;
    for (const auto& [handle, n] : notifiers_)
        if (n.port == port) targets.push_back(handle);
    // Each handle is looked up again because an earlier callback may have released it or destroyed
    // the port, which nulls the entry's port.
    for (Object handle : targets) {
        auto it = notifiers_.find(handle);
        if (it == notifiers_.end() || it->second.port != port) continue;
        // The copy keeps the function alive if the callback releases its own notifier.
        auto callback = it->second.callback;
        if (callback) callback(message);
    }
}

void SimRootPowerDomain::portDestroyed(SimNotificationPort* port) {
    ports_.erase(port);
    // The entries stay, and count in liveObjects(), until their owner releases them; a null port
    // matches no delivery.
    for (auto& [handle, n] : notifiers_)
        if (n.port == port) n.port = nullptr;
}

}  // namespace sim
