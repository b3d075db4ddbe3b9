#include "engine/HelperWatchdog.h"

namespace HelperWatchdog {

Verdict tick(bool engaged, std::optional<bool> sleepDisabled, int strikes) {
    if (!engaged) return {false, 0};
    if (!sleepDisabled) return {false, strikes};  // unknown: neither a failure nor a success
    if (*sleepDisabled) return {false, 0};
    return {true, strikes + 1};
}

bool degraded(int strikes) { return strikes >= warnStrikes; }

}  // namespace HelperWatchdog
