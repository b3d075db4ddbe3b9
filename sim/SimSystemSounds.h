#pragma once
// The system sounds of the simulated Mac: the standard names (sim/SessionState.h); each sound
// played is recorded with its name and volume. Thread safety: main thread. Failure: a state that
// cannot be written plays nothing (false).

#include "platform/SystemSounds.h"

namespace sim {

class SimSystemSounds : public platform::SystemSounds {
public:
    bool exists(const std::string& name) override;
    bool play(const std::string& name, double volume) override;
};

}  // namespace sim
