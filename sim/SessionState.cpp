/*
 * Reads and edits the user-session parts of a state: appearance, running and frontmost
 * applications, recorded events, notification permission and the login item. Readers map unknown
 * or missing values to a fixed default, so callers see only the known choices. Most writers change
 * a state handed to them and leave saving to the caller's Machine::update; recordToolRun opens an
 * update of its own, so it is called outside one.
 */
#include "sim/SessionState.h"

#include <unistd.h>

namespace sim::SessionState {

const std::vector<std::string>& systemSoundNames() {
    static const std::vector<std::string> names{"Basso", "Blow",   "Bottle", "Frog",      "Funk", "Glass", "Hero",
                                                "Morse", "Ping",   "Pop",    "Purr",      "Sosumi", "Submarine",
                                                "Tink"};
    return names;
}

platform::Appearance appearance(const Json& state) {
    return readString(state, section, "appearance", "light") == "dark" ? platform::Appearance::darkAqua
                                                                      : platform::Appearance::aqua;
}

void setAppearance(Json& state, platform::Appearance a) {
    state[section]["appearance"] = a == platform::Appearance::darkAqua ? "dark" : "light";
}

std::vector<platform::RunningApplicationInfo> runningApplications(const Json& state) {
    std::vector<platform::RunningApplicationInfo> apps;
    // The key is tested before indexing because operator[] on a const Json does not insert and
    // must not be given a missing key.
    if (!state.contains(section) || !state[section].is_object()) return apps;
    const Json& s = state[section];
    if (!s.contains("running") || !s["running"].is_array()) return apps;
    for (const Json& e : s["running"]) {
        // The bundle identifier is what frontmostApplication() matches on, so an entry without one
        // is dropped. A missing name or pid only leaves that field at its default.
        if (!e.is_object() || !e.contains("bundleIdentifier") || !e["bundleIdentifier"].is_string()) continue;
        platform::RunningApplicationInfo info;
        info.bundleIdentifier = e["bundleIdentifier"].get<std::string>();
        if (e.contains("localizedName") && e["localizedName"].is_string())
            info.localizedName = e["localizedName"].get<std::string>();
        if (e.contains("pid") && e["pid"].is_number_integer()) info.processIdentifier = e["pid"].get<pid_t>();
        apps.push_back(std::move(info));
    }
    return apps;
}

std::optional<platform::RunningApplicationInfo> frontmostApplication(const Json& state) {
    const std::string id = readString(state, section, "frontmost", "");
    if (id.empty()) return std::nullopt;
    for (auto& app : runningApplications(state))
        if (app.bundleIdentifier == id) return app;
    // The frontmost identifier need not be in the running list; it is then still reported, with an
    // empty name and pid -1.
    return platform::RunningApplicationInfo{id, "", -1};
}

void setFrontmost(Json& state, const std::string& bundleIdentifier) {
    if (bundleIdentifier.empty()) {
        // Clearing checks for the section first, so it does not create one just to remove a key
        // from it.
        if (state.contains(section) && state[section].is_object()) state[section].erase("frontmost");
    } else {
        state[section]["frontmost"] = bundleIdentifier;
    }
}

long long wakeCount(const Json& state) { return readInt(state, section, "wakes", 0); }

void record(Json& state, const char* sectionName, const char* key, Json entry) {
    // Indexing creates the section and the key when they are missing; the resulting null, like any
    // other kind that is not an array, then becomes an empty list.
    Json& list = state[sectionName][key];
    if (!list.is_array()) list = Json::array();
    list.push_back(std::move(entry));
    // The newest entries sit at the end, so the surplus goes from the front: 201 entries lose one,
    // and a list that was already 250 long grows to 251 and loses 51.
    if (list.size() > recordLimit) list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - recordLimit));
}

void recordToolRun(const std::string& tool, const std::vector<std::string>& args) {
    Json list = Json::array();
    for (const auto& a : args) list.push_back(a);
    Machine::update([&](Json& state) { record(state, section, "toolRuns", Json{{"tool", tool}, {"args", list}}); });
}

std::string notificationAuthorization(const Json& state) {
    const std::string a = readString(state, notificationsSection, "authorization", "notDetermined");
    return a == "authorized" || a == "denied" ? a : "notDetermined";
}

platform::AppService::Status loginItemStatus(const Json& state) {
    // Approval matters only once registered. A registered item without an "approved" key counts as
    // enabled.
    if (!readBool(state, loginItemSection, "registered", false)) return platform::AppService::Status::notRegistered;
    return readBool(state, loginItemSection, "approved", true) ? platform::AppService::Status::enabled
                                                               : platform::AppService::Status::requiresApproval;
}

std::string guiDomain() { return "gui/" + std::to_string(::getuid()); }

}  // namespace sim::SessionState
