#pragma once
// A clock that tests move by hand. It drives the main run loop and every serial queue's timers, so a
// test never sleeps. Install it with Clock::setCurrent(&clock) before the loops and queues exist
// (then RunLoop::resetMain()); VirtualClockScope does both and undoes them. Queues made while it is
// installed keep using it, so they must be destroyed before it; queues made before keep their clock.
//
// Verbs (main thread only):
//  - advance(d): moves time forward by d in the smallest steps, firing each due timer of the main
//    loop (those runnable in its current mode) and of every queue in deadline order, and running
//    posted main-queue tasks after each step. Bounded: it never runs past now + d.
//  - moveOnly(d): moves both clocks without running anything.
//  - jumpWall(d): moves wall time only, as a sleep and wake would.
//  - runDue(): runs what is due now (timers at or before now, posted main-queue tasks).
// There is no "run until idle": with a repeating timer it would never end.

#include "platform/Clock.h"

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class VirtualClock : public Clock {
public:
    explicit VirtualClock(double monotonicStart = 1000.0, double wallStart = 1.8e9);
    ~VirtualClock() override;

    double now() const override;
    double wallNow() const override;
    bool isVirtual() const override { return true; }

    void advance(double seconds);
    void moveOnly(double seconds);
    void jumpWall(double seconds);
    void runDue();

private:
    friend class RunLoop;
    // advance() that also ends early, between steps, once keepGoing() is false: a nested run of the
    // main loop (RunLoop::runInMode) under this clock, which stop() may end.
    void advanceWhile(double seconds, const std::function<bool()>& keepGoing);
    void step(double to);  // moves both clocks to `to` (never backwards)

    mutable std::mutex mutex_;
    double now_;
    double wall_;
};

// Installs a VirtualClock as Clock::current() and a fresh main run loop on it; restores both.
class VirtualClockScope {
public:
    VirtualClockScope();
    ~VirtualClockScope();
    VirtualClock& clock() { return clock_; }

private:
    VirtualClock clock_;
};

}  // namespace platform
