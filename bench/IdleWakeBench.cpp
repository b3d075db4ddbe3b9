// An idle application on Qt's event loop: how often the main thread wakes from blocking while only
// its own timers are due. Each case runs the real event loop for a stretch of real time and counts
// the event dispatcher's returns from blocking against the distinct moments a timer was due; an
// idle application wakes only for those (extraWakes 0, and no wake at all when nothing is due).
//
//   IdleNothingDue         no timer at all
//   IdleAnimation          the sleeping duck's 0.6 s frames and a 30 s check with 5 s tolerance
//   IdleTimersSharingWakes a 1 s and a 0.5 s timer (every second wake serves both)

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/ui/QtRunLoopDriver.h"

#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <set>

namespace {

QCoreApplication& app() {
    static const bool blocked = (ui::blockApplicationSignals(), true);
    (void)blocked;
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

void runIdle(benchmark::State& state, const std::vector<std::pair<double, double>>& timers) {
    app();
    const double window = 3.0;
    for (auto _ : state) {
        platform::RunLoop::resetMain();
        platform::RunLoop& loop = platform::RunLoop::main();
        ui::QtRunLoopDriver driver(loop);
        std::vector<std::unique_ptr<platform::Timer>> owned;
        std::set<long> dueMoments;  // in 10 ms steps, so fires together count once
        long firings = 0;
        const double start = loop.clock().now();
        for (auto [interval, tolerance] : timers) {
            owned.push_back(std::make_unique<platform::Timer>());
            owned.back()->schedule(interval, [&] {
                ++firings;
                dueMoments.insert(std::lround((loop.clock().now() - start) * 100));
            }, platform::RunLoopMode::Common, interval, tolerance);
        }
        // A wake is a return from blocking: an awake() after an aboutToBlock().
        long wakes = 0;
        bool blocked = false;
        auto* dispatcher = QAbstractEventDispatcher::instance();
        auto before = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] { blocked = true; });
        auto after = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] {
            if (blocked) ++wakes;
            blocked = false;
        });
        QEventLoop events;
        QTimer::singleShot(static_cast<int>(window * 1000), &events, &QEventLoop::quit);
        events.exec();
        QObject::disconnect(before);
        QObject::disconnect(after);
        owned.clear();
        // Not the application's: the first pass (the timers' scheduling woke the loop before it
        // ran) and the window's own end.
        const double counted = static_cast<double>(std::max(0L, wakes - 2));
        const double moments = static_cast<double>(dueMoments.size());
        state.counters["wakes"] = counted;
        state.counters["timerFirings"] = static_cast<double>(firings);
        state.counters["dueMoments"] = moments;
        state.counters["extraWakes"] = counted - moments;
        state.counters["dispatches"] = static_cast<double>(driver.dispatchCount());
    }
    platform::RunLoop::resetMain();
}

void BM_IdleNothingDue(benchmark::State& state) { runIdle(state, {}); }
void BM_IdleAnimation(benchmark::State& state) { runIdle(state, {{0.6, 0.0}, {30.0, 5.0}}); }
void BM_IdleTimersSharingWakes(benchmark::State& state) { runIdle(state, {{1.0, 0.0}, {0.5, 0.0}}); }

}  // namespace

BENCHMARK(BM_IdleNothingDue)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleAnimation)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTimersSharingWakes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
