#include "helperd/SleepHolds.h"

#include <unistd.h>

namespace helperd {

SleepHolds::~SleepHolds() { releaseAll(); }

void SleepHolds::holdApplication(pid_t pid, int pidfd) {
    releaseApplication(pid);
    applications_.push_back({pid, pidfd});
}

void SleepHolds::releaseApplication(pid_t pid) {
    for (auto it = applications_.begin(); it != applications_.end(); ++it) {
        if (it->pid != pid) continue;
        ::close(it->pidfd);
        applications_.erase(it);
        return;
    }
}

void SleepHolds::releaseAll() {
    for (const auto& held : applications_) ::close(held.pidfd);
    applications_.clear();
    root_ = false;
}

}  // namespace helperd
