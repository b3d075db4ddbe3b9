#pragma once
// The user's session on the simulated Mac, as the application sees it: the appearance, the running
// applications and the frontmost one, sleep and wake, local notifications, sounds played, the
// addresses opened and the runs of the stand-in `launchctl` and `open`, the launch agents launchd
// holds, and the main application's login item. Shared by the session's services, the stand-in
// tools and `simmac`, so the words live here only.
//
//   "session": {
//     "appearance": "light" | "dark" ("light"),
//     "running": [{"bundleIdentifier", "localizedName", "pid", "pidStart"}]   - die with their process
//     "frontmost": bundle identifier (missing: none),
//     "asleep": Boolean (false), "sleeps": integer, "wakes": integer (each wake counts one up),
//     "sounds": [{"name", "volume"}],
//     "opened": [{"address", "application"?}]   - what the stand-in `open` opened
//     "toolRuns": [{"tool": "launchctl" | "open", "args": [text...]}]
//     "menuClicks": [{"id", "path": [text...], "chosen"?, "refusal"?}]  - the user's status-menu
//                                          choices (SimUIScripting.h), answered in place
//     "controlRequests": [{"id", "action", "objectName", "found"?, "text"?}]  - clicks and reads of
//                                          the application's controls, reads answered in place
//   }
//   "notifications": {
//     "authorization": "notDetermined" | "authorized" | "denied" ("notDetermined"),
//     "answer": "allow" | "deny" ("allow")  - what the user answers when first asked,
//     "posted": [{"identifier", "title", "subtitle", "body", "sound"}]
//   }
//   "launchd": {"agents": [{"label", "domain", "plist", "job"?}]}   - launch agents loaded in gui
//                                          domains; "job" {"pid", "pidStart"}: the process the agent
//                                          runs, as `launchctl print` reports it while it lives
//   "loginItem": {"registered": Boolean, "approved": Boolean (true),
//                 "registerError": text, "unregisterError": text}   - fault switches
//
// The recorded lists keep their latest `recordLimit` entries. Missing keys read as their defaults.
// Readers are pure functions of a state; writers change a state inside Machine::update().

#include "platform/ServiceManager.h"
#include "platform/SystemAppearance.h"
#include "platform/WorkspaceServices.h"
#include "sim/Machine.h"

#include <optional>
#include <string>
#include <vector>

namespace sim::SessionState {

inline constexpr const char* section = "session";
inline constexpr const char* notificationsSection = "notifications";
inline constexpr const char* launchdSection = "launchd";
inline constexpr const char* loginItemSection = "loginItem";
inline constexpr std::size_t recordLimit = 200;

// The system sounds every Mac has.
const std::vector<std::string>& systemSoundNames();

platform::Appearance appearance(const Json& state);
void setAppearance(Json& state, platform::Appearance appearance);

std::vector<platform::RunningApplicationInfo> runningApplications(const Json& state);
std::optional<platform::RunningApplicationInfo> frontmostApplication(const Json& state);
void setFrontmost(Json& state, const std::string& bundleIdentifier);  // "" : none

long long wakeCount(const Json& state);

// Appends `entry` to state[section][key], dropping the oldest beyond recordLimit.
void record(Json& state, const char* section, const char* key, Json entry);

// Records a run of a stand-in tool ("launchctl", "open") with its arguments, in its own update.
// Throws std::runtime_error as Machine::update does.
void recordToolRun(const std::string& tool, const std::vector<std::string>& args);

// "notDetermined", "authorized" or "denied".
std::string notificationAuthorization(const Json& state);

// The login item's status as the service manager reports it.
platform::AppService::Status loginItemStatus(const Json& state);

// The gui domain of the calling user, "gui/<uid>".
std::string guiDomain();

}  // namespace sim::SessionState
