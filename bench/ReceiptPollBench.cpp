// One receipt poll (prune, then the verdict) over 100 trusted sources with 10 live receipts each,
// none of them working, so the verdict reads every receipt: the poll's worst case.
#include "sources/ActivitySourceMonitor.h"

#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace Files = platform::Files;

static void BM_ReceiptPoll100x10(benchmark::State& state) {
    char pattern[] = "/tmp/tovrel-bench-XXXXXX";
    const std::string base = ::mkdtemp(pattern);
    const std::string sources = base + "/sources";
    auto defaults = platform::UserDefaults::atPath(base + "/defaults.json");
    Settings::setD(defaults.get());
    std::set<std::string> trusted;
    for (int s = 0; s < 100; ++s) {
        const std::string slug = "source-" + std::to_string(s);
        Files::createDirectories(sources + "/" + slug + "/active", 0700);
        Files::writeAtomically(sources + "/" + slug + "/source.json",
                               "{\"name\":\"Source " + std::to_string(s) + "\",\"type\":\"reported\"}");
        trusted.insert("Source " + std::to_string(s));
        for (int r = 0; r < 10; ++r)
            Files::writeAtomically(sources + "/" + slug + "/active/session-" + std::to_string(r),
                                   "waiting\ncwd=/Users/me/project\nterm=Apple_Terminal\n");
    }
    Settings::setEnabledSources(trusted);

    {
        platform::VirtualClockScope scope;
        scope.clock().jumpWall(platform::systemClock().wallNow() - scope.clock().wallNow());
        ActivitySourceMonitor monitor(sources);
        monitor.start();
        if (monitor.isAnySourceWorking()) state.SkipWithError("a receipt counted as working");
        for (auto _ : state) scope.clock().advance(ActivitySourceMonitor::POLL_SECS);  // one tick, waited for
        monitor.stop();
        monitor.isAnySourceWorking();
    }
    state.counters["receipts"] = 1000;
    Settings::setD(nullptr);
    Files::removeItem(base);
}
// Wall time: the tick runs on the monitor's queue while this thread waits for it.
BENCHMARK(BM_ReceiptPoll100x10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
