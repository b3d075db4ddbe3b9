#pragma once
// Times whole polls of a receipt monitor: each iteration of the benchmark is one tick, waited for,
// on a virtual clock that starts when the benchmark's receipts were written, so that no poll comes
// before the writes, as none does on the real clock. The clock moves a second a tick; well before
// the receipts would go stale it is set back to when they were written, outside the timing, so they
// stay fresh however many ticks a run takes. The run fails when a receipt counted as working, or
// when `liveReceipt` was pruned.
#include "sources/ActivitySourceMonitor.h"

#include "platform/Files.h"
#include "platform/VirtualClock.h"

#include <benchmark/benchmark.h>

#include <string>

namespace benchticks {

inline void timePolls(benchmark::State& state, const std::string& sources, double written, const std::string& liveReceipt) {
    platform::VirtualClockScope scope;
    scope.clock().jumpWall(written - scope.clock().wallNow());
    ActivitySourceMonitor monitor(sources);
    monitor.start();
    if (monitor.isAnySourceWorking()) state.SkipWithError("a receipt counted as working");
    for (auto _ : state) {
        scope.clock().advance(ActivitySourceMonitor::POLL_SECS);
        if (scope.clock().wallNow() - written >= ActivitySourceMonitor::STALE_CEILING / 2) {
            state.PauseTiming();
            scope.clock().jumpWall(written - scope.clock().wallNow());
            state.ResumeTiming();
        }
    }
    monitor.stop();
    if (monitor.isAnySourceWorking()) state.SkipWithError("a receipt counted as working");
    if (!platform::Files::exists(liveReceipt)) state.SkipWithError("a live receipt was pruned");
}

}  // namespace benchticks
