#pragma once
// Power assertions and process activities on the simulated Mac: each one is an entry of the machine
// state ("assertions", "activities"; see PowerState.h) held by the calling process, so it shows in
// `simmac status`, counts for the sleep oracle and disappears when the process ends.
//
// Assertion ids come from a counter in the state, so they are unique across processes as the
// system's are; a process can release only its own. The fault switch "power.refuseAssertions" makes
// every creation fail with errorRefused. A state that cannot be written also refuses (creation) or
// reports errorNotFound (release); nothing throws.
//
// Thread safety: any thread; the machine state's lock orders processes.

#include "platform/PowerAssertions.h"
#include "platform/ProcessActivities.h"

#include <atomic>

namespace sim {

class SimPowerAssertions : public platform::PowerAssertions {
public:
    int createWithName(const std::string& type, int level, const std::string& name, AssertionID* id) override;
    int release(AssertionID id) override;
};

class SimProcessActivities : public platform::ProcessActivities {
public:
    Token begin(std::uint64_t options, const std::string& reason) override;
    void end(Token token) override;

private:
    // A token only has to be unique within its process: entries are also keyed by pid.
    std::atomic<Token> lastToken_{0};
};

}  // namespace sim
