#include "platform/ProcessInfo.h"

#include "platform/Files.h"
#include "platform/ProcStat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <time.h>
#include <unordered_set>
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

namespace {

// State, parent and start (clock ticks after boot) of one moment, from one read of /proc/<pid>/stat;
// nullopt for a process that has ended (a zombie too) or cannot be read.
std::optional<Descendant> runningEntry(pid_t pid) {
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    auto text = ProcStat::read(pid);
    if (!text || perSecond <= 0) return std::nullopt;
    // Every poll asks this of each process a receipt names: the three fields in one pass, no copies.
    std::string_view state, parent, start;
    ProcStat::eachField(*text, ProcStat::startTimeField, [&](int number, std::string_view value) {
        if (number == ProcStat::stateField) state = value;
        else if (number == ProcStat::parentField) parent = value;
        else if (number == ProcStat::startTimeField) start = value;
    });
    long parentPid = 0;
    unsigned long long ticks = 0;
    if (state.empty() || state == "Z" || state == "X" ||
        std::from_chars(parent.data(), parent.data() + parent.size(), parentPid).ec != std::errc() ||
        std::from_chars(start.data(), start.data() + start.size(), ticks).ec != std::errc())
        return std::nullopt;
    return Descendant{pid, pid_t(parentPid), double(ticks) / double(perSecond)};
}

// The children of the live process `of`, whose entry was read: each thread keeps the children it
// forked, so every thread's list is read.
void childrenOf(const Descendant& of, std::vector<Descendant>& into, std::unordered_set<pid_t>& met) {
    const std::string task = "/proc/" + std::to_string(of.pid) + "/task";
    for (const auto& tid : Files::list(task, /*includeHidden=*/false)) {
        auto list = Files::read(task + "/" + tid + "/children");
        if (!list) continue;
        const char* p = list->c_str();
        for (char* end = nullptr;; p = end) {
            const long id = std::strtol(p, &end, 10);
            if (end == p) break;
            auto child = runningEntry(pid_t(id));
            // Read after the list: an id that ended meanwhile may be another process's now, which
            // shows as a different parent, or as one started before its parent.
            if (child && child->parent == of.pid && child->startAfterBoot >= of.startAfterBoot && met.insert(child->pid).second)
                into.push_back(*child);
        }
    }
}

std::optional<Descendant> rootEntry(pid_t pid, std::optional<double> startedBy) {
    if (pid <= 0) return std::nullopt;
    auto root = runningEntry(pid);
    if (!root || (startedBy && root->startAfterBoot > *startedBy)) return std::nullopt;
    return root;
}

}  // namespace

std::optional<double> runningStartTimeAfterBoot(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto entry = runningEntry(pid);
    if (!entry) return std::nullopt;
    return entry->startAfterBoot;
}

double timeAfterBoot() { return seconds(CLOCK_BOOTTIME); }

std::vector<Descendant> children(pid_t pid, std::optional<double> startedBy) {
    std::vector<Descendant> out;
    std::unordered_set<pid_t> met{pid};
    if (auto root = rootEntry(pid, startedBy)) childrenOf(*root, out, met);
    return out;
}

std::vector<Descendant> descendants(pid_t pid, std::optional<double> startedBy) {
    std::vector<Descendant> out;
    auto root = rootEntry(pid, startedBy);
    if (!root) return out;
    // Each process once, should ids be reused while the tree is read.
    std::unordered_set<pid_t> met{pid};
    childrenOf(*root, out, met);
    // Breadth first: each process's children are appended behind everything found so far.
    for (size_t i = 0; i < out.size(); ++i) {
        const Descendant at = out[i];
        childrenOf(at, out, met);
    }
    return out;
}

namespace {
std::optional<std::vector<std::string>> argumentsFrom(const std::string& cmdline) {
    // NUL-separated, each argument ended by a NUL.
    auto text = Files::read(cmdline);
    if (!text) return std::nullopt;
    std::vector<std::string> args;
    for (size_t start = 0; start < text->size();) {
        size_t end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        args.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}
}  // namespace

std::vector<std::string> arguments() { return argumentsFrom("/proc/self/cmdline").value_or(std::vector<std::string>{}); }

std::optional<std::vector<std::string>> arguments(pid_t pid) {
    return argumentsFrom("/proc/" + std::to_string(pid) + "/cmdline");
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
    auto after = runningStartTimeAfterBoot(pid);
    if (fd >= 0) {
        if (after) held_.hold(pid, fd, *after);
        else ::close(fd);
    }
    if (!after) return std::nullopt;
    return *boot_ + *after;
}

}  // namespace platform::ProcessInfo
