// MenuController: launch at login, which is the application's own login item with the system
// service manager, and the per-user launch agents that earlier releases used in its place. At
// every launch a user who still has the old agent is moved over to the login item; switching
// launch at login on or off removes the old agents whatever happens.
//
// The old agents are booted out of launchd and their property lists deleted. A bootout ends the
// agent's job, and when this very process is that job (the application was started at login by
// the old agent) it would end the application itself: so launchd is asked first who runs the job,
// and when it is us only the property list goes, leaving the job to end with the session.
//
// Everything here runs on the main thread; each launchctl run blocks it until the tool exits.
// Failures are logged, never thrown: the windows learn the state by asking again.

#include "app/MenuController.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"

#include <charconv>
#include <sstream>
#include <unistd.h>

namespace {

namespace Files = platform::Files;

constexpr const char* launchctlPath = "/bin/launchctl";

struct LegacyAgent {
    const char* label;
    const char* plist;  // appended to the home folder
};
// Only the first one means launch at login is on, and only it triggers the migration.
constexpr LegacyAgent legacyAgents[] = {
    {"app.gettovrel", "/Library/LaunchAgents/app.gettovrel.plist"},
    {"com.tovrel.app", "/Library/LaunchAgents/com.tovrel.app.plist"},
};

std::string plistPath(const LegacyAgent& agent) { return Files::homeDirectory() + agent.plist; }

bool firstLegacyPlistExists() { return Files::exists(plistPath(legacyAgents[0])); }

std::string launchdTarget(const LegacyAgent& agent) {
    return "gui/" + std::to_string(::getuid()) + "/" + agent.label;
}

// The process id launchd reports for the job in `launchctl print` output ("pid = N" at the start of
// a line, after white space), or none while the job has no process.
std::optional<pid_t> jobPid(const std::string& printed) {
    std::istringstream lines(printed);
    std::string line;
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 6, "pid = ") != 0) continue;
        const char* first = line.data() + start + 6;
        const char* last = line.data() + line.size();
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(first, last, pid);
        if (ec == std::errc() && pid > 0) return pid;
    }
    return std::nullopt;
}

// Whether launchd runs this very process as the agent's job. Unknown (the tool cannot be started,
// the job is not loaded) reads as no: then the bootout ends nobody of ours.
bool isOurOwnJob(const LegacyAgent& agent) {
    platform::ProcessSpec spec{.path = launchctlPath, .args = {"print", launchdTarget(agent)}};
    spec.out = platform::Output::Pipe;
    spec.err = platform::Output::Null;
    const platform::RunResult result = platform::runToCompletion(spec);
    if (!result.started || result.status != 0) return false;
    return jobPid(result.out) == ::getpid();
}

// Registers the login item; a failure is one line, `failure` followed by the error's text.
bool registerLoginItem(platform::AppService& service, const char* failure) {
    try {
        service.registerService();
        return true;
    } catch (const std::exception& error) {
        platform::logLine(std::string(failure) + error.what());
        return false;
    }
}

}  // namespace

bool MenuController::isLaunchAtLoginEnabled() const {
    switch (loginItemService->status()) {
    case platform::AppService::Status::enabled:
    case platform::AppService::Status::requiresApproval:
        return true;
    case platform::AppService::Status::notRegistered:
    case platform::AppService::Status::notFound:
        // The old agent still starts the application at login.
        return firstLegacyPlistExists();
    }
    return false;
}

void MenuController::enableLaunchAtLogin() {
    // On failure the old agents stay, so a user who had launch at login through them keeps it.
    if (registerLoginItem(*loginItemService, "[Tovrel] enableLaunchAtLogin register() failed: ")) removeLegacyLaunchAgent();
}

void MenuController::disableLaunchAtLogin() {
    try {
        loginItemService->unregisterService();
    } catch (const std::exception& error) {
        platform::logLine(std::string("[Tovrel] disableLaunchAtLogin unregister() failed: ") + error.what());
    }
    // Off means off: the old agents would start the application at the next login.
    removeLegacyLaunchAgent();
}

void MenuController::removeLegacyLaunchAgent() {
    for (const LegacyAgent& agent : legacyAgents) {
        if (isOurOwnJob(agent)) {
            platform::logLine(std::string("[Tovrel] legacy launch agent ") + agent.label +
                              " runs this process: not booted out; its job ends with the session");
            continue;
        }
        // Not loaded is fine: the tool's result is not read.
        runLaunchctl({"bootout", launchdTarget(agent)});
    }
    for (const LegacyAgent& agent : legacyAgents) (void)Files::removeItemQuietly(plistPath(agent));
}

void MenuController::migrateLegacyLaunchAgentIfNeeded() {
    if (!firstLegacyPlistExists()) return;
    // On failure the old agent stays in place, so the next launch tries again.
    if (registerLoginItem(*loginItemService, "[Tovrel] LaunchAtLogin migration register() failed: ")) removeLegacyLaunchAgent();
}

void MenuController::runLaunchctl(const std::vector<std::string>& arguments) {
    platform::ProcessSpec spec{.path = launchctlPath, .args = arguments};
    spec.out = platform::Output::Null;
    spec.err = platform::Output::Null;
    // A tool that cannot be started changes nothing; there is nobody to tell.
    (void)platform::runToCompletion(spec);
}
