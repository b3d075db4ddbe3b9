#pragma once
// An event source over the simulated Mac's state: it watches state.json (MachineWatch, no polling)
// and calls back when a chosen part of the state, the digest, differs from the last one seen.
// Changes of other parts wake the descriptor but call nothing; several changes between two reads
// make one call.
//
// Thread safety: the thread whose run loop carries it.

#include "platform/EventSource.h"
#include "sim/Machine.h"

#include <functional>

namespace sim {

class StateEventSource : public platform::EventSource {
public:
    using Digest = std::function<Json(const Json& state)>;
    StateEventSource(Digest digest, std::function<void()> callback);

    int descriptor() const override { return watch_.fd(); }
    void perform() override;

    // nullptr when the state cannot be watched (no inotify), as the interfaces allow.
    static std::unique_ptr<platform::EventSource> make(Digest digest, std::function<void()> callback);

private:
    MachineWatch watch_;
    Digest digest_;
    std::function<void()> callback_;
    Json last_;
};

}  // namespace sim
