#include "platform/Clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

double readClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class SystemClock final : public Clock {
public:
    double now() const override { return readClock(CLOCK_MONOTONIC); }
    double wallNow() const override { return readClock(CLOCK_REALTIME); }
};

// Read from any thread; written only at start-up or by a test before loops and queues exist.
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

Clock& Clock::current() {
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void Clock::setCurrent(Clock* clock) { installed.store(clock, std::memory_order_release); }

}  // namespace platform
