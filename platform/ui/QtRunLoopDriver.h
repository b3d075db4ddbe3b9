#pragma once
// Carries the main run loop on Qt's event loop: one QSocketNotifier on the loop's poll descriptor
// and one precise single-shot QTimer for its next deadline, both calling dispatch() and then
// re-arming the timer. The timer is also re-armed whenever Qt's event dispatcher is about to block,
// so a nested loop opened inside a handler (an alert run from a timer, a menu) still fires timers
// while the outer dispatch() is on the stack. The wait is rounded up to whole milliseconds and
// capped, so a far deadline never overflows the timer.
//
// dispatch() runs the system's handlers; nothing may unwind through Qt, so an exception that one
// throws is logged ("[Tovrel] ...") and the process aborts, deliberately.
//
// Requirements, checked at construction (std::logic_error when not met): a Qt application object
// exists; the loop runs on the real clock (a VirtualClock moves only through its own verbs, never
// through Qt's timers); and the five signals of the application (SIGUSR1, SIGUSR2, SIGINFO, SIGTERM,
// SIGINT) are blocked in the main thread, which blockApplicationSignals() does before the Qt
// application object exists, so that no thread Qt starts can take them.
//
// Thread: main thread only.

#include <cstdint>
#include <memory>

namespace platform {
class RunLoop;
}

namespace ui {

// Blocks the application's five signals in the calling thread, which every later thread inherits.
// Call it first in main, before the Qt application object.
void blockApplicationSignals();

class QtRunLoopDriver {
public:
    static constexpr int maxWaitMs = 3'600'000;  // one hour

    explicit QtRunLoopDriver(platform::RunLoop& loop);
    ~QtRunLoopDriver();
    QtRunLoopDriver(const QtRunLoopDriver&) = delete;
    QtRunLoopDriver& operator=(const QtRunLoopDriver&) = delete;

    // Runs what is ready and re-arms: what the notifier and the timer do.
    void dispatch();
    // Re-arms the timer for the loop's next deadline (stopped when there is none).
    void rearm();

    // How often dispatch() ran, and how often the timer was started (benchmarks, tests).
    std::uint64_t dispatchCount() const;
    std::uint64_t armCount() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ui
