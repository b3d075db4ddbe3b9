#include "helperd/PeerProcess.h"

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

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks after boot (boot time
// included, the clock of CLOCK_BOOTTIME). The command name before it is in parentheses and may hold
// blanks and parentheses itself, so the fields are counted from the last ')'.
bool startTicks(pid_t pid, unsigned long long& ticks) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    ssize_t n;
    do n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    if (!p) return false;
    ++p;
    // After ')' come fields 3, 4, ...: skip nineteen of them to reach field 22.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
        if (!*p) return false;
    }
    while (*p == ' ') ++p;
    char* end = nullptr;
    errno = 0;
    ticks = std::strtoull(p, &end, 10);
    return end != p && errno == 0;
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
