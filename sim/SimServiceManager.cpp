#include "sim/SimServiceManager.h"

#include "sim/HelperState.h"
#include "sim/Launchd.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim {
namespace {

// An unapproved daemon's first registration: the registration is kept (it now requires approval)
// and the caller is told, as a Mac's service manager does.
constexpr const char* notPermitted = "Operation not permitted";
// How long unregistering waits for launchd to stop the daemon: its own grace, then a kill.
constexpr double stopWaitSeconds = 12.0;

// Waits until the process of a holder entry has ended, or the bound has passed.
void waitForEnd(const Json& entry, double seconds) {
    const auto pid = entry.find("pid");
    if (pid == entry.end() || !pid->is_number_integer()) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid->get<pid_t>(), 0));
    if (pidfd < 0) return;  // already gone
    // The pid may have been reused since the entry was read; only its own process is waited for.
    if (Machine::holderAlive(entry)) {
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(seconds * 1000)) < 0 && errno == EINTR) {
        }
    }
    ::close(pidfd);
}

class SimDaemonService : public platform::AppService {
public:
    explicit SimDaemonService(std::string plist) : plist_(std::move(plist)) {}

    Status status() const override { return HelperState::registrationStatus(*Machine::readShared(), plist_); }

    void registerService() override {
        bool needsApproval = false;
        Machine::update([&](Json& state) {
            if (!Launchd::programFor(plist_))
                throw platform::ServiceError("The helper could not be registered: its launchd property list \"" +
                                             plist_ + "\" is not in the application.");
            if (auto fault = HelperState::text(state, "registerError"); !fault.empty())
                throw platform::ServiceError(fault);
            // Registered already (enabled or awaiting approval): registering again changes nothing.
            if (HelperState::flag(state, "registered")) return;
            HelperState::setFlag(state, "registered", true);
            needsApproval = !HelperState::flag(state, "approved");
            Launchd::reconcile(state);
        });
        if (needsApproval) throw platform::ServiceError(notPermitted);
    }

    void unregisterService() override {
        Json daemon;
        Machine::update([&](Json& state) {
            if (auto fault = HelperState::text(state, "unregisterError"); !fault.empty())
                throw platform::ServiceError(fault);
            if (HelperState::registrationStatus(state, plist_) == Status::notFound ||
                !HelperState::flag(state, "registered"))
                throw platform::ServiceError("The helper could not be unregistered: it is not registered.");
            HelperState::setFlag(state, "registered", false);
            if (Launchd::daemonRunning(state)) daemon = state[HelperState::section]["daemon"];
        });
        // launchd stops the daemon once it sees the change; unregistering returns when it has.
        if (daemon.is_object()) waitForEnd(daemon, stopWaitSeconds);
    }

private:
    std::string plist_;
};

class SimLoginItemService : public platform::AppService {
public:
    Status status() const override { return SessionState::loginItemStatus(*Machine::readShared()); }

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
