/*
 * Wakes a platform run loop from inside Qt's event loop. Activity on the descriptor and expiry of
 * the timer both lead to dispatch(), which runs the loop's handlers and then calls rearm(). Qt
 * also calls rearm() just before it blocks, which picks up deadlines changed outside dispatch().
 * The signal mask has to be set before the Qt application object is created, and the driver
 * constructed after it.
 */
#include "platform/ui/QtRunLoopDriver.h"

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/SignalSource.h"
#include "platform/ui/QtGuard.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <optional>
#include <stdexcept>

namespace ui {
namespace {

// Keep in step with the list in blockApplicationSignals(): a name added only here makes the
// constructor throw, one added only there goes unchecked.
constexpr const char* kApplicationSignals[] = {"SIGUSR1", "SIGUSR2", "SIGINFO", "SIGTERM", "SIGINT"};

bool applicationSignalsBlocked() {
    sigset_t current;
    // With a null new set the call changes nothing and only reads the calling thread's mask; a
    // failed read counts as not blocked.
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
    for (const char* name : kApplicationSignals)
        if (::sigismember(&current, platform::signalNumber(name)) != 1) return false;
    return true;
}

}  // namespace

void blockApplicationSignals() {
    platform::blockSignalsEarly({"SIGUSR1", "SIGUSR2", "SIGINFO", "SIGTERM", "SIGINT"});
}

struct QtRunLoopDriver::State {
    platform::RunLoop& loop;
    QSocketNotifier notifier;
    QTimer timer;
    QMetaObject::Connection aboutToBlock;
    std::optional<double> armedFor;  // the deadline the timer was started for
    std::uint64_t dispatches = 0;
    std::uint64_t arms = 0;

    explicit State(platform::RunLoop& l)
        : loop(l), notifier(static_cast<qintptr>(l.pollDescriptor()), QSocketNotifier::Read) {}
};

QtRunLoopDriver::QtRunLoopDriver(platform::RunLoop& loop) {
    if (!QCoreApplication::instance())
        throw std::logic_error("the Qt run-loop driver needs the Qt application object");
    if (loop.clock().isVirtual())
        throw std::logic_error("the Qt run-loop driver refuses a virtual clock: only its own verbs move it");
    if (!applicationSignalsBlocked())
        throw std::logic_error(
            "the application's signals must be blocked before the Qt application object exists "
            "(ui::blockApplicationSignals)");
    state_ = std::make_unique<State>(loop);
    state_->timer.setSingleShot(true);
    state_->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&state_->notifier, &QSocketNotifier::activated, [this] { dispatch(); });
    QObject::connect(&state_->timer, &QTimer::timeout, [this] {
        // The timer has fired, so no deadline is armed; after a capped wait the same deadline may
        // still lie ahead and must be armed again.
        state_->armedFor.reset();
        dispatch();
    });
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        state_->aboutToBlock = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] { rearm(); });
    // Quitting is the application's terminate(), never a side effect of an alert or a window closing.
    QCoreApplication::setQuitLockEnabled(false);
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) gui->setQuitOnLastWindowClosed(false);
    rearm();
}

QtRunLoopDriver::~QtRunLoopDriver() {
    // The dispatcher can outlive this object, and its connection captures this; the notifier's and
    // timer's connections end with State.
    if (state_) QObject::disconnect(state_->aboutToBlock);
}

void QtRunLoopDriver::dispatch() {
    ++state_->dispatches;
    qt::guarded("a handler on the main run loop", [this] { state_->loop.dispatch(); });
    rearm();
}

void QtRunLoopDriver::rearm() {
    State& s = *state_;
    const std::optional<double> deadline = s.loop.nextDeadline();
    if (!deadline) {
        if (s.timer.isActive()) s.timer.stop();
        s.armedFor.reset();
        return;
    }
    // Already armed for this very deadline: restarting would only move the wake-up later.
    if (s.timer.isActive() && s.armedFor && *s.armedFor == *deadline) return;
    const double wait = *deadline - s.loop.clock().now();
    // An overdue deadline gives 0 and fires on the next pass; a wait of 0.0015 s gives 1.5,
    // rounded up to 2 ms, so the timer does not wake before the deadline. A wait of 9000 s is cut
    // to 3,600,000 ms, and the rest is armed after that timeout.
    const double ms = std::ceil(std::max(0.0, wait) * 1000.0);
    s.timer.start(static_cast<int>(std::min(ms, static_cast<double>(maxWaitMs))));
    s.armedFor = *deadline;
    ++s.arms;
}

std::uint64_t QtRunLoopDriver::dispatchCount() const { return state_->dispatches; }
std::uint64_t QtRunLoopDriver::armCount() const { return state_->arms; }

}  // namespace ui
