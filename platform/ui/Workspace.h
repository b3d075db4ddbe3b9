#pragma once
// The workspace: opening web addresses, files and folders with the system (through /usr/bin/open,
// which hands a web address to the default browser and a folder to the file browser), the running
// applications and the frontmost one, and the workspace's notification centre (did-wake).
//
// Opening runs the tool to completion (bounded to a few seconds) and answers whether it succeeded;
// a web address that does not parse (no scheme) is refused without running anything. The simulated
// Mac's stand-in `open` records each address opened.
//
// Running applications come from the session (platform::WorkspaceServices); without it installed
// the lists are empty.
//
// Thread: main thread only.

#include "platform/WorkspaceServices.h"
#include "platform/ui/NotificationCenter.h"

#include <optional>
#include <string>
#include <vector>

namespace ui {

using RunningApplication = platform::RunningApplicationInfo;

class Workspace {
public:
    static Workspace& shared();

    bool openURL(const std::string& url);
    // A file or folder, with the application that opens that kind.
    bool openFile(const std::string& path);
    // A file with the named application (`open -a Terminal path`).
    bool openFile(const std::string& path, const std::string& application);

    std::optional<RunningApplication> frontmostApplication();
    std::vector<RunningApplication> runningApplications();
    // The running applications with this bundle identifier (the platform's class query).
    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier);

    // The single-instance step of a starting application: the other live instances with this
    // bundle identifier; when there is none, this process is registered as the running instance,
    // in the same step (platform::WorkspaceServices). Empty without a session service.
    std::vector<RunningApplication> registerRunningApplicationUnlessRunning(const std::string& bundleIdentifier,
                                                                            const std::string& localizedName);

    NotificationCenter& notificationCenter() { return center_; }

    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

private:
    Workspace();
    NotificationCenter center_;
};

// Whether `url` has the form of an address (platform/Url.h).
bool isWellFormedURL(const std::string& url);

}  // namespace ui
