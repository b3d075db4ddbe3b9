#include "sim/SimCodeIdentity.h"

#include "platform/ProcessCodePolicy.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace sim {
namespace {

std::optional<platform::CodeSignature> signature(const std::optional<platform::CodeIdentityRecord::Identity>& id) {
    if (!id) return std::nullopt;
    return platform::CodeSignature{id->identifier, id->team};
}

}  // namespace

std::optional<platform::CodeSignature> SimCodeIdentity::validSignature(pid_t pid) const {
    // A pidfd taken first pins the process, so a pid reused while we read is noticed.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::nullopt;
    auto id = platform::CodeIdentityRecord::validIdentityOfProcess(pid, pidfd);
    ::close(pidfd);
    return signature(id);
}

std::optional<platform::CodeSignature> SimCodeIdentity::ownSignature() const {
    return signature(platform::CodeIdentityRecord::ownRecord());
}

}  // namespace sim
