#pragma once
// The application's one client of the root helper daemon (TovrelHelper::shared()).
//
// It registers and unregisters the daemon with the service manager, reports the registration status
// (read anew at every call), sends the daemon "enable" (system sleep off) and "disable" (back on)
// over its socket, one connection per command and only while the registration is enabled, makes
// sure sleep is back on before the daemon is removed, and answers whether system sleep is really off
// right now (the flag's own owner, engine/SleepDisabledFlag.h, keeps the reading).
//
// Every command is written only after the daemon's greeting, and each is followed on the main run
// loop from its non-blocking connect to the daemon's answer under one bound (the receive time-out,
// 5 s): while the daemon's queue has no room the connect is tried again every few milliseconds, and
// the greeting and the answer arrive as run-loop sources, so nothing here waits on the daemon except
// the two calls that say they block (disableAwaitingReply, disableAndWait). A daemon that does not
// greet (stopped, refusing this process) or has no room within the bound is no answer: a command
// not waited for is then not retried, as the next one (the hold's retry) would follow anyway. Its
// connection is still followed after the bound, until a newer command starts: a stopped daemon that
// goes on, or a slow one, greets or answers late, and that late "ok" counts as the answer.
//
// The daemon answers once it has carried a command out, so until then the flag read from the
// system may still be the one from before it (awaitingAnswer()). The end of a command not waited
// for drops the cached reading and tells onAnswer; lastCommand() then says whether the daemon
// answered, and answering() what the daemon has made of this process's commands since the
// registration was last seen enabled. A command started later, or one that waits for its own
// answer, ends the one in flight without telling: only the newest command counts.
//
// The daemon keeps what it holds for this process in its own memory, so a daemon that ends takes
// the hold with it, and the one launchd starts next begins with sleep on. The client watches the
// daemon that answered its last command and tells onDaemonEnded when that process has ended.
//
// Threads: main thread only. enable() and disable() return at once; the `ioreg` child of a live
// reading is run to its end; disableAwaitingReply() blocks up to 5 s, disableAndWait() twice that
// with its retry and its 0.3 s pause.
//
// Failure: socket failures write one line each to standard error
// ("[TovrelHelper] enable: connect() failed errno=2"; a greeting that does not come reads as
// "recv()", a queue without room for the whole bound as "connect()" with EAGAIN) and make the
// command count as unanswered; `registerHelper` answers a registration that awaits the user's
// approval as such, and it and `unregister` throw the service manager's platform::ServiceError
// unchanged for anything else (what() is the text for the user); `prepareForUnregister` throws
// UnregisterPreparationError; the live-state reading never fails loudly: anything unreadable is an
// inconclusive reading (nullopt).

#include "engine/SleepDisabledFlag.h"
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

    // Read anew at every call; changes nothing.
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
    // Unregisters the daemon, waiting for the service manager (answering() is unknown from here).
    // Run prepareForUnregister() first.
    void unregister();
    void openLoginItemsPane();

    // System sleep off. Returns at once; the command is followed on the run loop. When its socket,
    // connect (other than for want of room) or send fails while registered, it registers again and
    // tries once more 0.3 s later.
    void enable();
    // System sleep back on; returns at once, one attempt, no retry.
    void disable();
    // System sleep back on, for the quit path: one attempt, and the calling thread waits for the
    // daemon's "ok" within the receive time-out (5 s), without a retry. The daemon judges a peer by
    // its running process, so a command from a process that has already exited is dropped; waiting
    // keeps the process there until the daemon has acted. True on "ok".
    bool disableAwaitingReply();
    // "disable", waiting for the daemon's "ok" (with one retry as for enable); true on "ok".
    bool disableAndWait();
    // Returns when system sleep is on or has just been switched back on; throws when that cannot
    // be confirmed.
    void prepareForUnregister();
    // True when system sleep is switched off right now, false when on, nullopt when unknown.
    std::optional<bool> sleepDisabledLiveState(bool forceRefresh = false);
    // An "enable" or "disable" started by enable() or disable() has not ended yet.
    bool awaitingAnswer() const;
    // Called on the main thread once such a command has ended, answered or not (lastCommand()); the
    // cached reading is dropped first when the command was written.
    std::function<void()> onAnswer;

    // What became of the last command tried while the registration was enabled.
    enum class Delivery {
        none,        // none tried yet
        pending,     // started; it has not ended yet
        answered,    // the daemon answered "ok": it has carried the command out
        unanswered,  // no connection, no greeting, or no "ok" within the receive time-out
    };
    struct LastCommand {
        std::string command;
        Delivery delivery = Delivery::none;
    };
    const LastCommand& lastCommand() const { return lastCommand_; }

    // What the last command that ended (waited for or not) showed of the daemon: unknown while the
    // registration is not enabled (read at the call), since it was registered anew, and once the
    // daemon that answered last has ended. Only `answered` means the Helper works for this process;
    // a command in flight changes nothing until it ends, and a late answer counts when it comes.
    enum class Answering {
        unknown,   // no command has ended since
        answered,  // the daemon answered "ok"
        refused,   // it closed the connection without its greeting, greeted otherwise, or answered
                   // other than "ok": it refuses this process
        absent,    // nothing listens on the socket (no file there, or nobody behind it)
        silent,    // no greeting or answer within the bound, no room in its queue, or a connection
                   // reset or closed after the greeting (a daemon that ended mid-command)
    };
    Answering answering() const;
    // Called on the main thread when the daemon process that answered the last answered command
    // has ended.
    std::function<void()> onDaemonEnded;

    // Tests: an instance of its own on `socketPath`; the blocking calls pause through `pause`
    // (seconds) instead of sleeping the thread.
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
    TovrelHelper(std::function<std::string()> socketPath, std::function<void(double)> pause);

    // The exchanges with the daemon and the watch of the one that answered (TovrelHelper.cpp).
    struct Link;

    // Where the socket lies on this machine, asked at every connect: the one instance's is the Mac's
    // socket on the system volume of the simulated Mac it runs on now.
    const std::function<std::string()> socketPath;
    const std::unique_ptr<platform::AppService> service;
    SleepDisabledFlag sleepFlag_;
    const std::function<void(double)> pause_;
    LastCommand lastCommand_;
    Answering answering_ = Answering::unknown;
    // Last: it goes first, with the run-loop sources and timers of a command in flight.
    std::unique_ptr<Link> link_;
};

// The error is a plain value of a few cases: equal kinds hash alike, so it can key a set or a map.
template <>
struct std::hash<TovrelHelper::UnregisterPreparationError> {
    std::size_t operator()(const TovrelHelper::UnregisterPreparationError& error) const noexcept {
        return std::hash<int>()(error.kind());
    }
};
