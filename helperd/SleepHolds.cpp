/*
 * Keeps one pidfd per holding application and a flag for root. Holds are found by process id, and
 * signals through the pidfds tell whether a holder still runs.
 */
#include "helperd/SleepHolds.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace helperd {

SleepHolds::~SleepHolds() { releaseAll(); }

void SleepHolds::holdApplication(pid_t pid, int pidfd) {
    // Released first, so an id has at most one entry and searches can stop at the first match.
    releaseApplication(pid);
    applications_.push_back({pid, pidfd});
}

namespace {

// Signal 0 delivers nothing; it only tests that the process exists.
bool runs(int pidfd) { return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace

bool SleepHolds::holdsOff(pid_t pid, int pidfd) const {
    if (!runs(pidfd)) return false;
    for (const auto& held : applications_)
        if (held.pid == pid) return runs(held.pidfd);
    return false;
}

void SleepHolds::releaseOwn(pid_t pid, int pidfd) {
    if (holdsOff(pid, pidfd)) releaseApplication(pid);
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
