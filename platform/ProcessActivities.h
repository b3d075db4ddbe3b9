#pragma once
// Process activities: the process information service's "I am doing work the user asked for"
// tokens. While an activity with idleSystemSleepDisabled is held the system does not idle-sleep; the
// system ends a process's activities when the process ends.
//
// Failure: begin() never fails (an activity is bookkeeping of the system); end() of a token that is
// not held does nothing. Thread safety: any thread.

#include <cstdint>
#include <string>

namespace platform {

class ProcessActivities {
public:
    using Token = std::uint64_t;  // 0 is never a valid token

    // Option bits. userInitiated includes idle-system-sleep-disabled and both termination guards.
    enum Options : std::uint64_t {
        idleDisplaySleepDisabled = 1ull << 0,
        idleSystemSleepDisabled = 1ull << 1,
        suddenTerminationDisabled = 1ull << 2,
        automaticTerminationDisabled = 1ull << 3,
        userInitiated = (1ull << 4) | idleSystemSleepDisabled | suddenTerminationDisabled |
                        automaticTerminationDisabled,
    };

    virtual ~ProcessActivities() = default;
    virtual Token begin(std::uint64_t options, const std::string& reason) = 0;
    virtual void end(Token token) = 0;
};

}  // namespace platform
