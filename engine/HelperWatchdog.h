#pragma once
// HelperWatchdog: the rule behind the periodic check, while the Mac is held awake, that the helper
// daemon's switching off of system sleep really took effect. Given the live "sleep disabled" flag it
// says whether to send the daemon its enable command again, and counts consecutive failures
// (strikes); from `warnStrikes` on the helper layer counts as degraded.
//
// Guarantees: no state; the caller keeps the strike count between ticks (0 at the start of an
// engagement) and resets it when the watchdog stops. An unreadable flag neither strikes nor clears.
//
// Pure: callable from any thread (the application calls it on the main thread), cannot fail.

#include <optional>

namespace HelperWatchdog {

inline constexpr double intervalSecs = 30.0;  // period of the caller's watchdog timer
inline constexpr int warnStrikes = 2;         // strikes from which the helper layer is degraded

struct Verdict {
    bool rearm = false;  // send the daemon its enable command again now
    int strikes = 0;     // the count to keep until the next tick

    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// `sleepDisabled` is absent when the live flag could not be read.
Verdict tick(bool engaged, std::optional<bool> sleepDisabled, int strikes);
bool degraded(int strikes);

}  // namespace HelperWatchdog
