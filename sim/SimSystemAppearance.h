#pragma once
// The appearance the simulated user chose (`simmac appearance light|dark`, sim/SessionState.h),
// with a change source that calls back once per change. Thread safety: main thread.

#include "platform/SystemAppearance.h"

namespace sim {

class SimSystemAppearance : public platform::SystemAppearance {
public:
    platform::Appearance current() override;
    std::unique_ptr<platform::EventSource> createChangeSource(std::function<void()> callback) override;
};

}  // namespace sim
