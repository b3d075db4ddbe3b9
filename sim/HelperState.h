#pragma once
// The simulated Mac's state for the helper daemon: the system's "SleepDisabled" flag, the daemon's
// registration with the service manager and the user's approval, and the fault switches of this area.
//
//   state["power"]["sleepDisabled"]     Boolean: system sleep switched off (pmset disablesleep 1)
//   state["helper"]["registered"]       Boolean: registered with the service manager
//   state["helper"]["approved"]         Boolean: allowed by the user in Login Items
//   state["helper"]["loads"]            integer: how often the registration became enabled (registered
//                                       and approved), each a new load of the daemon's job
//   state["helper"]["daemon"]           {"pid", "pidStart"}: the daemon the simulated launchd started,
//                                       with "lastExit" ("exited N", "killed by signal N") once it
//                                       ended by itself
//   state["helper"]["launchd"]          {"pid", "pidStart"}: the machine's simulated launchd
//   state["helper"]["pmsetFails"]       Boolean fault switch: every pmset run fails
//   state["helper"]["pmsetHangs"]       Boolean fault switch: every pmset run waits until it is killed
//   state["helper"]["pmsetSeconds"]     number fault switch: the next pmset run takes it at its start
//                                       and waits this long before it changes the flag
//   state["helper"]["ioregFails"]       Boolean fault switch: every ioreg run fails
//   state["helper"]["registerError"]    text fault switch: register fails with this user-visible text
//   state["helper"]["unregisterError"]  text fault switch: unregister fails with this text
//   state["helper"]["loginItemsPageOpened"]  integer: how often the Login Items page was opened
//
// Missing keys read as false / empty / 0. Pure functions on a state object; callers change the state
// inside Machine::update().

#include "platform/ServiceManager.h"
#include "sim/Machine.h"

#include <string>

namespace sim::HelperState {

inline constexpr const char* section = "helper";
// The property list of the one daemon the application packages.
inline constexpr const char* plistName = "app.gettovrel.helper.plist";

bool sleepDisabled(const Json& state);
void setSleepDisabled(Json& state, bool disabled);

bool flag(const Json& state, const char* key);
// Setting "registered" or "approved" so that the registration becomes enabled counts a new load.
void setFlag(Json& state, const char* key, bool value);
// That count: launchd, which looks at the state only when it changes, tells by it a withdrawal and a
// re-approval that came too quickly to look between.
long long loads(const Json& state);
std::string text(const Json& state, const char* key);
void setText(Json& state, const char* key, const std::string& value);  // empty removes the key

// How long the next pmset run waits before it changes the flag (0 for none); take removes it.
double pmsetSeconds(const Json& state);
void setPmsetSeconds(Json& state, double seconds);
double takePmsetSeconds(Json& state);

// The registration status as the service manager reports it for `plist`.
platform::AppService::Status registrationStatus(const Json& state, const std::string& plist = plistName);

}  // namespace sim::HelperState
