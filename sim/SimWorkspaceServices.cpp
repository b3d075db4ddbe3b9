/*
 * Reads and changes the simulated session. Queries take a fresh Machine::read() and let
 * SessionState interpret it, so the class keeps no copy that could go stale. Changes run as
 * lambdas through tryUpdate, and both registration methods end in registerSelf, which adds the
 * calling process. Wake events reuse StateEventSource with the wake count as the watched value.
 */
#include "sim/SimWorkspaceServices.h"

#include "sim/Machine.h"
#include "sim/SessionState.h"
#include "sim/StateEventSource.h"

#include <unistd.h>

namespace sim {
namespace {

// Best effort: a session that cannot be written changes nothing and reports nothing.
void tryUpdate(const std::function<void(Json&)>& change) {
    // Catches what derives from std::exception and gives the caller no sign of it, so callers that
    // need a result must read it from variables the lambda filled.
    try {
        Machine::update(change);
    } catch (const std::exception&) {
    }
}

}  // namespace

std::vector<platform::RunningApplicationInfo> SimWorkspaceServices::runningApplications() {
    return SessionState::runningApplications(Machine::read());
}

std::optional<platform::RunningApplicationInfo> SimWorkspaceServices::frontmostApplication() {
    return SessionState::frontmostApplication(Machine::read());
}

namespace {

// Adds the calling process to the running applications unless it is listed already.
void registerSelf(Json& state, const std::string& bundleIdentifier, const std::string& localizedName) {
    // Indexing creates a missing section or key as null, and the next line turns that, or any
    // other non-array, into an empty array so that push_back works.
    Json& running = state[SessionState::section]["running"];
    if (!running.is_array()) running = Json::array();
    const long long me = ::getpid();
    for (const Json& e : running)
        if (e.is_object() && e.value("pid", -1LL) == me) return;  // once per process
    Json entry = Machine::holderEntry();
    entry["bundleIdentifier"] = bundleIdentifier;
    entry["localizedName"] = localizedName;
    running.push_back(std::move(entry));
}

}  // namespace

void SimWorkspaceServices::registerRunningApplication(const std::string& bundleIdentifier,
                                                      const std::string& localizedName) {
    tryUpdate([&](Json& state) { registerSelf(state, bundleIdentifier, localizedName); });
}

// Returns the other processes with this bundle. An empty result means that this process is listed,
// or that the update failed.
std::vector<platform::RunningApplicationInfo> SimWorkspaceServices::registerRunningApplicationUnlessRunning(
    const std::string& bundleIdentifier, const std::string& localizedName) {
    std::vector<platform::RunningApplicationInfo> others;
    tryUpdate([&](Json& state) {
        // The update has already dropped the entries of processes that are gone.
        for (auto& app : SessionState::runningApplications(state))
            if (app.bundleIdentifier == bundleIdentifier && app.processIdentifier != ::getpid())
                others.push_back(std::move(app));
        // The caller's own entry was left out by pid, so a second call still finds no others and
        // registerSelf keeps the single entry.
        if (others.empty()) registerSelf(state, bundleIdentifier, localizedName);
    });
    return others;
}

void SimWorkspaceServices::activateApplication(pid_t processIdentifier) {
    tryUpdate([&](Json& state) {
        // A pid that is not listed leaves the frontmost application as it was.
        for (const auto& app : SessionState::runningApplications(state))
            if (app.processIdentifier == processIdentifier) {
                SessionState::setFrontmost(state, app.bundleIdentifier);
                return;
            }
    });
}

std::unique_ptr<platform::EventSource> SimWorkspaceServices::createDidWakeSource(std::function<void()> callback) {
    // The digest is a count, so a rise from 3 to 5 between two reads differs once and makes one
    // call.
    return StateEventSource::make([](const Json& state) { return Json(SessionState::wakeCount(state)); },
                                  std::move(callback));
}

}  // namespace sim
