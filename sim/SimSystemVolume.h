#pragma once
// The simulated Mac's own folders lie in its machine's folder ($SIMMAC_ROOT, read at every call):
// "/var/run/x" is "<root>/var/run/x" (sim::Launchd::onMachine). Any thread.

#include "platform/SystemVolume.h"

namespace sim {

class SimSystemVolume : public platform::SystemVolume {
public:
    std::string locate(const std::string& macPath) const override;
};

}  // namespace sim
