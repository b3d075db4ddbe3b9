#include "engine/TovrelHelper.h"

#include "engine/HelperProtocol.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/SystemVolume.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers do not name it yet
#endif

namespace {

constexpr const char* plistName = "app.gettovrel.helper.plist";
constexpr double retryPauseSeconds = 0.3;
// How soon a connect that found the daemon's queue full tries again. The queue drains as fast as the
// daemon accepts, so room comes and goes within milliseconds while someone floods it.
constexpr double connectRetrySeconds = 0.005;
constexpr int connectRetryMilliseconds = 5;

const char* describe(TovrelHelper::UnregisterPreparationError::Kind kind) {
    switch (kind) {
        case TovrelHelper::UnregisterPreparationError::sleepStillDisabled:
            return "Duck could not turn macOS sleep back on. Try again while the Helper is running.";
        case TovrelHelper::UnregisterPreparationError::unableToConfirmSleepRestored:
            break;
    }
    return "Duck could not confirm macOS sleep was restored. Try again while the Helper is running.";
}

// What shared() answers in place of the one instance while a test's SharedScope lasts.
TovrelHelper* sharedStandIn = nullptr;

}  // namespace

// The exchanges with the daemon: each command on its connection, from the connect to the daemon's
// answer, followed on the run loop (or, for the calls that say they block, on the calling thread),
// and the watch of the daemon that answered.
struct TovrelHelper::Link {
    // One command on its connection, from the connect to the daemon's answer.
    struct Exchange {
        enum class Stage { connecting, greeting, answer };

        std::string command;
        bool mayRevive = false;  // a failure that re-registering may mend starts one more attempt
        bool revivable = false;  // the last failure was one of those (socket, connect, send)
        bool ok = false;         // the answer was "ok"
        // Past its bound and counted unanswered, it is still followed: the daemon's late greeting
        // or answer tells what became of the command after all, until a newer command starts.
        bool late = false;
        bool timedOut = false;
        unsigned serial = 0;  // which command this is, counted from the first
        // What a failure showed of the daemon; a bound that passes leaves it silent.
        Answering failure = Answering::silent;
        int fd = -1;
        Stage stage = Stage::connecting;
        // Followed on the run loop: its readable connection, its bound, its next try for room in the
        // daemon's queue or the end of the retry's pause.
        int source = -1;
        platform::Timer bound;
        platform::Timer wake;

        void closeConnection() {
            if (source >= 0) platform::RunLoop::main().removeDescriptor(source);
            source = -1;
            if (fd >= 0) ::close(fd);
            fd = -1;
            stage = Stage::connecting;
        }
        ~Exchange() { closeConnection(); }
    };

    // The daemon process that answered last, as a pidfd: it turns readable once that process has ended.
    struct DaemonWatch {
        int pidfd = -1;
        int source = -1;

        ~DaemonWatch() {
            if (source >= 0) platform::RunLoop::main().removeDescriptor(source);
            ::close(pidfd);
        }
    };

    // What one step of an exchange came to.
    enum class Progress {
        next,      // on to the next stage now
        wait,      // not yet: no room in the queue, or nothing to read yet
        answered,  // the daemon answered; Exchange::ok says whether with "ok"
        failed,    // the failure line is written
    };

    explicit Link(TovrelHelper& helper) : owner(helper) {}

    // One step of `exchange` at its stage: connect, read the greeting and write the command, or read
    // the answer. Never blocks.
    Progress step(Exchange& exchange);
    // The failure line of an exchange whose bound has passed at its stage.
    void logTimeOut(const Exchange& exchange);
    // Starts `command` on the run loop, ending the one in flight; nothing while not registered.
    void start(const std::string& command, bool mayRevive);
    // Steps the current exchange until it must wait (then arms its source or its next try) or ends.
    void pump();
    void timedOut();
    // The end of the current exchange: noted in lastCommand() and answering(), the cached reading
    // dropped when it was written, onAnswer told; a failure that re-registering may mend starts the
    // one retry instead.
    void finish(bool answeredOk);
    // One exchange run to its end on the calling thread, within the bound; true on "ok".
    bool runBlocking(const std::string& command);
    // Watches the daemon at the other end of `fd`, which has just answered.
    void watchDaemon(int fd);
    void daemonEnded();
    void logFailure(const std::string& what, int error);
    // Registers again, dropping any error: all the client can do for a daemon that does not answer.
    void reRegister();

    TovrelHelper& owner;
    std::unique_ptr<Exchange> exchange;
    std::unique_ptr<DaemonWatch> daemonWatch;
    // Commands started so far, and the absent daemon's failure line last written and by which.
    unsigned serials = 0;
    std::string absentLine;
    unsigned absentSerial = 0;
};
TovrelHelper::UnregisterPreparationError::UnregisterPreparationError(Kind kind)
    : std::runtime_error(describe(kind)), kind_(kind) {}

TovrelHelper::TovrelHelper(std::function<std::string()> path, std::function<void(double)> pause)
    : socketPath(std::move(path)),
      service(platform::Service<platform::ServiceManager>::get().daemon(plistName)),
      pause_(std::move(pause)),
      link_(std::make_unique<Link>(*this)) {}

TovrelHelper::~TovrelHelper() = default;

TovrelHelper& TovrelHelper::shared() {
    if (sharedStandIn) return *sharedStandIn;
    static TovrelHelper* instance = new TovrelHelper(
        [] { return platform::SystemVolume::place(HelperProtocol::socketPath); },
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    return *instance;
}

std::unique_ptr<TovrelHelper> TovrelHelper::makeForTesting(std::string path, std::function<void(double)> pause) {
    return std::unique_ptr<TovrelHelper>(new TovrelHelper([path = std::move(path)] { return path; }, std::move(pause)));
}

TovrelHelper::SharedScope::SharedScope(TovrelHelper& helper) : previous_(sharedStandIn) { sharedStandIn = &helper; }
TovrelHelper::SharedScope::~SharedScope() { sharedStandIn = previous_; }

TovrelHelper::Status TovrelHelper::status() const { return service->status(); }

TovrelHelper::Answering TovrelHelper::answering() const {
    // A registration other than enabled has no daemon: what one answered before is nobody's now.
    return status() == Status::enabled ? answering_ : Answering::unknown;
}

bool TovrelHelper::isEnabled() const { return status() == Status::enabled; }

TovrelHelper::Registration TovrelHelper::registerHelper() {
    try {
        service->registerService();
    } catch (const std::exception&) {
        if (status() != Status::requiresApproval) throw;
    }
    // Registered anew: its daemon has answered nothing of this process yet.
    answering_ = Answering::unknown;
    return status() == Status::requiresApproval ? Registration::awaitingApproval : Registration::done;
}

void TovrelHelper::unregister() {
    service->unregisterService();
    // Its daemon has stopped: what it answered is no longer anybody's.
    answering_ = Answering::unknown;
}

void TovrelHelper::openLoginItemsPane() {
    platform::Service<platform::ServiceManager>::get().openSystemSettingsLoginItems();
}

void TovrelHelper::Link::logFailure(const std::string& what, int error) {
    platform::logLine("[TovrelHelper] " + what + " failed errno=" + std::to_string(error));
}

TovrelHelper::Link::Progress TovrelHelper::Link::step(Exchange& ex) {
    const auto fail = [&](const char* what, Answering shows = Answering::silent) {
        const int error = errno;  // the number just after the failing call
        const std::string line = ex.command + ": " + what + " failed errno=" + std::to_string(error);
        // A daemon that stays away is said once: the asks that look for its return say it no more.
        const bool repeat = shows == Answering::absent && owner.answering_ == Answering::absent &&
                            line == absentLine && ex.serial != absentSerial;
        if (!repeat) logFailure(ex.command + ": " + what, error);
        if (shows == Answering::absent && !repeat) {
            absentLine = line;
            absentSerial = ex.serial;
        }
        ex.failure = shows;
        return Progress::failed;
    };
    // The daemon states a refusal by closing the connection without its greeting. A connection
    // reset while queued (its daemon went) or closed after the greeting (a daemon ended mid-command,
    // or one that gave up on a late request) refuses nothing: it is tried again.
    const auto ended = [&] {
        ex.revivable = true;
        return Answering::silent;
    };
    switch (ex.stage) {
    case Exchange::Stage::connecting: {
        if (ex.fd < 0) ex.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ex.revivable = true;
        if (ex.fd < 0) return fail("socket()");
        sockaddr_un addr;
        if (!HelperProtocol::fillAddress(addr, owner.socketPath())) {
            errno = ENAMETOOLONG;
            return fail("connect()");
        }
        const socklen_t addrLen = sizeof addr;
        if (::connect(ex.fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
            // A full queue refuses a non-blocking connect at once (any local user can fill it); the
            // same socket tries again once the daemon has taken some.
            if (errno == EAGAIN) {
                ex.revivable = false;
                return Progress::wait;
            }
            // No socket file, or nobody behind it: no daemon runs for this Mac.
            return fail("connect()", errno == ENOENT || errno == ECONNREFUSED ? Answering::absent : Answering::silent);
        }
        ex.revivable = false;
        ex.stage = Exchange::Stage::greeting;
        return Progress::next;
    }
    case Exchange::Stage::greeting: {
        // The daemon greets once it has checked this process; only then may the command be written.
        char greeting = 0;
        errno = 0;  // a daemon that closed without a word makes recv() return 0 and set nothing
        const ssize_t n = ::recv(ex.fd, &greeting, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Progress::wait;
        if (n != 1 || greeting != HelperProtocol::greeting) {
            if (n == 1) errno = EPROTO;
            const bool stated = n == 1 || n == 0;
            const int error = errno;
            const Answering shows = stated ? Answering::refused : error == ECONNRESET ? ended() : Answering::silent;
            errno = error;
            return fail("recv()", shows);
        }
        // One send, so the daemon's single read gets the command whole. MSG_NOSIGNAL: a daemon that
        // hung up must fail this call, not end the application with SIGPIPE.
        const std::string request = ex.command + "\n";
        if (::send(ex.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            const int error = errno;
            (void)ended();
            errno = error;
            return fail("send()");
        }
        ex.stage = Exchange::Stage::answer;
        return Progress::next;
    }
    case Exchange::Stage::answer: {
        char buffer[HelperProtocol::replyReadBytes];
        errno = 0;  // a close without an answer sets none
        const ssize_t n = ::recv(ex.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Progress::wait;
        if (n <= 0) {
            const int error = errno;
            const Answering shows = ended();
            errno = error;
            return fail("recv()", shows);
        }
        // Other text than "ok" is an answer that says no: no line.
        ex.ok = HelperProtocol::trimmedText(std::string_view(buffer, static_cast<size_t>(n))) ==
                HelperProtocol::replyWord;
        if (!ex.ok) ex.failure = Answering::refused;
        if (ex.ok) watchDaemon(ex.fd);
        return Progress::answered;
    }
    }
    return Progress::failed;
}

void TovrelHelper::Link::logTimeOut(const Exchange& ex) {
    // As a read bounded by a receive time-out reports it, and a queue without room as its connect does.
    logFailure(ex.command + (ex.stage == Exchange::Stage::connecting ? ": connect()" : ": recv()"), EAGAIN);
}

void TovrelHelper::Link::start(const std::string& command, bool mayRevive) {
    TOVREL_ASSERT_MAIN_THREAD();
    // Nothing goes out, and nothing is noted, while the registration is not enabled.
    if (!owner.isEnabled()) return;
    // Only the newest command counts: an older one's answer, still to come, must not stand for it.
    exchange.reset();
    exchange = std::make_unique<Exchange>();
    exchange->command = command;
    exchange->mayRevive = mayRevive;
    exchange->serial = ++serials;
    owner.lastCommand_ = {command, Delivery::pending};
    exchange->bound.schedule(HelperProtocol::receiveTimeoutSeconds, [this] { timedOut(); },
                              platform::RunLoopMode::Common, 0, 0, &platform::RunLoop::main());
    pump();
}

void TovrelHelper::Link::pump() {
    TOVREL_ASSERT_MAIN_THREAD();
    Exchange& ex = *exchange;
    for (;;) {
        switch (step(ex)) {
        case Progress::next:
            continue;
        case Progress::wait:
            if (ex.stage == Exchange::Stage::connecting) {
                ex.wake.schedule(connectRetrySeconds, [this] { pump(); }, platform::RunLoopMode::Common, 0, 0,
                                 &platform::RunLoop::main());
            } else if (ex.source < 0) {
                try {
                    // Readable with the greeting, with the answer, and when the daemon closed instead.
                    ex.source = platform::RunLoop::main().addDescriptor(ex.fd, platform::RunLoopMode::Common,
                                                                        [this] { pump(); });
                } catch (const std::system_error& e) {
                    logFailure(ex.command + ": recv()", e.code().value());
                    finish(false);
                }
            }
            return;
        case Progress::answered:
            finish(ex.ok);
            return;
        case Progress::failed:
            finish(false);
            return;
        }
    }
}

void TovrelHelper::Link::timedOut() {
    logTimeOut(*exchange);
    // A daemon that is there but did not answer in time: registering again mends nothing.
    exchange->revivable = false;
    exchange->timedOut = true;
    finish(false);
}

void TovrelHelper::Link::finish(bool answeredOk) {
    TOVREL_ASSERT_MAIN_THREAD();  // the cache is the main thread's alone
    Exchange& ex = *exchange;
    if (ex.late) {
        // Its failure was told at its bound: only an answer after all changes what was said.
        const bool answered = ex.stage == Exchange::Stage::answer && (answeredOk || ex.failure == Answering::refused);
        if (!answered) {
            exchange.reset();
            return;
        }
    } else if (!answeredOk && ex.revivable && ex.mayRevive && owner.isEnabled()) {
        // The one retry: launchd restarts a daemon that died (KeepAlive), which the pause gives time.
        ex.mayRevive = false;
        ex.closeConnection();
        reRegister();
        ex.wake.schedule(retryPauseSeconds, [this] { pump(); }, platform::RunLoopMode::Common, 0, 0,
                         &platform::RunLoop::main());
        ex.bound.schedule(retryPauseSeconds + HelperProtocol::receiveTimeoutSeconds, [this] { timedOut(); },
                          platform::RunLoopMode::Common, 0, 0, &platform::RunLoop::main());
        return;
    }
    // Once written, the command may have been carried out: the cached reading may be from before.
    const bool written = ex.stage == Exchange::Stage::answer;
    // Called from the exchange's own source or timers, which copy their handler before calling it.
    const Answering failure = ex.failure;
    if (ex.timedOut && !ex.late && ex.stage != Exchange::Stage::connecting && ex.source >= 0) {
        // A stopped or slow daemon may still greet or answer: its connection stays followed.
        ex.late = true;
        ex.bound.invalidate();
        ex.wake.invalidate();
    } else {
        exchange.reset();
    }
    owner.lastCommand_.delivery = answeredOk ? Delivery::answered : Delivery::unanswered;
    owner.answering_ = answeredOk ? Answering::answered : failure;
    if (written) owner.sleepFlag_.forget();
    if (owner.onAnswer) owner.onAnswer();
}

bool TovrelHelper::Link::runBlocking(const std::string& command) {
    TOVREL_ASSERT_MAIN_THREAD();
    // The one in flight ends untold: this one stands for it.
    exchange.reset();
    owner.lastCommand_ = {command, Delivery::pending};
    Exchange ex;
    ex.command = command;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(HelperProtocol::receiveTimeoutSeconds);
    bool ok = false;
    for (bool ended = false; !ended;) {
        switch (step(ex)) {
        case Progress::next:
            break;
        case Progress::answered:
            ok = ex.ok;
            ended = true;
            break;
        case Progress::failed:
            ended = true;
            break;
        case Progress::wait: {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                logTimeOut(ex);
                ended = true;
                break;
            }
            // An interrupted wait only looks again.
            if (ex.stage == Exchange::Stage::connecting) {
                (void)::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, connectRetryMilliseconds)));
            } else {
                pollfd wait{ex.fd, POLLIN, 0};
                (void)::poll(&wait, 1, static_cast<int>(left));
            }
            break;
        }
        }
    }
    owner.lastCommand_.delivery = ok ? Delivery::answered : Delivery::unanswered;
    owner.answering_ = ok ? Answering::answered : ex.failure;
    return ok;
}

bool TovrelHelper::awaitingAnswer() const {
    // A run loop that went away (tests make one after another) took the command's bound with it:
    // nothing is awaited any more.
    return link_->exchange && link_->exchange->bound.isValid();
}

void TovrelHelper::Link::watchDaemon(int fd) {
    // The pidfd names the very process that listens, whatever reuses its number later; a kernel
    // that cannot hand one over leaves its number, which names it as long as it is alive now.
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
        ucred peer{};
        length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
        pidfd = platform::ProcessInfo::openPidfd(peer.pid);
        if (pidfd < 0) return;
    }
    auto watch = std::make_unique<DaemonWatch>();
    watch->pidfd = pidfd;
    try {
        watch->source = platform::RunLoop::main().addDescriptor(pidfd, platform::RunLoopMode::Common,
                                                                [this] { daemonEnded(); });
    } catch (const std::system_error&) {
        // Unwatched, its end is found by the watchdog's next reading of the system's flag.
        return;
    }
    daemonWatch = std::move(watch);
}

void TovrelHelper::Link::daemonEnded() {
    TOVREL_ASSERT_MAIN_THREAD();
    daemonWatch.reset();
    // The next daemon switches sleep back on as it starts: the flag is read again.
    owner.sleepFlag_.forget();
    // What it answered was its own: the one launchd starts next has answered nothing yet.
    if (owner.answering_ == Answering::answered) owner.answering_ = Answering::unknown;
    if (owner.onDaemonEnded) owner.onDaemonEnded();
}

void TovrelHelper::Link::reRegister() {
    try {
        owner.service->registerService();
    } catch (const std::exception&) {
        // The next attempt tells whether it helped; the error itself is nobody's to show.
    }
}

void TovrelHelper::enable() { link_->start(std::string(HelperProtocol::enableCommand), /*mayRevive=*/true); }

void TovrelHelper::disable() { link_->start(std::string(HelperProtocol::disableCommand), /*mayRevive=*/false); }

bool TovrelHelper::disableAwaitingReply() {
    if (!isEnabled()) return false;
    if (!link_->runBlocking(std::string(HelperProtocol::disableCommand))) return false;
    // "ok" says only that the command was read, so the cache is dropped as at any end, not set.
    sleepFlag_.forget();
    return true;
}

bool TovrelHelper::disableAndWait() {
    if (!isEnabled()) return false;
    bool ok = link_->runBlocking(std::string(HelperProtocol::disableCommand));
    if (!ok && isEnabled()) {
        link_->reRegister();
        pause_(retryPauseSeconds);
        ok = isEnabled() && link_->runBlocking(std::string(HelperProtocol::disableCommand));
    }
    if (!ok) return false;
    sleepFlag_.remember(false);
    return true;
}

void TovrelHelper::prepareForUnregister() {
    using Error = UnregisterPreparationError;
    if (disableAndWait()) {
        // "ok" only says the daemon read the command, not that pmset worked: look at the system.
        if (sleepDisabledLiveState(true) == std::optional<bool>(true)) throw Error(Error::sleepStillDisabled);
        return;
    }
    const auto live = sleepDisabledLiveState(true);
    if (!live) throw Error(Error::unableToConfirmSleepRestored);
    if (*live) throw Error(Error::sleepStillDisabled);
    // Sleep is on even though the daemon did not answer.
}

std::optional<bool> TovrelHelper::sleepDisabledLiveState(bool forceRefresh) {
    return sleepFlag_.liveState(forceRefresh);
}
