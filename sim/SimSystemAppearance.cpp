/*
 * Reads the appearance afresh from the machine state at each call, and watches its name in that
 * state to tell callers when it changes.
 */
#include "sim/SimSystemAppearance.h"

#include "sim/Machine.h"
#include "sim/SessionState.h"
#include "sim/StateEventSource.h"

namespace sim {

platform::Appearance SimSystemAppearance::current() { return SessionState::appearance(Machine::read()); }

std::unique_ptr<platform::EventSource> SimSystemAppearance::createChangeSource(std::function<void()> callback) {
    return StateEventSource::make(
        [](const Json& state) { return Json(platform::appearanceName(SessionState::appearance(state))); },
        std::move(callback));
}

}  // namespace sim
