#pragma once
// The application's one client of the root helper daemon (TovrelHelper::shared()).
//
// It registers and unregisters the daemon with the service manager, reports the registration status
// (read anew at every call), sends the daemon "enable" (system sleep off) and "disable" (back on)
// over its socket, one connection per command and only while the registration is enabled, makes
// sure sleep is back on before the daemon is removed, and reads whether system sleep is really off
// right now from the I/O registry ("SleepDisabled"), cached for 2 seconds of wall-clock time.
//
// Every command is written only after the daemon's greeting, and no call waits without bound: the
// connect never blocks (a daemon whose queue is full refuses it at once), and the greeting, and a
// waiting command's answer, must come within the receive time-out (5 s) of the connect. A daemon that
// does not greet (stopped, behind a long queue, refusing this process) is no answer: a command not
// waited for is then not retried, as the next one (the watchdog's re-arm) would follow anyway.
//
// A command sent without waiting ("enable", "disable") keeps its connection until the daemon has
// answered it, or closed it, or the receive time-out has passed, watched on the main run loop: the
// daemon answers once it has carried the command out, so until then the flag read from the system
// may still be the one from before it (awaitingAnswer()). The end of that wait drops the cached
// reading and tells onAnswer; lastCommand() then says whether the daemon answered. A command sent
// later, or one that waits for its own answer, ends that watch without telling: only the newest
// command counts.
//
// The daemon keeps what it holds for this process in its own memory, so a daemon that ends takes
// the hold with it, and the one launchd starts next begins with sleep on. The client watches the
// daemon that answered its last command and tells onDaemonEnded when that process has ended.
//
// Threads: main thread only; every call blocks it while it works (an `ioreg` child run to its end;
// a waiting command up to 5 s, twice with its retry; each retry pauses 0.3 s).
//
// Failure: socket failures write one line each to standard error
// ("[TovrelHelper] enable: connect() failed errno=2"; a greeting that does not come reads as
// "recv()") and make the command count as not sent; `registerHelper` answers a registration that
// awaits the user's approval as such, and it and `unregister` throw the service manager's
// platform::ServiceError unchanged for anything else (what() is the text for the user); `prepareForUnregister` throws UnregisterPreparationError; the
// live-state reading never fails loudly: anything unreadable is an inconclusive reading (nullopt).

#include "platform/ServiceManager.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class TovrelHelper final {
public:
    // Thrown by prepareForUnregister(); what() is the description the user sees.
    class UnregisterPreparationError : public std::runtime_error {
    public:
        enum Kind { sleepStillDisabled, unableToConfirmSleepRestored };
        explicit UnregisterPreparationError(Kind kind);
        Kind kind() const { return kind_; }
        std::string errorDescription() const { return what(); }
        bool operator==(const UnregisterPreparationError& other) const { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    using Status = platform::AppService::Status;

    // The one instance, made on first use (doing nothing yet) and never released. The service
    // manager must be installed (platform::Service<platform::ServiceManager>) before the first use.
    static TovrelHelper& shared();

    Status status() const;
    bool isEnabled() const;  // status() is enabled; no command goes out otherwise

    enum class Registration {
        done,
        // Registered, but the user has yet to allow it in Login Items (openLoginItemsPane). The
        // service manager reports the first such registration as refused ("Operation not
        // permitted"); it stands all the same, and is the way on to approval, not a failure.
        awaitingApproval,
    };
    // Registers the daemon. Throws the service manager's error for anything but a registration that
    // awaits approval. Named so because `register` is a reserved word here.
    Registration registerHelper();
    // Unregisters the daemon, waiting for the service manager. Run prepareForUnregister() first.
    void unregister();
    void openLoginItemsPane();

    // System sleep off; on a failed send while registered, registers again, pauses 0.3 s and
    // sends once more.
    void enable();
    // System sleep back on; one send, no retry.
    void disable();
    // System sleep back on, for the stack's shutdown (at launch and on the quit path): one send, then
    // it waits for the daemon's "ok", bounded by the receive time-out (5 s), without a retry. The
    // daemon judges a peer by its running process, so a command from a process that has already
    // exited is dropped; waiting keeps the process there until the daemon has acted. True on "ok".
    bool disableAwaitingReply();
    // "disable", waiting for the daemon's "ok" (with one retry as for enable); true on "ok".
    bool disableAndWait();
    // Returns when system sleep is on or has just been switched back on; throws when that cannot
    // be confirmed.
    void prepareForUnregister();
    // True when system sleep is switched off right now, false when on, nullopt when unknown.
    std::optional<bool> sleepDisabledLiveState(bool forceRefresh = false);
    // An "enable" or "disable" went out without waiting and the daemon has not answered it yet.
    bool awaitingAnswer() const;
    // Called on the main thread once the daemon has answered such a command (or the wait for its
    // answer is over), with the cached reading dropped.
    std::function<void()> onAnswer;

    // What became of the last command tried while the registration was enabled.
    enum class Delivery {
        none,        // none tried yet
        pending,     // handed over without waiting; its answer has not come yet
        answered,    // the daemon answered "ok": it has carried the command out
        unanswered,  // no connection, no greeting, or no "ok" within the receive time-out
    };
    struct LastCommand {
        std::string command;
        Delivery delivery = Delivery::none;
    };
    const LastCommand& lastCommand() const { return lastCommand_; }
    // Called on the main thread when the daemon process that answered the last answered command
    // has ended.
    std::function<void()> onDaemonEnded;

    // Tests: an instance of its own on `socketPath`, pausing through `pause` (seconds) instead of
    // sleeping the thread.
    static std::unique_ptr<TovrelHelper> makeForTesting(std::string socketPath,
                                                        std::function<void(double seconds)> pause);
    // Tests: shared() answers `helper` (one from makeForTesting) while the scope lasts, so that the
    // code that uses the one instance talks to a socket of the test's own.
    class SharedScope {
    public:
        explicit SharedScope(TovrelHelper& helper);
        ~SharedScope();
        SharedScope(const SharedScope&) = delete;
        SharedScope& operator=(const SharedScope&) = delete;

    private:
        TovrelHelper* previous_;
    };

    ~TovrelHelper();
    TovrelHelper(const TovrelHelper&) = delete;
    TovrelHelper& operator=(const TovrelHelper&) = delete;

private:
    struct SleepDisabledReading {
        double checkedAt;           // wall-clock seconds
        std::optional<bool> value;  // absent: the reading was inconclusive
    };

    TovrelHelper(std::string socketPath, std::function<void(double)> pause);

    struct PendingAnswer;
    struct DaemonWatch;

    enum class Sent {
        ok,         // handed over (not waiting) or answered "ok" (waiting)
        failed,     // anything else, except:
        ungreeted,  // connected, but the daemon did not greet in time, or closed instead
    };
    // One connection for `command`; the registration must be enabled (deliver checks it).
    Sent sendCommand(const std::string& command, bool waitForReply = false);
    // sendCommand while the registration is enabled, noting in lastCommand() what became of it.
    Sent deliver(const std::string& command, bool waitForReply);
    // Watches the connection `fd` of a command sent without waiting until its answer comes.
    void awaitAnswer(int fd);
    // The end of that wait: the connection readable (`timedOut` false) or the bound passed.
    void answerCame(bool timedOut);
    // Watches the daemon at the other end of `fd`, which has just answered.
    void watchDaemon(int fd);
    void daemonEnded();
    void logFailure(const std::string& what, int error);
    // One send and, if it failed while registered, re-registration, the pause and one more send.
    bool sendWithRetry(const std::string& command, bool waitForReply);
    std::optional<bool> readSleepDisabledLiveState();

    const std::string socketPath;
    const std::unique_ptr<platform::AppService> service;
    std::optional<SleepDisabledReading> sleepDisabledCache;
    const std::function<void(double)> pause_;
    std::unique_ptr<PendingAnswer> pendingAnswer_;
    std::unique_ptr<DaemonWatch> daemonWatch_;
    LastCommand lastCommand_;
};

// The error is a plain value of a few cases: equal kinds hash alike, so it can key a set or a map.
template <>
struct std::hash<TovrelHelper::UnregisterPreparationError> {
    std::size_t operator()(const TovrelHelper::UnregisterPreparationError& error) const noexcept {
        return std::hash<int>()(error.kind());
    }
};
