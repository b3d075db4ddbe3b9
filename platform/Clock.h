#pragma once
// Time as the system sees it: a monotonic clock for timers and a wall clock for file dates and
// receipts. Everything that waits or schedules takes its "now" from Clock::current(), so a test can
// install a VirtualClock and drive every run loop and serial queue from one place.
//
// Thread safety: now() and wallNow() may be called from any thread. setCurrent() is for start-up and
// tests only, before any loop or queue exists.

#include <functional>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic scale; only differences mean anything.
    virtual double now() const = 0;
    // Seconds since 1970-01-01 UTC.
    virtual double wallNow() const = 0;
    // True for a clock that tests move by hand; loops and queues then wait for it instead of sleeping.
    virtual bool isVirtual() const { return false; }

    // The clock in force: the system clock unless a test installed another.
    static Clock& current();
    static void setCurrent(Clock* clock);  // nullptr restores the system clock
};

// The machine's own clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
Clock& systemClock();

}  // namespace platform
