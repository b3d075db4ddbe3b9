#pragma once
// The main run loop and its timers, with the platform's run-loop modes.
//
// One RunLoop belongs to the main thread (RunLoop::main()). Timers and descriptor sources are added
// for a set of modes; they fire only while the loop runs in one of them. Common is every mode, so a
// common-mode timer keeps firing while a menu is open (EventTracking) or an alert runs (Modal), and a
// default-mode one waits until the loop is back in Default.
//
// Driving the loop:
//  - run(): the process's main loop (blocks until stop()).
//  - runInMode(): one nested run in a mode for a bounded time, as a menu or alert does.
//  - pollDescriptor(), nextDeadline(), dispatch(): the seam for another event loop to carry this one
//    (Qt's, in the application): watch the descriptor, wake at the deadline, call dispatch().
//    A Qt driver is a QSocketNotifier (Read) on pollDescriptor() plus one single-shot QTimer; both
//    call dispatch() and then re-arm the QTimer for nextDeadline() - clock().now() (stopped when
//    there is no deadline). Whatever can move the deadline earlier or make work ready (a timer
//    scheduled, a task posted from any thread, a mode pushed or popped, stop()) makes the
//    descriptor readable, so the driver needs no other hook. Qt's own nested loops (menus,
//    dialogs) keep delivering both; the code opening them brackets them with a ModeScope.
//
// Modes are entered as scopes: enterMode() gives a token and leaveMode() takes that entry away
// wherever it stands, never throwing. Leaving out of order or twice therefore cannot leave the loop
// stuck in a mode: the current mode is always the latest entry still in force (Default when none).
//  - under a VirtualClock, tests move time with the clock's verbs (VirtualClock.h) and runUntil()
//    waits in real time for descriptor sources only (another process changing the simulated Mac).
//    runInMode() there is an advance of the clock by `seconds` in that mode (ended early by stop()).
//
// Order: timers and tasks due at the same time run in the order they were scheduled or posted. Each
// pass takes "now" once and runs only what was already scheduled when it began, so a handler that
// schedules new work due at once (or a repeating timer) cannot keep a pass from ending.
//
// Thread safety: everything here is main-thread only, except MainQueue::async/asyncAfter, which any
// thread may call. Handlers run on the main thread; a handler may invalidate or reschedule its own
// timer, or destroy the object that owns it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

class Clock;

enum class RunLoopMode : unsigned {
    Default = 1,
    EventTracking = 2,  // a menu is open
    Modal = 4,          // an alert or modal window runs
    Common = 7,         // all of the above
};

constexpr bool modeMatches(RunLoopMode set, RunLoopMode mode) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(mode)) != 0;
}

class RunLoop;

// A timer owned by its owner, scheduled on a run loop. Not copyable or movable: the loop holds its
// address while it is scheduled. Destroying it invalidates it.
class Timer {
public:
    Timer() = default;
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // (Re)schedules the timer: fires `after` seconds from now, then every `repeat` seconds when repeat
    // > 0. A scheduled timer is first invalidated, so a settling delay is this same call again.
    // `tolerance` lets the loop fire it up to that much late to coalesce wake-ups.
    void schedule(double after, std::function<void()> handler, RunLoopMode modes = RunLoopMode::Common,
                  double repeat = 0, double tolerance = 0, RunLoop* loop = nullptr);
    void invalidate();
    bool isValid() const { return loop_ != nullptr; }
    double fireDate() const { return fireDate_; }  // monotonic seconds of the next firing
    double interval() const { return repeat_; }
    double tolerance() const { return tolerance_; }
    RunLoopMode modes() const { return modes_; }

private:
    friend class RunLoop;
    RunLoop* loop_ = nullptr;
    std::function<void()> handler_;
    RunLoopMode modes_ = RunLoopMode::Common;
    double fireDate_ = 0;
    double repeat_ = 0;
    double tolerance_ = 0;
    std::uint64_t order_ = 0;  // ties fire in the order timers were scheduled
};

class RunLoop {
public:
    explicit RunLoop(Clock& clock);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The main thread's loop, made on first use with Clock::current(). Tests that install a
    // VirtualClock call resetMain() afterwards so the loop takes the new clock.
    static RunLoop& main();
    static void resetMain();

    Clock& clock() const;
    RunLoopMode currentMode() const;

    // Runs in Default mode until stop().
    void run();
    void stop();
    // One nested run in `mode` (not Common) for at most `seconds`, or until stop(), which ends the
    // innermost run. pushMode/runInMode with Common throw std::invalid_argument; popMode without a
    // pushMode throws std::logic_error.
    void runInMode(RunLoopMode mode, double seconds);
    // Enters and leaves a mode without running, for tests and for the Qt driver, whose own nested
    // loops (menus, dialogs) do the running.
    void pushMode(RunLoopMode mode);
    void popMode();
    // The same as a scope: enterMode() throws std::invalid_argument for Common and gives a token;
    // leaveMode() removes that entry, wherever it stands among the modes entered since. A token
    // already left (or popped) is ignored, so leaving never throws and never removes another entry.
    using ModeToken = std::uint64_t;
    ModeToken enterMode(RunLoopMode mode);
    void leaveMode(ModeToken token) noexcept;

    // Calls `handler` whenever `fd` is readable while the loop runs in one of `modes`. Returns an id
    // for removeDescriptor(). The caller keeps owning the descriptor (the loop watches a duplicate).
    // Throws std::system_error for a descriptor that cannot be watched (closed, a regular file).
    // The handler must read what is ready (or remove the source): readiness is level-triggered, so
    // it is called again on every pass while data waits.
    int addDescriptor(int fd, RunLoopMode modes, std::function<void()> handler);
    void removeDescriptor(int id);

    // The seam for another event loop (see above).
    int pollDescriptor() const;
    // When dispatch() must run next: the earliest posted task or timer runnable in the current mode.
    // On the real clock a timer counts at its fire date plus its tolerance, so timers whose windows
    // overlap share one wake-up; under a VirtualClock, at its fire date. nullopt: nothing pending.
    std::optional<double> nextDeadline() const;
    void dispatch();  // runs what is ready now in the current mode

    // Waits in real time (descriptor sources and posted tasks only; timers fire only if the clock is
    // real) until `done` is true or `seconds` pass. Returns done(). For integration tests.
    bool runUntil(const std::function<bool()>& done, double seconds);

    struct Impl;

private:
    friend class Timer;
    friend class VirtualClock;
    friend struct MainQueueAccess;
    std::unique_ptr<Impl> impl_;
};

// A mode entered for the lifetime of the scope (a menu open, an alert running). leave() ends it
// early; the destructor then does nothing. Main thread only.
class ModeScope {
public:
    explicit ModeScope(RunLoopMode mode, RunLoop& loop = RunLoop::main())
        : loop_(&loop), token_(loop.enterMode(mode)) {}
    ~ModeScope() { leave(); }
    ModeScope(const ModeScope&) = delete;
    ModeScope& operator=(const ModeScope&) = delete;
    void leave() noexcept {
        if (loop_) loop_->leaveMode(token_);
        loop_ = nullptr;
    }

private:
    RunLoop* loop_;
    RunLoop::ModeToken token_;
};

// A block of work that can be cancelled before it runs (like a dispatch work item).
class WorkItem {
public:
    explicit WorkItem(std::function<void()> fn) : fn_(std::move(fn)) {}
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    // Runs the work unless it was cancelled.
    void perform() {
        if (!cancelled_ && fn_) fn_();
    }

private:
    std::function<void()> fn_;
    bool cancelled_ = false;  // main-thread only, as the items are
};

// The main queue: tasks run on the main thread, in the order posted, in every run-loop mode.
namespace MainQueue {
void async(std::function<void()> fn);
void asyncAfter(double seconds, std::function<void()> fn);
void asyncAfter(double seconds, std::shared_ptr<WorkItem> item);
bool isMainThread();
}  // namespace MainQueue

// Debug-only check where the code relies on the main thread instead of a lock.
#ifndef NDEBUG
void assertMainThreadImpl(const char* file, int line);
#define TOVREL_ASSERT_MAIN_THREAD() ::platform::assertMainThreadImpl(__FILE__, __LINE__)
#else
#define TOVREL_ASSERT_MAIN_THREAD() ((void)0)
#endif

}  // namespace platform
