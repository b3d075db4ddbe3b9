#pragma once
// The simulated Mac's update feed (section "update" of state.json): the version the feed offers,
// a fault switch that makes every check fail, how many checks the updater made of each kind, and
// the updater's schedule of background checks, which it keeps while its automatic-checks flag is on.
// Shared by the simulated updater and the `simmac update` verbs, so the words live here only.
//
//   "update": {"offered": "1.2.0", "error": "The update feed could not be reached.",
//              "checks": {"background": 1, "user": 2},
//              "schedule": {"intervalSecs": 86400, "nextCheckAt": 1767225600.5}}
//
// A fresh Mac offers nothing, never fails, has counted no check and holds no schedule. The feed is only read: nothing
// is ever downloaded. Writers go through Machine::update and throw std::runtime_error as it does.
// Thread safety: any thread, any process.

#include "sim/Machine.h"

#include <optional>
#include <string>

namespace sim::UpdateFeed {

inline constexpr const char* section = "update";

std::optional<std::string> offered(const Json& state);
void setOffered(Json& state, const std::optional<std::string>& version);
// The fault switch's text, when set.
std::optional<std::string> error(const Json& state);
void setError(Json& state, const std::optional<std::string>& text);
// Checks made so far: kind "background" or "user".
long long checks(const Json& state, const char* kind);
void countCheck(Json& state, const char* kind);

// The updater's schedule: a background check every `intervalSecs`, the next one due at
// `nextCheckAt` (seconds since 1970, by the wall clock).
struct Schedule {
    double intervalSecs = 0;
    double nextCheckAt = 0;
    bool operator==(const Schedule&) const = default;
};
inline constexpr double dailySecs = 24 * 60 * 60;
std::optional<Schedule> schedule(const Json& state);  // none when absent or malformed
void setSchedule(Json& state, const std::optional<Schedule>& schedule);

// Whether `offered` is a newer version than `current`: dotted numbers compared number by number,
// a missing number counting as 0 ("1.2" equals "1.2.0"). A part that is not a number compares as
// text, so a malformed version never counts as newer by accident of parsing.
bool isNewer(const std::string& offered, const std::string& current);

}  // namespace sim::UpdateFeed
