#include "platform/ProcessInfo.h"

#include "platform/Files.h"
#include "platform/ProcStat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace platform::ProcessInfo {
namespace {

std::atomic<double> bootTimeShift{0};

double seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

bool isAlive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool isZombie(pid_t pid) {
    auto state = ProcStat::field(pid, ProcStat::stateField);
    return state && (*state == "Z" || *state == "X");
}

std::optional<double> bootTime() {
    // The wall clock now less the time since boot, counted on the clock the kernel counts process
    // start times on (it runs on through suspend). Read as /proc/stat's "btime" is made, but to the
    // nanosecond and without reading a file.
    return seconds(CLOCK_REALTIME) - seconds(CLOCK_BOOTTIME) + bootTimeShift.load(std::memory_order_relaxed);
}

void setBootTimeShiftForTesting(double seconds) { bootTimeShift.store(seconds, std::memory_order_relaxed); }

std::optional<double> startTimeAfterBoot(pid_t pid) {
    auto ticks = ProcStat::field(pid, ProcStat::startTimeField);
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || perSecond <= 0) return std::nullopt;
    return std::strtod(ticks->c_str(), nullptr) / double(perSecond);
}

std::optional<double> startTime(pid_t pid) {
    auto after = startTimeAfterBoot(pid);
    auto boot = bootTime();
    if (!after || !boot) return std::nullopt;
    return *boot + *after;
}

std::optional<pid_t> parentPid(pid_t pid) {
    auto ppid = ProcStat::field(pid, ProcStat::parentField);
    if (!ppid) return std::nullopt;
    return pid_t(std::strtol(ppid->c_str(), nullptr, 10));
}

std::vector<Descendant> descendants(pid_t pid, std::optional<double> startedBy) {
    std::vector<Descendant> out;
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (pid <= 0 || perSecond <= 0) return out;
    auto root = startTimeAfterBoot(pid);
    if (!root || (startedBy && *root > *startedBy) || isZombie(pid)) return out;
    // The kernel here keeps no list of a process's children that can be read, so the whole table is
    // read once and the tree walked from `pid`.
    std::vector<Descendant> all;
    for (const auto& name : Files::list("/proc", /*includeHidden=*/false)) {
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t id = pid_t(std::strtol(name.c_str(), nullptr, 10));
        // State, parent and start (clock ticks after boot).
        auto text = ProcStat::read(id);
        if (!text) continue;
        auto state = ProcStat::field(*text, ProcStat::stateField);
        auto parent = ProcStat::field(*text, ProcStat::parentField);
        auto start = ProcStat::field(*text, ProcStat::startTimeField);
        if (!state || !parent || !start || *state == "Z" || *state == "X") continue;
        all.push_back({id, pid_t(std::strtol(parent->c_str(), nullptr, 10)), std::strtod(start->c_str(), nullptr) / double(perSecond)});
    }
    std::vector<pid_t> frontier{pid};
    while (!frontier.empty()) {
        const pid_t at = frontier.back();
        frontier.pop_back();
        for (const Descendant& d : all)
            // A child cannot have started before its parent: one that seems to is a reused id read
            // between two processes' lives.
            if (d.parent == at && d.pid != pid && d.startAfterBoot >= *root) {
                out.push_back(d);
                frontier.push_back(d.pid);
            }
    }
    return out;
}

std::vector<std::string> arguments() {
    // NUL-separated, each argument ended by a NUL.
    std::vector<std::string> args;
    auto text = Files::read("/proc/self/cmdline");
    if (!text) return args;
    for (size_t start = 0; start < text->size();) {
        size_t end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        args.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool pollNow(std::vector<pollfd>& fds) {
    int n;
    do n = ::poll(fds.data(), fds.size(), 0);
    while (n < 0 && errno == EINTR);
    return n >= 0;
}

void StartTimes::beginRound() {
    held_.beginRound();
    boot_ = bootTime();
}

std::optional<double> StartTimes::startTime(pid_t pid) {
    if (!boot_) return std::nullopt;
    if (const double* held = held_.find(pid)) return *boot_ + *held;
    if (pid <= 0) return std::nullopt;
    // Held before it is read: should the process end and its pid be taken meanwhile, the pidfd
    // reports the exit at the next round, so what was read is not kept past this one.
    const int fd = held_.size() < maxHeld ? openPidfd(pid) : -1;
    auto after = startTimeAfterBoot(pid);
    if (fd >= 0) {
        if (after) held_.hold(pid, fd, *after);
        else ::close(fd);
    }
    if (!after) return std::nullopt;
    return *boot_ + *after;
}

}  // namespace platform::ProcessInfo
