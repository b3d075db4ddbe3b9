#include "platform/VirtualClock.h"

#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"

#include <optional>
#include <stdexcept>

namespace platform {
namespace {

// A pass that still leaves work due at the same instant is followed by another; this many in a row
// can only mean a task that keeps posting itself, which would otherwise hang the test silently.
constexpr int kMaxRoundsAtOneInstant = 100000;

double nonNegative(double v) { return v > 0 ? v : 0; }

// The main loop, if it runs on this clock (a test that forgot resetMain() gets no main-loop firing
// rather than firings measured against another clock).
RunLoop* mainLoopOn(const Clock& clock) {
    RunLoop& loop = RunLoop::main();
    return &loop.clock() == &clock ? &loop : nullptr;
}

std::optional<double> earlier(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return *a < *b ? a : b;
}

}  // namespace

VirtualClock::VirtualClock(double monotonicStart, double wallStart) : now_(monotonicStart), wall_(wallStart) {}

VirtualClock::~VirtualClock() = default;

double VirtualClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

double VirtualClock::wallNow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
}

void VirtualClock::step(double to) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (to <= now_) return;
    wall_ += to - now_;
    now_ = to;
}

void VirtualClock::moveOnly(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += nonNegative(seconds);
    wall_ += nonNegative(seconds);
}

void VirtualClock::jumpWall(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ += seconds;
}

void VirtualClock::runDue() {
    TOVREL_ASSERT_MAIN_THREAD();
    for (int round = 0;; ++round) {
        const double at = now();
        // Queue timers first: what they post to the main queue then runs in the same round.
        SerialQueue::fireTimersDue(*this, at);
        RunLoop* loop = mainLoopOn(*this);
        if (loop) loop->dispatch();
        // Handlers may have posted tasks or scheduled timers due at this same instant.
        const auto next = earlier(SerialQueue::nextTimerDeadline(*this), loop ? loop->nextDeadline() : std::nullopt);
        if (!next || *next > now()) return;
        if (round >= kMaxRoundsAtOneInstant)
            throw std::runtime_error("virtual clock: work keeps posting more work due at the same instant");
    }
}

void VirtualClock::advance(double seconds) { advanceWhile(seconds, [] { return true; }); }

void VirtualClock::advanceWhile(double seconds, const std::function<bool()>& keepGoing) {
    TOVREL_ASSERT_MAIN_THREAD();
    const double target = now() + nonNegative(seconds);
    runDue();
    // One step per deadline, so every handler sees "now" equal to its own fire date and anything it
    // schedules in turn is honoured at its own time.
    while (keepGoing()) {
        RunLoop* loop = mainLoopOn(*this);
        const auto next = earlier(SerialQueue::nextTimerDeadline(*this), loop ? loop->nextDeadline() : std::nullopt);
        if (!next || *next > target) break;
        step(*next);
        runDue();
    }
    if (keepGoing()) step(target);
}

VirtualClockScope::VirtualClockScope() {
    Clock::setCurrent(&clock_);
    RunLoop::resetMain();
}

VirtualClockScope::~VirtualClockScope() {
    RunLoop::resetMain();
    Clock::setCurrent(nullptr);
}

}  // namespace platform
