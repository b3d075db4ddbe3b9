#include "engine/HelperHold.h"

#include "engine/HelperProtocol.h"
#include "engine/TovrelHelper.h"
#include "platform/Clock.h"

#include <algorithm>
#include <optional>
#include <string_view>

void HelperHold::hold() {
    wanted_ = Wanted::held;
    stopRetry();
    // The "enable" just started supersedes whatever the release was waiting for.
    setStillDisabled(false);
    review();
}

void HelperHold::rearm() {
    wanted_ = Wanted::held;
    TovrelHelper::shared().enable();
    review();
}

void HelperHold::release() {
    wanted_ = Wanted::released;
    stopRetry();
    review();
}

void HelperHold::check() {
    // A command in flight, or a watch already running, tells soon enough by itself.
    if (wanted_ == Wanted::held || retrying() || TovrelHelper::shared().awaitingAnswer()) return;
    wanted_ = Wanted::released;
    settleRelease(/*answered=*/false);
}

void HelperHold::confirm() {
    auto& helper = TovrelHelper::shared();
    if (wanted_ == Wanted::nothing || retrying() || helper.awaitingAnswer()) return;
    // The status first: a registration seen otherwise makes the answer unknown.
    if (!helper.isEnabled()) return;
    const auto answering = helper.answering();
    // Answered, and to the command the wanted state calls for: nothing to ask.
    const std::string_view wanted =
        wanted_ == Wanted::held ? HelperProtocol::enableCommand : HelperProtocol::disableCommand;
    if (answering == TovrelHelper::Answering::answered && helper.lastCommand().command == wanted) return;
    // A failure may be over by now, so it is asked again; but not at every refresh of a window,
    // each of which the answer itself brings about.
    const double now = platform::Clock::current().now();
    const double pace = answering == TovrelHelper::Answering::absent ? absentRetrySecs : reaskSecs;
    // A small margin: a caller on a timer of the same period must not miss every other tick.
    const bool failed = answering != TovrelHelper::Answering::unknown && answering != TovrelHelper::Answering::answered;
    if (failed && reaskedAt_ && now - *reaskedAt_ < pace * 0.9) return;
    reaskedAt_ = now;
    send();
    review();
}

void HelperHold::askNow() {
    if (wanted_ == Wanted::nothing) return;
    stopRetry();
    reaskedAt_ = platform::Clock::current().now();
    send();
    review();
}

void HelperHold::send() {
    auto& helper = TovrelHelper::shared();
    if (wanted_ == Wanted::held) {
        helper.enable();
    } else if (wanted_ == Wanted::released) {
        helper.disable();
    }
}

void HelperHold::retryNow() {
    if (wanted_ == Wanted::nothing || (!retrying() && !stillDisabled_)) return;
    stopRetry();
    retryTick();
}

void HelperHold::stop() {
    wanted_ = Wanted::nothing;
    stopRetry();
    // Nothing is shown any more after the quit: no refresh for it.
    stillDisabled_ = false;
}

void HelperHold::commandEnded() { review(); }

void HelperHold::daemonEnded() {
    // A release it answered needs nothing of the next daemon, which starts with sleep on.
    if (wanted_ != Wanted::held || !TovrelHelper::shared().isEnabled()) return;
    stopRetry();
    scheduleRetry(afterEndSecs);
}

void HelperHold::review() {
    if (wanted_ == Wanted::nothing) return;
    auto& helper = TovrelHelper::shared();
    if (!helper.isEnabled()) {
        // Nothing goes out without a registration: a hold has nobody to re-arm (the watchdog sees
        // to the strikes), and only the flag can tell whether a release has taken.
        if (wanted_ == Wanted::held) {
            stopRetry();
        } else {
            settleRelease(/*answered=*/false);
        }
        return;
    }
    const auto& last = helper.lastCommand();
    const std::string_view command =
        wanted_ == Wanted::held ? HelperProtocol::enableCommand : HelperProtocol::disableCommand;
    if (last.command != command) {
        // Another command than the state calls for was the last: a hold waits for its own; a
        // release asks the flag, as for one not taken.
        if (wanted_ == Wanted::released) settleRelease(/*answered=*/false);
        return;
    }
    switch (last.delivery) {
    case TovrelHelper::Delivery::none:
    case TovrelHelper::Delivery::pending:
        return;  // its end reviews again
    case TovrelHelper::Delivery::answered:
        if (wanted_ == Wanted::held) {
            stopRetry();
            return;
        }
        settleRelease(/*answered=*/true);
        return;
    case TovrelHelper::Delivery::unanswered:
        if (wanted_ == Wanted::held) {
            scheduleRetry(firstRetrySecs);
            return;
        }
        settleRelease(/*answered=*/false);
        return;
    }
}

void HelperHold::settleRelease(bool answered) {
    auto& helper = TovrelHelper::shared();
    // Read afresh: a reading taken before the command ended, or before the menu opened, may be stale.
    // While nothing listens, nothing of ours changed it since, and the quick asks for the daemon's
    // return take the flag's own reading (at most one `ioreg` run in its two seconds).
    const bool absent = helper.answering() == TovrelHelper::Answering::absent;
    const std::optional<bool> live = helper.sleepDisabledLiveState(/*forceRefresh=*/!absent);
    // Unreadable: taken when the daemon answered, or when nothing can be sent to try again.
    if (live == std::optional<bool>(false) || (!live && (answered || !helper.isEnabled()))) {
        stopRetry();
        setStillDisabled(false);
        return;
    }
    if (live) setStillDisabled(true);
    scheduleRetry(firstRetrySecs);
}

void HelperHold::scheduleRetry(double first) {
    // A retry already due keeps its time: an attempt that failed again reschedules it when it runs.
    if (retryTimer_.isValid()) return;
    if (TovrelHelper::shared().answering() == TovrelHelper::Answering::absent) {
        // Without backing off; the back-off starts again from `first` once the daemon is there.
        retryDelay_ = 0;
        retryTimer_.schedule(absentRetrySecs, [this] { retryTick(); }, platform::RunLoopMode::Common, 0, 0,
                             &platform::RunLoop::main());
        return;
    }
    retryDelay_ = retryDelay_ == 0 ? first : std::min(retryDelay_ * 2, maxRetrySecs);
    retryTimer_.schedule(retryDelay_, [this] { retryTick(); }, platform::RunLoopMode::Common, 0, 0,
                         &platform::RunLoop::main());
}

void HelperHold::retryTick() {
    // The timer has fired (or retryNow stopped it): from here it stands only for a retry to come.
    retryTimer_.invalidate();
    send();
    review();
}

void HelperHold::stopRetry() {
    retryTimer_.invalidate();
    retryDelay_ = 0;
}

void HelperHold::setStillDisabled(bool on) {
    if (stillDisabled_ == on) return;
    stillDisabled_ = on;
    if (onChange) onChange();
}
