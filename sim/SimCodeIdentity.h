#pragma once
// The platform's code identity of running processes, read from their executables' identity records
// (platform/ProcessCodePolicy.h). Any thread; nullopt for anything that cannot be read.

#include "platform/CodeIdentity.h"

namespace sim {

class SimCodeIdentity : public platform::CodeIdentity {
public:
    std::optional<platform::CodeSignature> validSignature(pid_t pid) const override;
    std::optional<platform::CodeSignature> ownSignature() const override;
};

}  // namespace sim
