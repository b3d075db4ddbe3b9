#include "platform/SerialQueue.h"

#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace {

double nonNegative(double v) { return v > 0 ? v : 0; }

// A task that a caller of sync() waits for.
struct SyncState {
    bool done = false;
    bool dropped = false;  // the queue went away before running it
    std::exception_ptr error;
};

}  // namespace

struct QueueTimer::Impl {
    // Everything below is guarded by the queue's mutex.
    std::weak_ptr<SerialQueue::Impl> queue;
    std::function<void()> handler;
    double fireDate = 0;
    double repeat = 0;
    double leeway = 0;
    std::uint64_t order = 0;
    bool scheduled = false;
    int running = 0;  // handler calls in progress, so that destroying the timer can wait for them
};

struct SerialQueue::Impl {
    struct Task {
        std::function<void()> fn;
        std::shared_ptr<SyncState> sync;  // set for sync() tasks
    };
    using TimerPtr = std::shared_ptr<QueueTimer::Impl>;

    Impl(std::string l, Clock& c) : label(std::move(l)), clock(c) {}

    // The queue's thread: due timers (on the real clock), then tasks in posting order.
    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (!clock.isVirtual()) {
                const double now = clock.now();
                const std::uint64_t limit = sequence;
                bool fired = false;
                while (!stopping && fireOne(lock, now, limit)) fired = true;
                if (fired) continue;
            }
            if (!tasks.empty()) {
                Task task = std::move(tasks.front());
                tasks.pop_front();
                lock.unlock();
                runTask(task);
                task = Task{};  // captures are released outside the lock
                lock.lock();
                continue;
            }
            const auto wake = clock.isVirtual() ? std::nullopt : wakeTime();
            if (wake) {
                // Capped so that a far deadline cannot overflow the wait's arithmetic.
                const double wait = std::min(nonNegative(*wake - clock.now()), 86400.0);
                cv.wait_for(lock, std::chrono::duration<double>(wait));
            } else {
                cv.wait(lock);
            }
        }
    }

    void runTask(Task& task) {
        if (!task.sync) {
            task.fn();
            return;
        }
        std::exception_ptr error;
        try {
            task.fn();
        } catch (...) {
            error = std::current_exception();  // handed to the waiting caller
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            task.sync->error = error;
            task.sync->done = true;
        }
        // After the unlock: a waiter woken under the lock would only block on it and be woken again.
        // The condition lives as long as this thread does, whatever the waiter does next.
        done.notify_all();
    }

    // Runs `fn` on the queue's thread and waits for it. False when the queue was destroyed first.
    bool runAndWait(std::function<void()> fn, std::exception_ptr* error) {
        if (std::this_thread::get_id() == threadId) {
            std::fprintf(stderr, "[Tovrel] sync onto serial queue \"%s\" from its own thread would deadlock\n",
                         label.c_str());
            std::abort();
        }
        auto state = std::make_shared<SyncState>();
        std::unique_lock<std::mutex> lock(mutex);
        if (stopping) return false;
        tasks.push_back(Task{std::move(fn), state});
        // The thread is woken with the lock let go, so that it can take it at once.
        lock.unlock();
        cv.notify_all();
        lock.lock();
        done.wait(lock, [&] { return state->done || state->dropped; });
        if (error) *error = state->error;
        return state->done;
    }

    // Fires the earliest timer due at `now` among those scheduled before `limit`; the caller holds
    // `lock`, which is released while the handler runs. False when none is due.
    bool fireOne(std::unique_lock<std::mutex>& lock, double now, std::uint64_t limit) {
        TimerPtr best;
        for (const TimerPtr& t : timers) {
            if (t->order >= limit || t->fireDate > now) continue;
            if (!best || t->fireDate < best->fireDate || (t->fireDate == best->fireDate && t->order < best->order))
                best = t;
        }
        if (!best) return false;
        std::function<void()> handler;
        if (best->repeat > 0) {
            handler = best->handler;  // a copy: the handler may reschedule or cancel its own timer
            double next = best->fireDate + best->repeat;
            if (next <= now) next += (std::floor((now - next) / best->repeat) + 1) * best->repeat;
            if (next <= now) next += best->repeat;
            best->fireDate = next;
        } else {
            handler = std::move(best->handler);
            best->handler = nullptr;
            unschedule(*best);
        }
        ++best->running;
        lock.unlock();
        if (handler) handler();
        handler = nullptr;
        lock.lock();
        --best->running;
        done.notify_all();
        return true;
    }

    void unschedule(QueueTimer::Impl& t) {
        t.scheduled = false;
        timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const TimerPtr& p) { return p.get() == &t; }),
                     timers.end());
    }

    // When the thread must look at its timers again: a timer may wait out its leeway so that
    // neighbouring firings share one wake-up.
    std::optional<double> wakeTime() const {
        std::optional<double> best;
        for (const TimerPtr& t : timers)
            if (!best || t->fireDate + t->leeway < *best) best = t->fireDate + t->leeway;
        return best;
    }

    std::optional<double> earliestFireDate() {
        std::lock_guard<std::mutex> lock(mutex);
        std::optional<double> best;
        for (const TimerPtr& t : timers)
            if (!best || t->fireDate < *best) best = t->fireDate;
        return best;
    }

    const std::string label;
    Clock& clock;
    std::thread thread;
    std::thread::id threadId;
    std::mutex mutex;
    std::condition_variable cv;    // wakes the queue's thread
    std::condition_variable done;  // a sync task or a timer handler finished
    std::deque<Task> tasks;
    std::vector<TimerPtr> timers;  // the scheduled ones
    std::uint64_t sequence = 1;
    bool stopping = false;
};

namespace {

// Every live queue, so that a virtual clock can find the timers it drives.
std::mutex registryMutex;
std::vector<std::weak_ptr<SerialQueue::Impl>> registry;

std::vector<std::shared_ptr<SerialQueue::Impl>> queuesOn(const Clock& clock) {
    std::lock_guard<std::mutex> lock(registryMutex);
    std::vector<std::shared_ptr<SerialQueue::Impl>> out;
    registry.erase(std::remove_if(registry.begin(), registry.end(), [](auto& w) { return w.expired(); }),
                   registry.end());
    for (auto& w : registry)
        if (auto q = w.lock(); q && &q->clock == &clock) out.push_back(std::move(q));
    return out;
}

}  // namespace

// ---- SerialQueue ----

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label), Clock::current())) {
    // The thread starts with every signal blocked, so a signal meant for a signalfd source on the
    // main loop can never be taken (and its default action run) here. Blocking before creating it
    // leaves no window in which it could.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    {
        // Held so that the thread, whose first act is to take the lock, sees threadId set.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->thread = std::thread([d = impl_] { d->loop(); });
        impl_->threadId = impl_->thread.get_id();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_setname_np(impl_->thread.native_handle(), impl_->label.substr(0, 15).c_str());
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.push_back(impl_);
}

SerialQueue::~SerialQueue() {
    std::deque<Impl::Task> dropped;
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
        dropped.swap(impl_->tasks);
        for (auto& t : impl_->timers) {
            t->scheduled = false;
            handlers.push_back(std::move(t->handler));
        }
        impl_->timers.clear();
        for (auto& task : dropped)
            if (task.sync) task.sync->dropped = true;
        impl_->done.notify_all();
    }
    impl_->cv.notify_all();
    if (isCurrent()) {
        // Destroyed by one of its own tasks: the thread ends when that task returns, holding the
        // queue's state alive until then.
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->stopping) return;  // the queue is going away; as if posted just before it did
        impl_->tasks.push_back(Impl::Task{std::move(fn), nullptr});
    }
    impl_->cv.notify_all();
}

void SerialQueue::sync(const std::function<void()>& fn) {
    std::exception_ptr error;
    if (!impl_->runAndWait([&fn] { fn(); }, &error))
        throw std::logic_error("serial queue \"" + impl_->label + "\" was destroyed before the task ran");
    if (error) std::rethrow_exception(error);
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == impl_->threadId; }

std::optional<double> SerialQueue::nextTimerDeadline(const Clock& clock) {
    std::optional<double> best;
    for (auto& q : queuesOn(clock))
        if (auto at = q->earliestFireDate(); at && (!best || *at < *best)) best = at;
    return best;
}

bool SerialQueue::fireTimersDue(const Clock& clock, double now) {
    bool any = false;
    // One timer at a time, the earliest across all queues first, so queues see the same order of
    // firings as they would in real time.
    while (true) {
        std::shared_ptr<Impl> best;
        double bestAt = 0;
        for (auto& q : queuesOn(clock)) {
            auto at = q->earliestFireDate();
            if (at && *at <= now && (!best || *at < bestAt)) {
                best = q;
                bestAt = *at;
            }
        }
        if (!best) return any;
        Impl* q = best.get();
        best->runAndWait(
            [q, now] {
                std::unique_lock<std::mutex> lock(q->mutex);
                q->fireOne(lock, now, std::numeric_limits<std::uint64_t>::max());
            },
            nullptr);
        any = true;
    }
}

// ---- QueueTimer ----

QueueTimer::QueueTimer(SerialQueue& queue) : impl_(std::make_shared<Impl>()) { impl_->queue = queue.impl_; }

QueueTimer::~QueueTimer() {
    auto q = impl_->queue.lock();
    if (!q) return;
    std::function<void()> old;
    std::unique_lock<std::mutex> lock(q->mutex);
    q->unschedule(*impl_);
    old = std::move(impl_->handler);
    // A handler running on the queue's thread may still use what its owner is destroying; wait for
    // it, unless this is that handler destroying its own owner.
    if (std::this_thread::get_id() != q->threadId) q->done.wait(lock, [&] { return impl_->running == 0; });
    lock.unlock();
}

void QueueTimer::schedule(double after, double repeat, double leeway, std::function<void()> handler) {
    auto q = impl_->queue.lock();
    if (!q) throw std::logic_error("the timer's serial queue no longer exists");
    std::function<void()> old;  // released after the lock: its captures may touch the queue
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->stopping) return;
        old = std::exchange(impl_->handler, std::move(handler));
        impl_->fireDate = q->clock.now() + nonNegative(after);
        impl_->repeat = nonNegative(repeat);
        impl_->leeway = nonNegative(leeway);
        impl_->order = q->sequence++;
        if (!impl_->scheduled) {
            impl_->scheduled = true;
            q->timers.push_back(impl_);
        }
    }
    q->cv.notify_all();
}

void QueueTimer::cancel() {
    auto q = impl_->queue.lock();
    if (!q) return;
    std::function<void()> old;
    std::lock_guard<std::mutex> lock(q->mutex);
    q->unschedule(*impl_);
    old = std::move(impl_->handler);
}

bool QueueTimer::isScheduled() const {
    auto q = impl_->queue.lock();
    if (!q) return false;
    std::lock_guard<std::mutex> lock(q->mutex);
    return impl_->scheduled;
}

}  // namespace platform
