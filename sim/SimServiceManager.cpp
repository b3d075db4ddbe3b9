#include "sim/SimServiceManager.h"

#include "sim/HelperState.h"
#include "sim/Launchd.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"

namespace sim {
namespace {

class SimDaemonService : public platform::AppService {
public:
    explicit SimDaemonService(std::string plist) : plist_(std::move(plist)) {}

    Status status() const override { return HelperState::registrationStatus(Machine::read(), plist_); }

    void registerService() override {
        std::string pendingFault;
        Machine::update([&](Json& state) {
            if (!Launchd::programFor(plist_))
                throw platform::ServiceError("The helper could not be registered: its launchd property list \"" +
                                             plist_ + "\" is not in the application.");
            if (auto fault = HelperState::text(state, "registerError"); !fault.empty())
                throw platform::ServiceError(fault);
            pendingFault = HelperState::text(state, "registerPendingError");
            HelperState::setFlag(state, "registered", true);
            Launchd::reconcile(state);
        });
        // The registration is recorded and yet the call fails, as the service manager answers
        // while the user's approval is still missing.
        if (!pendingFault.empty()) throw platform::ServiceError(pendingFault);
    }

    void unregisterService() override {
        Machine::update([&](Json& state) {
            if (auto fault = HelperState::text(state, "unregisterError"); !fault.empty())
                throw platform::ServiceError(fault);
            if (HelperState::registrationStatus(state, plist_) == Status::notFound ||
                !HelperState::flag(state, "registered"))
                throw platform::ServiceError("The helper could not be unregistered: it is not registered.");
            HelperState::setFlag(state, "registered", false);
            Launchd::reconcile(state);  // stops the daemon and waits for it
        });
    }

private:
    std::string plist_;
};

class SimLoginItemService : public platform::AppService {
public:
    Status status() const override { return SessionState::loginItemStatus(Machine::read()); }

    void registerService() override {
        Machine::update([](Json& state) {
            if (auto fault = readString(state, SessionState::loginItemSection, "registerError", ""); !fault.empty())
                throw platform::ServiceError(fault);
            state[SessionState::loginItemSection]["registered"] = true;
        });
    }

    void unregisterService() override {
        Machine::update([](Json& state) {
            if (auto fault = readString(state, SessionState::loginItemSection, "unregisterError", ""); !fault.empty())
                throw platform::ServiceError(fault);
            if (!readBool(state, SessionState::loginItemSection, "registered", false))
                throw platform::ServiceError("The login item could not be unregistered: it is not registered.");
            state[SessionState::loginItemSection]["registered"] = false;
        });
    }
};

}  // namespace

std::unique_ptr<platform::AppService> SimServiceManager::daemon(const std::string& plistName) {
    return std::make_unique<SimDaemonService>(plistName);
}

std::unique_ptr<platform::AppService> SimServiceManager::mainApp() { return std::make_unique<SimLoginItemService>(); }

void SimServiceManager::openSystemSettingsLoginItems() {
    // The page itself is the user's: `simmac approve-helper` is what they do there.
    Machine::update([](Json& state) {
        state[HelperState::section]["loginItemsPageOpened"] =
            readInt(state, HelperState::section, "loginItemsPageOpened", 0) + 1;
    });
}

}  // namespace sim
