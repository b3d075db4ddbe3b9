/*
 * Maps Mac paths through Launchd::onMachine and keeps nothing itself.
 */
#include "sim/SimSystemVolume.h"

#include "sim/Launchd.h"

namespace sim {

std::string SimSystemVolume::locate(const std::string& macPath) const { return Launchd::onMachine(macPath); }

}  // namespace sim
