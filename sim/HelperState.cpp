/*
 * Reads and writes the helper's settings and the sleep flag inside the JSON state handed in.
 * Registration and approval must be changed through setFlag(), which also advances the load
 * counter that the simulated launchd compares to notice a quick withdrawal and return.
 * registrationStatus() combines those two flags with a check that the daemon is present on disk.
 */
#include "sim/HelperState.h"

#include "sim/Launchd.h"

#include <algorithm>

namespace sim::HelperState {

bool sleepDisabled(const Json& state) { return readBool(state, "power", "sleepDisabled", false); }

void setSleepDisabled(Json& state, bool disabled) { state["power"]["sleepDisabled"] = disabled; }

bool flag(const Json& state, const char* key) { return readBool(state, section, key, false); }

namespace {
bool enabled(const Json& state) { return flag(state, "registered") && flag(state, "approved"); }
}  // namespace

// Only the change from not enabled to enabled counts. With "registered" set, approving takes loads
// from 0 to 1, approving again leaves 1, and withdrawing then approving gives 2.
void setFlag(Json& state, const char* key, bool value) {
    const bool wasEnabled = enabled(state);
    state[section][key] = value;
    if (!wasEnabled && enabled(state)) state[section]["loads"] = loads(state) + 1;
}

long long loads(const Json& state) {
    const auto s = state.find(section);
    if (s == state.end() || !s->is_object()) return 0;
    const auto n = s->find("loads");
    return n != s->end() && n->is_number_integer() ? n->get<long long>() : 0;
}

std::string text(const Json& state, const char* key) { return readString(state, section, key, ""); }

void setText(Json& state, const char* key, const std::string& value) {
    // Checked first, so that removing a key does not create the section.
    if (!value.empty()) state[section][key] = value;
    else if (state.contains(section) && state[section].is_object()) state[section].erase(key);
}

double pmsetSeconds(const Json& state) {
    const auto s = state.find(section);
    if (s == state.end() || !s->is_object()) return 0;
    const auto n = s->find("pmsetSeconds");
    return n != s->end() && n->is_number() ? std::max(0.0, n->get<double>()) : 0;
}

void setPmsetSeconds(Json& state, double seconds) {
    if (seconds > 0) state[section]["pmsetSeconds"] = seconds;
    else if (state.contains(section) && state[section].is_object()) state[section].erase("pmsetSeconds");
}

// Read before clearing, so a second take gives 0.
double takePmsetSeconds(Json& state) {
    const double seconds = pmsetSeconds(state);
    setPmsetSeconds(state, 0);
    return seconds;
}

platform::AppService::Status registrationStatus(const Json& state, const std::string& plist) {
    using Status = platform::AppService::Status;
    // Tested first: without the daemon's property list or program the flags do not matter.
    // Approval without registration reads as not registered.
    if (!Launchd::programFor(plist)) return Status::notFound;
    if (!flag(state, "registered")) return Status::notRegistered;
    return flag(state, "approved") ? Status::enabled : Status::requiresApproval;
}

}  // namespace sim::HelperState
