#pragma once
// HelperHold: what the application wants of the helper daemon's hold on system sleep (held while
// the Mac is kept awake, released after), followed until it has taken. Its owner says what it wants
// and shows what it reports; the retry state is all here.
//
//  - hold(): the sleep stack has just started "enable". A command the daemon did not take (no
//    connection, no greeting, no answer) is sent again within seconds, backing off from
//    firstRetrySecs to maxRetrySecs, until the daemon answers; a daemon that ended takes this
//    process's hold with it, so its end re-arms afterEndSecs later.
//  - rearm(): the watchdog found sleep back on while held: "enable" again now, followed the same way.
//  - release(): the stack has just started "disable" (or sent nothing, without a registration).
//    Once it has ended, the system's flag decides: off ends the release; on raises stillDisabled()
//    and "disable" goes out again with the same back-off (the flag alone is read again while the
//    registration is not enabled) until the flag reads off. The watch never ends while the flag
//    reads on.
//  - check(): while released, reads the flag and, when it reads on, starts the watch above: sleep
//    can stay disabled with nothing of this process asking for it (a daemon that ended with its
//    hold while its approval was withdrawn).
//  - confirm(): the registration is enabled but its daemon has answered nothing of this process
//    since (approved elsewhere, or a daemon started anew): the command the wanted state calls for
//    goes out now, unless one is in flight or a retry is due, so that what the windows say of the
//    Helper rests on an answer. A daemon last found absent, silent or refusing is asked again too,
//    at most once in reaskSecs: a release that has taken sends nothing more by itself, so without
//    this a window would go on saying the Helper is not running after its daemon came up. Those
//    who show the Helper call it when they show it and while they stay open.
//  - retryNow(): a retry that is due, or the watch of a warning, tried at once.
//  - askNow(): the user's "Try Again": the command the wanted state calls for goes out now, whatever
//    was last heard and however soon after the last ask.
//  While the daemon is absent (nothing listens on its socket), a hold's retries, and confirm()'s
//  asks, come every absentRetrySecs instead, without backing off: launchd starts the next daemon
//  within about a second, and a connect to nothing costs next to nothing, so the new daemon is seen
//  as soon as it listens.
//  - stop(): nothing more goes out (the quit: the daemon's watch of this process ends its hold).
//
// The helper client's onAnswer and onDaemonEnded must reach commandEnded() and daemonEnded().
// onChange is called when stillDisabled() changes. Threads: main thread only; the timer is on the
// main run loop in the common modes. Nothing here blocks but the flag's reading (an `ioreg` run).

#include "platform/RunLoop.h"

#include <functional>
#include <optional>

class HelperHold final {
public:
    enum class Wanted { nothing, held, released };

    static constexpr double afterEndSecs = 1.0;
    static constexpr double firstRetrySecs = 2.0;
    static constexpr double maxRetrySecs = 4.0;
    static constexpr double reaskSecs = 2.0;
    static constexpr double absentRetrySecs = 0.25;

    HelperHold() = default;
    HelperHold(const HelperHold&) = delete;
    HelperHold& operator=(const HelperHold&) = delete;

    void hold();
    void rearm();
    void release();
    void check();
    void confirm();
    void retryNow();
    void askNow();
    void stop();

    void commandEnded();
    void daemonEnded();

    Wanted wanted() const { return wanted_; }
    // A retry is scheduled: the last command the wanted state calls for did not take.
    bool retrying() const { return retryTimer_.isValid(); }
    // Released, and the system's flag read on after the last attempt: sleep is still disabled.
    bool stillDisabled() const { return stillDisabled_; }
    std::function<void()> onChange;

private:
    // After each command's end, and each retry: what the wanted state still needs.
    void review();
    // The release, once its command has ended (`answered` by the daemon or not): the flag, read
    // afresh, decides.
    void settleRelease(bool answered);
    // Backs off from `first`; while the daemon is absent, every absentRetrySecs instead.
    void scheduleRetry(double first);
    // Sends the command the wanted state calls for (nothing while nothing is wanted).
    void send();
    void retryTick();
    void stopRetry();
    void setStillDisabled(bool on);

    Wanted wanted_ = Wanted::nothing;
    platform::Timer retryTimer_;
    double retryDelay_ = 0;
    // When confirm() last sent a command (monotonic seconds).
    std::optional<double> reaskedAt_;
    bool stillDisabled_ = false;
};
