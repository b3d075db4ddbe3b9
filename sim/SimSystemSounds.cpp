/*
 * Stands in for playing a sound by recording it in the session part of the machine state.
 */
#include "sim/SimSystemSounds.h"

#include "sim/Machine.h"
#include "sim/SessionState.h"

#include <algorithm>

namespace sim {

bool SimSystemSounds::exists(const std::string& name) {
    const auto& names = SessionState::systemSoundNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool SimSystemSounds::play(const std::string& name, double volume) {
    // Checked before the update, so an unknown name leaves no record.
    if (!exists(name)) return false;
    try {
        Machine::update([&](Json& state) {
            SessionState::record(state, SessionState::section, "sounds", Json{{"name", name}, {"volume", volume}});
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace sim
