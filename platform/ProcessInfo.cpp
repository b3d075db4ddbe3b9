#include "platform/ProcessInfo.h"

#include "platform/Files.h"

#include <algorithm>
#include <array>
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

// Fields of /proc/<pid>/stat by their 1-based index as proc(5) counts them, for fields after the
// command name, in the order asked. One read takes the whole file: the kernel hands it over in one
// piece when the buffer holds it.
template <size_t N>
std::optional<std::array<std::string, N>> statFields(pid_t pid, const std::array<int, N>& indices) {
    if (pid <= 0) return std::nullopt;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[4096];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
    const std::string_view text(buf, static_cast<size_t>(n));
    // The name is in parentheses and may hold blanks and parentheses itself: fields start after the last ')'.
    size_t at = text.rfind(')');
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
    std::array<std::string, N> out;
    size_t found = 0;
    for (int field = 3; at < text.size() && found < N; ++field) {
        while (at < text.size() && text[at] == ' ') ++at;
        const size_t end = std::min(text.find(' ', at), text.size());
        for (size_t k = 0; k < N; ++k)
            if (indices[k] == field) {
                out[k] = std::string(text.substr(at, end - at));
                ++found;
            }
        at = end;
    }
    if (found < N) return std::nullopt;
    return out;
}

std::optional<std::string> statField(pid_t pid, int index) {
    auto fields = statFields<1>(pid, {index});
    if (!fields) return std::nullopt;
    return (*fields)[0];
}

}  // namespace

bool isAlive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool isZombie(pid_t pid) {
    auto state = statField(pid, 3);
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
    // starttime is field 22: clock ticks after boot.
    auto ticks = statField(pid, 22);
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
    auto ppid = statField(pid, 4);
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
        auto f = statFields<3>(id, {3, 4, 22});
        if (!f || (*f)[0] == "Z" || (*f)[0] == "X") continue;
        all.push_back({id, pid_t(std::strtol((*f)[1].c_str(), nullptr, 10)), std::strtod((*f)[2].c_str(), nullptr) / double(perSecond)});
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
