#pragma once
// Times whole polls of a receipt monitor: each iteration of the benchmark is one tick, waited for,
// on a virtual clock that starts when the benchmark's receipts were written, so that they stay
// fresh however long it runs (the clock moves a second a tick) and no poll comes before the writes,
// as none does on the real clock. The run fails when a receipt counted as working, or when
// `liveReceipt` was pruned.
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
    for (auto _ : state) scope.clock().advance(ActivitySourceMonitor::POLL_SECS);
    monitor.stop();
    if (monitor.isAnySourceWorking()) state.SkipWithError("a receipt counted as working");
    if (!platform::Files::exists(liveReceipt)) state.SkipWithError("a live receipt was pruned");
}

}  // namespace benchticks
