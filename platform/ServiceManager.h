#pragma once
// The system's service manager: registration of launchd jobs packaged with the application (here the
// root helper daemon, found by its property-list name) and the Login Items page of the system
// settings, where the user approves them.
//
// An AppService is one registration. Its status is read anew at every call; the registration is
// the system's state and outlives the process. registerService() may leave the status at
// requiresApproval until the user allows the job; once it is enabled and approved the system starts
// the job itself, and unregisterService() stops it.
//
// Failure: registerService() and unregisterService() throw ServiceError, whose what() is the text
// shown to the user; status() never fails. Thread safety: main thread.

#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AppService {
public:
    // The platform's values 0 to 3.
    enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    virtual ~AppService() = default;
    virtual Status status() const = 0;
    virtual void registerService() = 0;
    // Waits for the system's answer (the job has stopped) before it returns.
    virtual void unregisterService() = 0;
};

// "notRegistered", "enabled", "requiresApproval", "notFound".
inline const char* statusName(AppService::Status status) {
    switch (status) {
        case AppService::Status::notRegistered: return "notRegistered";
        case AppService::Status::enabled: return "enabled";
        case AppService::Status::requiresApproval: return "requiresApproval";
        case AppService::Status::notFound: return "notFound";
    }
    return "notFound";
}

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // The launchd daemon registration made from a property list packaged with the application.
    virtual std::unique_ptr<AppService> daemon(const std::string& plistName) = 0;
    // Opens the Login Items page of the system settings.
    virtual void openSystemSettingsLoginItems() = 0;
    // The login item of the main application itself ("Launch at Login"). Registering it makes the
    // system start the application at the user's login; it may require the user's approval. The
    // default is a service that is not found and refuses to register, for implementations without
    // login items.
    virtual std::unique_ptr<AppService> mainApp();
};

namespace detail {
class MissingAppService : public AppService {
public:
    Status status() const override { return Status::notFound; }
    void registerService() override { throw ServiceError("Login items are not available on this system."); }
    void unregisterService() override { throw ServiceError("Login items are not available on this system."); }
};
}  // namespace detail

inline std::unique_ptr<AppService> ServiceManager::mainApp() { return std::make_unique<detail::MissingAppService>(); }

}  // namespace platform
