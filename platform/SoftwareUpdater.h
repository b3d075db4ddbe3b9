#pragma once
// The software-update framework: an updater that looks for newer versions of the application in an
// update feed and offers them to the user with its own windows.
//
// A SoftwareUpdater (platform::Service) makes the application's standard updater controller. The
// controller keeps one persistent flag, whether it checks automatically, in the user defaults store
// it is given, under `automaticChecksKey`; the entry exists only once a choice was recorded, so a
// caller can tell "never chosen" from "off" by looking the key up. Until then the flag reads as the
// updater's own default, on.
//
// While the flag reads on, the updater also checks in the background on a schedule of its own
// (daily); switching the flag off ends the schedule.
//
// Checks: a background check shows nothing unless it finds an update, which it then offers in the
// updater's own window; a user-initiated check always tells the user what it found (an update, none,
// or its error) in that window. Every check ends its update cycle, with or without an error, and the
// delegate hears of a valid update found and of every cycle's end, on the main thread, after the
// call that started the check has returned. The updater only ever accepts signed updates and sends
// no usage data; it never installs anything on its own.
//
// The updater's windows are a UpdaterUserDriver: the standard one the application's platform gives,
// or none (then the updater shows nothing and the cycle ends at once).
//
// Thread: main thread only. Nothing here throws.

#include "platform/UserDefaults.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// One offered version, as the feed describes it.
struct UpdateItem {
    std::string version;
};

enum class UpdateCheck { updates, updatesInBackground };

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual void updaterDidFindValidUpdate(const UpdateItem& item) { (void)item; }
    // `error` is the cycle's error text, if it failed.
    virtual void updaterDidFinishUpdateCycle(UpdateCheck check, const std::optional<std::string>& error) {
        (void)check;
        (void)error;
    }
};

// The updater's own windows. Each call returns once the user has dismissed what it shows.
class UpdaterUserDriver {
public:
    virtual ~UpdaterUserDriver() = default;
    virtual void showUpdateFound(const UpdateItem& item, const std::string& hostName,
                                 const std::string& hostVersion) = 0;
    virtual void showUpToDate(const std::string& hostName, const std::string& hostVersion) = 0;
    virtual void showUpdaterError(const std::string& message) = 0;
};

class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    virtual void startUpdater() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual void checkForUpdatesInBackground() = 0;
    // The user asked: the updater's window tells what the check found.
    virtual void checkForUpdates() = 0;
};

class SoftwareUpdater {
public:
    // The defaults entry of the automatic-checks flag.
    static constexpr const char* automaticChecksKey = "UpdaterAutomaticChecks";

    struct Options {
        std::string hostName;     // the application's name, as the windows show it
        std::string hostVersion;  // its version, compared with what the feed offers
        // The store the flag lives in, looked up at each use (the application's standard store).
        std::function<UserDefaults&()> defaults;
        UpdaterDelegate* delegate = nullptr;    // not owned; outlives the controller
        UpdaterUserDriver* userDriver = nullptr;  // not owned; none shows nothing
        bool startingUpdater = true;
    };

    virtual ~SoftwareUpdater() = default;
    virtual std::unique_ptr<UpdaterController> makeStandardUpdaterController(Options options) = 0;
};

}  // namespace platform
