#include "helperd/PeerProcess.h"

#include "platform/ProcStat.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace helperd {
namespace {

// When the process started, in clock ticks after boot (boot time included, the clock of
// CLOCK_BOOTTIME).
bool startTicks(pid_t pid, unsigned long long& ticks) {
    const auto field = platform::ProcStat::field(pid, platform::ProcStat::startTimeField);
    if (!field) return false;
    char* end = nullptr;
    errno = 0;
    ticks = std::strtoull(field->c_str(), &end, 10);
    return end != field->c_str() && *end == '\0' && errno == 0;
}

}  // namespace

timespec acceptTime() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return now;
}

int openPeerPidfd(pid_t pid, const timespec& acceptedAt) {
    if (pid <= 0) return -1;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return -1;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    unsigned long long started = 0;
    // Read after the pidfd was opened and checked alive afterwards: the start time belongs to the
    // pidfd's process, not to one that took over the id in between.
    const bool read = startTicks(pid, started);
    const bool alive = ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
    const unsigned long long accepted = static_cast<unsigned long long>(acceptedAt.tv_sec) * hz +
                                        static_cast<unsigned long long>(acceptedAt.tv_nsec) / (1000000000L / hz);
    if (!read || !alive || started > accepted) {
        ::close(pidfd);
        return -1;
    }
    return pidfd;
}

}  // namespace helperd
