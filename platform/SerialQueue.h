#pragma once
// A serial queue: one thread of ours running its tasks one at a time, in the order posted, with
// timers of its own (like a dispatch serial queue and a timer source on it).
//
// Thread safety: async/sync may be called from any thread; sync from the queue's own thread would
// deadlock and aborts instead. Under a VirtualClock the queue's timers fire when the clock is moved:
// the clock runs each due handler on the queue's thread and waits for it, so a test sees every effect
// by the time the verb returns. Destroying the queue cancels its timers and waits for the running
// task; tasks not yet started are dropped (a sync() waiting on one throws std::logic_error), and
// later async() calls are ignored. sync() rethrows an exception its task threw; an async() task
// that throws ends the process, as an uncaught exception on any thread does.
// The queue's thread blocks every signal, so signals reach the main loop's signal sources.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class Clock;

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;
    void async(std::function<void()> fn);
    void sync(const std::function<void()>& fn);
    template <class T>
    T syncValue(const std::function<T()>& fn) {
        T out{};
        sync([&] { out = fn(); });
        return out;
    }
    bool isCurrent() const;

    struct Impl;

private:
    friend class QueueTimer;
    friend class VirtualClock;
    // For VirtualClock: the earliest timer firing among the live queues on `clock`, and firing
    // every timer due at or before `now` on its queue's thread, waiting for each queue.
    static std::optional<double> nextTimerDeadline(const Clock& clock);
    static bool fireTimersDue(const Clock& clock, double now);  // true when anything fired
    std::shared_ptr<Impl> impl_;
};

// A repeating or one-shot timer whose handler runs on a serial queue. Any thread may use it. The
// handler may cancel or reschedule its own timer, or destroy it. Destroying or cancelling it from
// another thread stops later firings; destroying it also waits for a firing already running, so
// the handler never outlives what its owner destroys next. Scheduling a timer whose queue is gone
// throws std::logic_error. Under a VirtualClock the leeway is ignored: firings are exact.
class QueueTimer {
public:
    explicit QueueTimer(SerialQueue& queue);
    ~QueueTimer();  // cancels
    QueueTimer(const QueueTimer&) = delete;
    QueueTimer& operator=(const QueueTimer&) = delete;

    // First firing `after` seconds from now, then every `repeat` seconds when repeat > 0; `leeway`
    // is how late it may fire. Rescheduling replaces the previous schedule.
    void schedule(double after, double repeat, double leeway, std::function<void()> handler);
    void cancel();
    bool isScheduled() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
