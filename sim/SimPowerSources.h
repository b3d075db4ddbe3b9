#pragma once
// Power-source information on the simulated Mac: one internal battery whose description follows
// the state's "power" section (PowerState.h), and a change notification fed by MachineWatch, so a
// change that `simmac` makes from another process reaches the run loop that carries the source.
//
// The notification fires once per change of the source or the capacities; other changes of the
// machine (assertions, displays, the SleepDisabled flag) wake the descriptor but call nothing.
//
// Thread safety: descriptions() from any thread; a run-loop source on its loop's thread only.

#include "platform/PowerSources.h"

namespace sim {

class SimPowerSources : public platform::PowerSources {
public:
    std::optional<std::vector<platform::Json>> descriptions() override;
    std::unique_ptr<platform::PowerSourceRunLoopSource> createRunLoopSource(std::function<void()> callback) override;

    // The description of the simulated battery in a machine state.
    static platform::Json batteryDescription(const platform::Json& state);
};

}  // namespace sim
