/*
 * Turns file-change wake-ups into callbacks by comparing a digest of the state with the last one
 * kept.
 */
#include "sim/StateEventSource.h"

namespace sim {

// Members initialise in declaration order: the watch exists before the first digest is read, so a
// change in between is not lost.
StateEventSource::StateEventSource(Digest digest, std::function<void()> callback)
    : digest_(std::move(digest)), callback_(std::move(callback)), last_(digest_(Machine::read())) {}

void StateEventSource::perform() {
    if (!watch_.drain()) return;
    Json now = digest_(Machine::read());
    if (now == last_) return;
    // Stored before the callback runs, so the callback already sees this change as handled.
    last_ = std::move(now);
    if (callback_) callback_();
}

std::unique_ptr<platform::EventSource> StateEventSource::make(Digest digest, std::function<void()> callback) {
    auto source = std::make_unique<StateEventSource>(std::move(digest), std::move(callback));
    if (source->descriptor() < 0) return nullptr;
    return source;
}

}  // namespace sim
