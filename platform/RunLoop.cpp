#include "platform/RunLoop.h"

#include "platform/Clock.h"
#include "platform/VirtualClock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

constexpr std::uint64_t kWakeId = 0;  // epoll tag of the wake-up eventfd; sources count from 1

bool isSingleMode(RunLoopMode mode) {
    return mode == RunLoopMode::Default || mode == RunLoopMode::EventTracking ||
           mode == RunLoopMode::Modal;
}

double nonNegative(double v) { return v > 0 ? v : 0; }  // also turns NaN into 0

}  // namespace

struct RunLoop::Impl {
    using Key = std::pair<double, std::uint64_t>;  // (due, posting order)

    struct Source {
        int fd;  // our own duplicate, so the caller may close theirs at any time
        RunLoopMode modes;
        std::function<void()> handler;
        bool watched;
    };

    explicit Impl(Clock& c) : clock(c) {
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd < 0 || wakeFd < 0) throw std::system_error(errno, std::generic_category(), "run loop");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0)
            throw std::system_error(errno, std::generic_category(), "run loop");
    }

    ~Impl() {
        for (auto& [id, s] : sources) ::close(s.fd);
        ::close(wakeFd);
        ::close(epollFd);
    }

    RunLoopMode current() const { return modes.empty() ? RunLoopMode::Default : modes.back().first; }

    // Makes pollDescriptor() readable: the loop (or the event loop carrying it) looks again.
    void wake() {
        const std::uint64_t one = 1;
        // EAGAIN only when the counter is full, and then it is readable anyway.
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void drainWake() {
        std::uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof value);
    }

    void post(double seconds, std::function<void()> fn) {
        const double due = clock.now() + nonNegative(seconds);
        {
            std::lock_guard<std::mutex> lock(tasksMutex);
            tasks.emplace(Key{due, sequence++}, std::move(fn));
        }
        wake();
    }

    void removeTimer(Timer* t) {
        auto it = std::find(timers.begin(), timers.end(), t);
        if (it != timers.end()) timers.erase(it);
    }

    // A source is in the epoll set only while the current mode is one of its modes; otherwise a
    // readable descriptor that must wait would keep waking the loop.
    void syncWatches() {
        const RunLoopMode mode = current();
        for (auto& [id, s] : sources) {
            const bool want = modeMatches(s.modes, mode);
            if (want == s.watched) continue;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = static_cast<std::uint64_t>(id);
            // Both calls succeeded for this descriptor when it was added; they cannot fail later.
            ::epoll_ctl(epollFd, want ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, s.fd, &ev);
            s.watched = want;
        }
    }

    // The time by which dispatch() must run next. On the real clock a timer may wait out its
    // tolerance, so wake-ups of timers with overlapping windows fall together; a virtual clock fires
    // each timer at its fire date so tests see exact times.
    std::optional<double> deadline() {
        const RunLoopMode mode = current();
        const bool coalesce = !clock.isVirtual();
        std::optional<double> best;
        for (const Timer* t : timers) {
            if (!modeMatches(t->modes_, mode)) continue;
            const double at = t->fireDate_ + (coalesce ? t->tolerance_ : 0);
            if (!best || at < *best) best = at;
        }
        std::lock_guard<std::mutex> lock(tasksMutex);
        if (!tasks.empty() && (!best || tasks.begin()->first.first < *best)) best = tasks.begin()->first.first;
        return best;
    }

    // Runs the earliest item due at `now` among timers in the current mode and posted tasks, taking
    // only items that existed when the pass began (order below `limit`). Picking one at a time,
    // rather than from a list collected up front, keeps a handler free to invalidate, reschedule or
    // destroy any timer, its own included, and to nest a run of the loop. Returns false when nothing
    // is left.
    bool runOneDue(double now, std::uint64_t limit) {
        const RunLoopMode mode = current();
        Timer* timer = nullptr;
        for (Timer* t : timers) {
            if (t->order_ >= limit || t->fireDate_ > now || !modeMatches(t->modes_, mode)) continue;
            if (!timer || Key{t->fireDate_, t->order_} < Key{timer->fireDate_, timer->order_}) timer = t;
        }
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(tasksMutex);
            for (auto it = tasks.begin(); it != tasks.end() && it->first.first <= now; ++it) {
                if (it->first.second >= limit) continue;
                if (timer && Key{timer->fireDate_, timer->order_} < it->first) break;
                task = std::move(it->second);
                tasks.erase(it);
                break;
            }
        }
        if (task) {
            task();
            return true;
        }
        if (!timer) return false;
        fireTimer(*timer, now);
        return true;
    }

    void fireTimer(Timer& t, double now) {
        // The handler runs from a copy: it may destroy the timer and with it the stored function.
        std::function<void()> handler;
        if (t.repeat_ > 0) {
            handler = t.handler_;
            // The next firing keeps the timer's cadence; firings missed while the loop was busy (or
            // the clock jumped) are skipped, not delivered in a burst.
            double next = t.fireDate_ + t.repeat_;
            if (next <= now) next += (std::floor((now - next) / t.repeat_) + 1) * t.repeat_;
            if (next <= now) next += t.repeat_;
            t.fireDate_ = next;
        } else {
            handler = std::move(t.handler_);
            t.handler_ = nullptr;
            removeTimer(&t);
            t.loop_ = nullptr;
        }
        if (handler) handler();
    }

    void serviceDescriptors() {
        epoll_event events[32];
        const int n = ::epoll_wait(epollFd, events, 32, 0);
        std::vector<int> ready;
        for (int i = 0; i < n; ++i)
            if (events[i].data.u64 != kWakeId) ready.push_back(static_cast<int>(events[i].data.u64));
        for (int id : ready) {
            // Looked up again each time: an earlier handler may have removed this source or changed
            // the mode.
            auto it = sources.find(id);
            if (it == sources.end() || !modeMatches(it->second.modes, current())) continue;
            std::function<void()> handler = it->second.handler;
            handler();
        }
    }

    // Blocks until a descriptor or the wake-up is readable, or `seconds` pass (nullopt: no bound).
    void wait(std::optional<double> seconds) {
        int ms = -1;
        if (seconds) ms = static_cast<int>(std::min(std::ceil(nonNegative(*seconds) * 1000.0), double(INT_MAX)));
        epoll_event ev;
        ::epoll_wait(epollFd, &ev, 1, ms);  // EINTR is only an early return; the caller loops
    }

    // How long the loop may block before the next deadline, or nullopt when nothing is due. Under a
    // virtual clock a future deadline never arrives by waiting: only the clock's verbs move time.
    std::optional<double> timeout() {
        const auto due = deadline();
        if (!due) return std::nullopt;
        const double now = clock.now();
        if (clock.isVirtual() && *due > now) return std::nullopt;
        return nonNegative(*due - now);
    }

    // One run of the loop in `mode` until stop(), or for `seconds` when given (real clock only).
    void runLevel(RunLoop& loop, RunLoopMode mode, std::optional<double> seconds);

    Clock& clock;
    int epollFd = -1;
    int wakeFd = -1;
    // Nested runs and entered modes with their tokens, latest last; empty means Default.
    std::vector<std::pair<RunLoopMode, std::uint64_t>> modes;
    std::uint64_t nextModeToken = 1;
    std::vector<bool*> runStops;     // one flag per active run, innermost last
    std::vector<Timer*> timers;      // few per program: a scan beats keeping an index in sync
    std::atomic<std::uint64_t> sequence{1};
    std::mutex tasksMutex;  // tasks arrive from any thread
    std::multimap<Key, std::function<void()>> tasks;
    std::map<int, Source> sources;
};

namespace {
// Descriptor ids are unique across loops, so an owner that outlives its loop (resetMain in tests)
// and removes its id from the new main loop removes nothing of anyone else's.
std::atomic<int> nextSourceId{1};
}  // namespace

namespace {

std::mutex mainMutex;  // guards mainLoop against MainQueue posts from other threads during resetMain
std::unique_ptr<RunLoop> mainLoop;

}  // namespace

// ---- Timer ----

Timer::~Timer() { invalidate(); }

void Timer::schedule(double after, std::function<void()> handler, RunLoopMode modes, double repeat,
                     double tolerance, RunLoop* loop) {
    TOVREL_ASSERT_MAIN_THREAD();
    invalidate();
    RunLoop& target = loop ? *loop : RunLoop::main();
    RunLoop::Impl& d = *target.impl_;
    handler_ = std::move(handler);
    modes_ = modes;
    repeat_ = nonNegative(repeat);
    tolerance_ = nonNegative(tolerance);
    fireDate_ = d.clock.now() + nonNegative(after);
    order_ = d.sequence++;
    loop_ = &target;
    d.timers.push_back(this);
    d.wake();  // an event loop carrying this one must re-read nextDeadline()
}

void Timer::invalidate() {
    if (!loop_) return;
    loop_->impl_->removeTimer(this);
    loop_ = nullptr;
    handler_ = nullptr;
}

// ---- RunLoop ----

RunLoop::RunLoop(Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}

RunLoop::~RunLoop() {
    // Timers outlive the loop in their owners; leave them invalid rather than pointing at us.
    std::vector<Timer*> timers;
    timers.swap(impl_->timers);
    for (Timer* t : timers) {
        t->loop_ = nullptr;
        t->handler_ = nullptr;
    }
}

RunLoop& RunLoop::main() {
    std::lock_guard<std::mutex> lock(mainMutex);
    if (!mainLoop) mainLoop = std::make_unique<RunLoop>(Clock::current());
    return *mainLoop;
}

void RunLoop::resetMain() {
    std::unique_ptr<RunLoop> old;
    {
        std::lock_guard<std::mutex> lock(mainMutex);
        old = std::move(mainLoop);
    }
    // Destroyed outside the lock: dropping tasks runs their captures' destructors.
}

Clock& RunLoop::clock() const { return impl_->clock; }

RunLoopMode RunLoop::currentMode() const { return impl_->current(); }

void RunLoop::run() {
    TOVREL_ASSERT_MAIN_THREAD();
    impl_->runLevel(*this, RunLoopMode::Default, std::nullopt);
}

void RunLoop::runInMode(RunLoopMode mode, double seconds) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!isSingleMode(mode)) throw std::invalid_argument("runInMode needs one mode, not a set of modes");
    if (impl_->clock.isVirtual()) {
        // Virtual time passes only through the clock: the nested run is an advance in this mode.
        auto* virtualClock = dynamic_cast<VirtualClock*>(&impl_->clock);
        if (!virtualClock) throw std::logic_error("runInMode on a virtual clock other than VirtualClock");
        ModeScope scope(mode, *this);
        bool stopped = false;
        impl_->runStops.push_back(&stopped);
        try {
            virtualClock->advanceWhile(seconds, [&] { return !stopped; });
        } catch (...) {
            impl_->runStops.pop_back();
            throw;
        }
        impl_->runStops.pop_back();
        return;
    }
    impl_->runLevel(*this, mode, seconds);
}

void RunLoop::Impl::runLevel(RunLoop& loop, RunLoopMode mode, std::optional<double> seconds) {
    Impl& d = *this;
    bool stopped = false;
    ModeScope scope(mode, loop);
    d.runStops.push_back(&stopped);
    const double end = seconds ? d.clock.now() + nonNegative(*seconds) : 0;
    try {
        while (true) {
            loop.dispatch();
            if (stopped) break;
            std::optional<double> wait = d.timeout();
            if (seconds) {
                const double left = end - d.clock.now();
                if (left <= 0) break;
                wait = wait ? std::min(*wait, left) : left;
            }
            d.wait(wait);
        }
    } catch (...) {
        d.runStops.pop_back();
        throw;
    }
    d.runStops.pop_back();
}

void RunLoop::stop() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!impl_->runStops.empty()) *impl_->runStops.back() = true;
    impl_->wake();
}

void RunLoop::pushMode(RunLoopMode mode) { enterMode(mode); }

void RunLoop::popMode() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (impl_->modes.empty()) throw std::logic_error("popMode without a matching pushMode");
    impl_->modes.pop_back();
    impl_->syncWatches();
    impl_->wake();
}

RunLoop::ModeToken RunLoop::enterMode(RunLoopMode mode) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!isSingleMode(mode)) throw std::invalid_argument("the loop runs in one mode, not a set of modes");
    const ModeToken token = impl_->nextModeToken++;
    impl_->modes.emplace_back(mode, token);
    impl_->syncWatches();
    impl_->wake();
    return token;
}

void RunLoop::leaveMode(ModeToken token) noexcept {
    TOVREL_ASSERT_MAIN_THREAD();
    auto& modes = impl_->modes;
    auto it = std::find_if(modes.begin(), modes.end(), [&](const auto& entry) { return entry.second == token; });
    if (it == modes.end()) return;
    modes.erase(it);
    // syncWatches() only moves descriptors this loop already watched in and out of its epoll set,
    // calls that succeeded for them before; wake() writes an eventfd. Neither throws.
    impl_->syncWatches();
    impl_->wake();
}

int RunLoop::addDescriptor(int fd, RunLoopMode modes, std::function<void()> handler) {
    TOVREL_ASSERT_MAIN_THREAD();
    Impl& d = *impl_;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "cannot watch descriptor");
    const int id = nextSourceId++;
    // Added once now so that a descriptor epoll cannot watch (a regular file) fails here, clearly,
    // and not silently at a later mode change.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(id);
    if (::epoll_ctl(d.epollFd, EPOLL_CTL_ADD, own, &ev) != 0) {
        const int err = errno;
        ::close(own);
        throw std::system_error(err, std::generic_category(), "cannot watch descriptor");
    }
    d.sources.emplace(id, Impl::Source{own, modes, std::move(handler), true});
    d.syncWatches();
    d.wake();
    return id;
}

void RunLoop::removeDescriptor(int id) {
    TOVREL_ASSERT_MAIN_THREAD();
    Impl& d = *impl_;
    auto it = d.sources.find(id);
    if (it == d.sources.end()) return;
    if (it->second.watched) ::epoll_ctl(d.epollFd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    d.sources.erase(it);
}

int RunLoop::pollDescriptor() const { return impl_->epollFd; }

std::optional<double> RunLoop::nextDeadline() const { return impl_->deadline(); }

void RunLoop::dispatch() {
    TOVREL_ASSERT_MAIN_THREAD();
    Impl& d = *impl_;
    d.drainWake();  // before looking, so anything posted from now on wakes us again
    const double now = d.clock.now();
    const std::uint64_t limit = d.sequence.load();
    while (d.runOneDue(now, limit)) {
    }
    d.serviceDescriptors();
}

bool RunLoop::runUntil(const std::function<bool()>& done, double seconds) {
    TOVREL_ASSERT_MAIN_THREAD();
    Impl& d = *impl_;
    // Bounded in real time whatever the loop's clock is: this waits for other processes.
    Clock& real = systemClock();
    const double end = real.now() + nonNegative(seconds);
    while (true) {
        dispatch();
        if (done()) return true;
        const double left = end - real.now();
        if (left <= 0) return done();
        std::optional<double> wait = d.timeout();
        d.wait(wait ? std::min(*wait, left) : left);
    }
}

// ---- MainQueue ----

struct MainQueueAccess {
    static void post(double seconds, std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mainMutex);
        if (!mainLoop) mainLoop = std::make_unique<RunLoop>(Clock::current());
        mainLoop->impl_->post(seconds, std::move(fn));
    }
};

namespace MainQueue {

void async(std::function<void()> fn) { MainQueueAccess::post(0, std::move(fn)); }

void asyncAfter(double seconds, std::function<void()> fn) { MainQueueAccess::post(seconds, std::move(fn)); }

void asyncAfter(double seconds, std::shared_ptr<WorkItem> item) {
    MainQueueAccess::post(seconds, [item = std::move(item)] { item->perform(); });
}

bool isMainThread() {
    // On Linux the main thread's id is the process id.
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

}  // namespace MainQueue

void assertMainThreadImpl(const char* file, int line) {
    if (MainQueue::isMainThread()) return;
    std::fprintf(stderr, "[Tovrel] %s:%d: main-thread-only code called from another thread\n", file, line);
    std::abort();
}

}  // namespace platform
