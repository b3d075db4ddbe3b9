// One receipt poll (prune, then the verdict) over 100 sources with 10 live receipts each, none of
// them working, so the verdict looks at every receipt: the poll's worst case. Cases: every source
// trusted; 10 of them trusted (the cost must not grow with the trusted set); receipts that carry the
// pid of their source's live tool process (one per source), so every receipt needs the ownership
// test. Beside them, in the same run, a plain C loop making the same system calls as one poll, run
// on this thread and, as the poll is run, handed to a serial queue's timer each tick and waited for;
// and a poll of an empty sources folder: what handing each tick to the monitor's queue costs.
// The calls cost more on a thread woken for them than on one that runs them back to back, and the
// application's poll is always woken for: the anchor on a queue pays that too.
// Each is timed by the wall clock and by the CPU time of the whole process, which counts the
// monitor's queue where the poll runs; a goal line is printed for each.
#include "sources/ActivitySourceMonitor.h"
#include "sources/OpenFolder.h"

#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"

#include "bench/GoalReport.h"
#include "bench/MonitorTicks.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Files = platform::Files;

namespace {

constexpr int kSources = 100, kReceiptsPerSource = 10, kReceipts = kSources * kReceiptsPerSource;

// A preferences store of the benchmark's own, so nothing of the user's is read or written.
struct TempDefaults {
    std::string dir;
    std::unique_ptr<platform::UserDefaults> store;
    TempDefaults() {
        char pattern[] = "/tmp/tovrel-bench-defaults-XXXXXX";
        dir = ::mkdtemp(pattern);
        store = platform::UserDefaults::atPath(dir + "/defaults.json");
        Settings::setD(store.get());
    }
    ~TempDefaults() {
        Settings::setD(nullptr);
        Files::removeItem(dir);
    }
};

// The folders of one case, and the tool processes its receipts name.
struct Layout {
    std::string base, sources;
    std::set<std::string> trusted;
    std::vector<pid_t> tools;
    double written = 0;  // wall time of the receipts

    Layout(int trustedSources, bool withPids) {
        char pattern[] = "/tmp/tovrel-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        sources = base + "/sources";
        for (int s = 0; s < kSources; ++s) {
            const std::string slug = "source-" + std::to_string(s), name = "Source " + std::to_string(s);
            Files::createDirectories(sources + "/" + slug + "/active", 0700);
            Files::writeAtomically(sources + "/" + slug + "/source.json", "{\"name\":\"" + name + "\",\"type\":\"reported\"}");
            if (s < trustedSources) trusted.insert(name);
            std::string pidLine;
            if (withPids) {
                // Started before its receipts are written, so it owns them and they stay idle.
                pid_t pid = 0;
                char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("3600"), nullptr};
                if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) tools.push_back(pid);
                pidLine = "pid=" + std::to_string(pid) + "\n";
            }
            for (int r = 0; r < kReceiptsPerSource; ++r)
                Files::writeAtomically(sources + "/" + slug + "/active/session-" + std::to_string(r),
                                       "waiting\n" + pidLine + "cwd=/Users/me/project\nterm=Apple_Terminal\n");
        }
        // A poll carries what it read over only for files that had settled; steady receipts have.
        written = platform::systemClock().wallNow();
        const long long settled = FileVersion::wallNowNs() + FileVersion::settleNs;
        while (FileVersion::wallNowNs() < settled) ::usleep(50000);
    }
    ~Layout() {
        for (pid_t pid : tools) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        Files::removeItem(base);
    }
};

// Each case's folders, made once for every run of it (making them takes longer than the runs).
const Layout& layoutOf(int trustedSources, bool withPids) {
    static std::map<std::pair<int, bool>, std::unique_ptr<Layout>> made;
    auto& layout = made[{trustedSources, withPids}];
    if (!layout) layout = std::make_unique<Layout>(trustedSources, withPids);
    return *layout;
}

void poll(benchmark::State& state, int trustedSources, bool withPids) {
    TempDefaults defaults;
    {
        const Layout& layout = layoutOf(trustedSources, withPids);
        Settings::setEnabledSources(layout.trusted);
        benchticks::timePolls(state, layout.sources, layout.written, layout.sources + "/source-0/active/session-0");
    }
    state.counters["receipts"] = kReceipts;
}

// Wall time: the tick runs on the monitor's queue while this thread waits for it.
void BM_ReceiptPoll100Trusted(benchmark::State& state) { poll(state, kSources, false); }
void BM_ReceiptPoll10Trusted(benchmark::State& state) { poll(state, 10, false); }
void BM_ReceiptPollWithPids(benchmark::State& state) { poll(state, kSources, true); }
// A poll of a sources folder that holds nothing, timed the same way: what handing a tick to the
// monitor's queue and waiting for it costs, which the plain C loop, run on this thread, never pays.
void BM_EmptyPoll(benchmark::State& state) {
    TempDefaults defaults;
    char pattern[] = "/tmp/tovrel-bench-XXXXXX";
    const std::string base = ::mkdtemp(pattern);
    Files::createDirectories(base + "/sources", 0700);
    benchticks::timePolls(state, base + "/sources", platform::systemClock().wallNow(), base + "/sources");
    Files::removeItem(base);
}
BENCHMARK(BM_EmptyPoll)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ReceiptPoll100Trusted)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ReceiptPoll10Trusted)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ReceiptPollWithPids)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A folder's names, read as the poll reads them.
std::vector<std::string> names(int fd) {
    std::vector<std::string> out;
    alignas(8) char buf[32768];
    for (long n; (n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
            at += d->d_reclen;
            if (d->d_name[0] != '.') out.push_back(d->d_name);
        }
    }
    return out;
}

// The system calls of one steady poll, with nothing else: the sources folder looked at by its path;
// each active folder looked at through the sources folder, and each receipt in it looked at; each
// recipe looked at through the sources folder; and, with pids, one look at whether any tool process
// ended. The folders are held open with their listings from the poll before, as the poll holds them.
struct PlainPoll {
    int sources = -1;
    std::vector<std::string> slugs;
    std::vector<int> active;
    std::vector<std::vector<std::string>> receipts;  // as the poll's last listing has them
    std::vector<pollfd> tools;

    explicit PlainPoll(const Layout& layout) {
        sources = ::open(layout.sources.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        slugs = names(sources);
        for (const auto& slug : slugs) {
            active.push_back(::open((layout.sources + "/" + slug + "/active").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            receipts.push_back(names(active.back()));
        }
        for (pid_t pid : layout.tools) tools.push_back({static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), POLLIN, 0});
    }
    ~PlainPoll() {
        ::close(sources);
        for (int fd : active) ::close(fd);
        for (const auto& tool : tools) ::close(tool.fd);
    }

    // Not inlined, so a profile can count one poll's instructions here as in the monitor's evaluate().
    [[gnu::noinline]] void run(const Layout& layout) {
        struct stat st;
        if (!tools.empty()) benchmark::DoNotOptimize(::poll(tools.data(), tools.size(), 0));
        ::stat(layout.sources.c_str(), &st);
        for (size_t i = 0; i < slugs.size(); ++i) {
            ::fstatat(sources, (slugs[i] + "/active").c_str(), &st, AT_SYMLINK_NOFOLLOW);
            for (const auto& receipt : receipts[i]) ::fstatat(active[i], receipt.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }
        for (const auto& slug : slugs) ::fstatat(sources, (slug + "/source.json").c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }
};

void plain(benchmark::State& state, bool withPids) {
    const Layout& layout = layoutOf(kSources, withPids);
    PlainPoll calls(layout);
    for (auto _ : state) calls.run(layout);
    state.counters["receipts"] = kReceipts;
}
void BM_SameCallsInPlainC(benchmark::State& state) { plain(state, false); }
void BM_SameCallsInPlainCWithPids(benchmark::State& state) { plain(state, true); }
// The same calls handed to a serial queue's timer each tick and waited for, as the monitor's poll
// is handed to its own: the anchor then pays the handoff too, and the two differ by the poll's code.
void BM_SameCallsInPlainCWithPidsOnAQueue(benchmark::State& state) {
    const Layout& layout = layoutOf(kSources, true);
    PlainPoll calls(layout);
    platform::VirtualClockScope scope;
    platform::SerialQueue queue("app.gettovrel.bench");
    platform::QueueTimer timer(queue);
    timer.schedule(ActivitySourceMonitor::POLL_SECS, ActivitySourceMonitor::POLL_SECS, 0, [&] { calls.run(layout); });
    for (auto _ : state) scope.clock().advance(ActivitySourceMonitor::POLL_SECS);
    timer.cancel();
    state.counters["receipts"] = kReceipts;
}
BENCHMARK(BM_SameCallsInPlainC)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SameCallsInPlainCWithPids)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SameCallsInPlainCWithPidsOnAQueue)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchgoal::runBenchmarks(
        argc, argv,
        {
            {"poll per receipt, 100 trusted sources", "BM_ReceiptPoll100Trusted", "", 5e-6, kReceipts},
            {"poll per receipt, 10 trusted sources", "BM_ReceiptPoll10Trusted", "", 5e-6, kReceipts},
            {"poll per receipt, receipts with pids", "BM_ReceiptPollWithPids", "", 5e-6, kReceipts},
            {"poll against its system calls in plain C", "BM_ReceiptPoll100Trusted", "BM_SameCallsInPlainC", 1.25},
            {"poll with pids against its system calls in plain C", "BM_ReceiptPollWithPids",
             "BM_SameCallsInPlainCWithPids", 1.25},
            {"poll with pids against its system calls in plain C, handed to a queue as the poll is",
             "BM_ReceiptPollWithPids", "BM_SameCallsInPlainCWithPidsOnAQueue", 1.25},
            {"10 against 100 trusted sources", "BM_ReceiptPoll10Trusted", "BM_ReceiptPoll100Trusted", 0},
            // The part of a poll's time that no system call of its own explains.
            {"an empty poll against the system calls of one with pids", "BM_EmptyPoll", "BM_SameCallsInPlainCWithPids", 0},
        });
}
