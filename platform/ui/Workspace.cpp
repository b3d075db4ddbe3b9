/*
 * Opening runs the system's open tool as a child process and reduces its outcome to a Boolean,
 * while the application queries pass through to the session service. That service is looked up
 * again on each call, so no pointer to it is kept, and its absence becomes an empty answer. The
 * shared instance is built on first use and gives its notification centre a factory for wake
 * events that relies on the same lookup.
 */
#include "platform/ui/Workspace.h"

#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/Url.h"


namespace ui {
namespace {

// The open tool answers at once; the bound keeps a tool that hangs from freezing the interface.
constexpr double kOpenTimeoutSecs = 5.0;

bool runOpen(std::vector<std::string> args) {
    const platform::RunResult r = platform::runToCompletion({.path = "/usr/bin/open", .args = std::move(args)},
                                                            kOpenTimeoutSecs);
    // A tool that could not start, ran past the bound or exited with a non-zero status gives the
    // same false, so callers cannot tell these cases apart.
    return r.started && !r.timedOut && r.status == 0;
}

platform::WorkspaceServices* services() {
    return platform::Service<platform::WorkspaceServices>::installed()
               ? &platform::Service<platform::WorkspaceServices>::get()
               : nullptr;
}

}  // namespace

bool isWellFormedURL(const std::string& url) { return platform::isWellFormedURL(url); }

Workspace& Workspace::shared() {
    static Workspace* workspace = new Workspace();  // lives as long as the process
    return *workspace;
}

Workspace::Workspace() {
    // The lookup sits inside the callback, so it sees whatever service is installed when the
    // centre calls it; with none, the source is null.
    center_.setSource(workspaceDidWakeNotification, [](std::function<void()> post) {
        auto* s = services();
        return s ? s->createDidWakeSource(std::move(post)) : nullptr;
    });
}

bool Workspace::openURL(const std::string& url) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!isWellFormedURL(url)) return false;
    return runOpen({url});
}

bool Workspace::openFile(const std::string& path) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (path.empty()) return false;
    return runOpen({path});
}

bool Workspace::openFile(const std::string& path, const std::string& application) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (path.empty() || application.empty()) return false;
    return runOpen({"-a", application, path});
}

std::optional<RunningApplication> Workspace::frontmostApplication() {
    auto* s = services();
    return s ? s->frontmostApplication() : std::nullopt;
}

std::vector<RunningApplication> Workspace::runningApplications() {
    auto* s = services();
    return s ? s->runningApplications() : std::vector<RunningApplication>{};
}

std::vector<RunningApplication> Workspace::runningApplications(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> matching;
    // The temporary list lives until the loop ends, so its elements can be moved out instead of
    // copied. The identifier must match exactly, including case.
    for (auto& app : runningApplications())
        if (app.bundleIdentifier == bundleIdentifier) matching.push_back(std::move(app));
    return matching;
}

std::vector<RunningApplication> Workspace::registerRunningApplicationUnlessRunning(
    const std::string& bundleIdentifier, const std::string& localizedName) {
    auto* s = services();
    return s ? s->registerRunningApplicationUnlessRunning(bundleIdentifier, localizedName)
             : std::vector<RunningApplication>{};
}

}  // namespace ui
