#include "engine/TovrelHelper.h"

#include "engine/HelperProtocol.h"
#include "engine/SleepDisabledOutput.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/Text.h"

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
constexpr double cacheSeconds = 2.0;

const char* describe(TovrelHelper::UnregisterPreparationError::Kind kind) {
    switch (kind) {
        case TovrelHelper::UnregisterPreparationError::sleepStillDisabled:
            return "Duck could not turn macOS sleep back on. Try again while the Helper is running.";
        case TovrelHelper::UnregisterPreparationError::unableToConfirmSleepRestored:
            break;
    }
    return "Duck could not confirm macOS sleep was restored. Try again while the Helper is running.";
}

double wallNow() { return platform::Clock::current().wallNow(); }

// What shared() answers in place of the one instance while a test's SharedScope lasts.
TovrelHelper* sharedStandIn = nullptr;

}  // namespace

// The connection of a command sent without waiting, until the daemon's answer or the end of the wait.
struct TovrelHelper::PendingAnswer {
    int fd = -1;
    int source = -1;
    platform::Timer bound;

    ~PendingAnswer() {
        if (source >= 0) platform::RunLoop::main().removeDescriptor(source);
        ::close(fd);
    }
};

// The daemon process that answered last, as a pidfd: it turns readable once that process has ended.
struct TovrelHelper::DaemonWatch {
    int pidfd = -1;
    int source = -1;

    ~DaemonWatch() {
        if (source >= 0) platform::RunLoop::main().removeDescriptor(source);
        ::close(pidfd);
    }
};

TovrelHelper::UnregisterPreparationError::UnregisterPreparationError(Kind kind)
    : std::runtime_error(describe(kind)), kind_(kind) {}

TovrelHelper::TovrelHelper(std::string path, std::function<void(double)> pause)
    : socketPath(std::move(path)),
      service(platform::Service<platform::ServiceManager>::get().daemon(plistName)),
      pause_(std::move(pause)) {}

TovrelHelper::~TovrelHelper() = default;

TovrelHelper& TovrelHelper::shared() {
    if (sharedStandIn) return *sharedStandIn;
    static TovrelHelper* instance = new TovrelHelper(HelperProtocol::socketPath, [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    });
    return *instance;
}

std::unique_ptr<TovrelHelper> TovrelHelper::makeForTesting(std::string path, std::function<void(double)> pause) {
    return std::unique_ptr<TovrelHelper>(new TovrelHelper(std::move(path), std::move(pause)));
}

TovrelHelper::SharedScope::SharedScope(TovrelHelper& helper) : previous_(sharedStandIn) { sharedStandIn = &helper; }
TovrelHelper::SharedScope::~SharedScope() { sharedStandIn = previous_; }

TovrelHelper::Status TovrelHelper::status() const { return service->status(); }

bool TovrelHelper::isEnabled() const { return status() == Status::enabled; }

TovrelHelper::Registration TovrelHelper::registerHelper() {
    try {
        service->registerService();
    } catch (const std::exception&) {
        if (status() != Status::requiresApproval) throw;
    }
    return status() == Status::requiresApproval ? Registration::awaitingApproval : Registration::done;
}

void TovrelHelper::unregister() { service->unregisterService(); }

void TovrelHelper::openLoginItemsPane() {
    platform::Service<platform::ServiceManager>::get().openSystemSettingsLoginItems();
}

void TovrelHelper::logFailure(const std::string& what, int error) {
    platform::logLine("[TovrelHelper] " + what + " failed errno=" + std::to_string(error));
}

namespace {

// Waits until `fd` is readable (or hung up) or `deadline` passes. False on the time-out, with errno
// EAGAIN as a read bounded by a receive time-out reports it, or on a failed wait.
bool readableBy(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0) return true;
        if (ready == 0) {
            errno = EAGAIN;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

}  // namespace

TovrelHelper::Sent TovrelHelper::sendCommand(const std::string& command, bool waitForReply) {
    // Non-blocking: a daemon whose queue is full (a local user can fill it with idle connections)
    // refuses the connect at once rather than holding the main thread in it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int error = errno;
        logFailure(command + ": socket()", error);
        return Sent::failed;
    }
    const auto fail = [&](const char* step, Sent outcome = Sent::failed) {
        const int error = errno;  // the number just after the failing call, before close() moves it
        logFailure(command + ": " + step, error);
        ::close(fd);
        return outcome;
    };

    sockaddr_un addr;
    if (!HelperProtocol::fillAddress(addr, socketPath)) {
        errno = ENAMETOOLONG;
        return fail("connect()");
    }
    const socklen_t addrLen = sizeof addr;
    // A local socket connects at once or not at all.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) return fail("connect()");

    // The daemon greets once it has checked this process; only then may the command be written,
    // and it all falls within one bound: a stopped daemon, or one busy with a long queue, is no
    // answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HelperProtocol::receiveTimeoutSeconds);
    char greeting = 0;
    if (!readableBy(fd, deadline)) return fail("recv()", Sent::ungreeted);
    // Cleared first: a daemon that closed without a word makes recv() return 0 and set nothing.
    errno = 0;
    const ssize_t greeted = ::recv(fd, &greeting, 1, 0);
    if (greeted != 1 || greeting != HelperProtocol::greeting) {
        if (greeted == 1) errno = EPROTO;
        return fail("recv()", Sent::ungreeted);
    }

    // One send, so the daemon's single read gets the command whole. MSG_NOSIGNAL: a daemon that hung
    // up must fail this call, not end the application with SIGPIPE.
    const std::string request = command + "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return fail("send()");

    if (!waitForReply) {
        // Handed over; what the daemon did is read from the system once it has answered.
        awaitAnswer(fd);
        return Sent::ok;
    }

    // The daemon's work on the command falls within the same bound.
    if (!readableBy(fd, deadline)) return fail("recv()");
    char buffer[HelperProtocol::replyReadBytes];
    errno = 0;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return fail("recv()");
    const bool ok =
        HelperProtocol::trimmedText(std::string_view(buffer, static_cast<size_t>(n))) == HelperProtocol::replyWord;
    if (ok) watchDaemon(fd);
    ::close(fd);
    return ok ? Sent::ok : Sent::failed;
}

TovrelHelper::Sent TovrelHelper::deliver(const std::string& command, bool waitForReply) {
    // Nothing goes out, and nothing is noted, while the registration is not enabled.
    if (!isEnabled()) return Sent::failed;
    // Only the newest command counts: an older one's answer, still to come, must not stand for it.
    pendingAnswer_.reset();
    const Sent sent = sendCommand(command, waitForReply);
    lastCommand_.command = command;
    lastCommand_.delivery = sent != Sent::ok ? Delivery::unanswered
                            : awaitingAnswer() ? Delivery::pending
                                               : Delivery::answered;
    return sent;
}

void TovrelHelper::awaitAnswer(int fd) {
    auto pending = std::make_unique<PendingAnswer>();
    pending->fd = fd;
    try {
        // Readable when the answer is there and when the daemon closed the connection without one.
        pending->source = platform::RunLoop::main().addDescriptor(fd, platform::RunLoopMode::Common,
                                                                  [this] { answerCame(false); });
    } catch (const std::system_error&) {
        // Nothing to watch it with: handed over, as a command that is not waited for is.
        return;
    }
    // A daemon that never answers ends the wait as a waiting command's time-out does.
    pending->bound.schedule(HelperProtocol::receiveTimeoutSeconds, [this] { answerCame(true); },
                            platform::RunLoopMode::Common, 0, 0, &platform::RunLoop::main());
    pendingAnswer_ = std::move(pending);
}

bool TovrelHelper::awaitingAnswer() const {
    // A run loop that went away (tests make one after another) took the watch with it: its bound
    // is no longer scheduled, and nothing is awaited any more.
    return pendingAnswer_ && pendingAnswer_->bound.isValid();
}

void TovrelHelper::answerCame(bool timedOut) {
    TOVREL_ASSERT_MAIN_THREAD();  // the cache is the main thread's alone
    bool ok = false;
    ssize_t n = -1;
    int error = EAGAIN;  // the bound passed, as a read bounded by a receive time-out reports it
    if (!timedOut) {
        char buffer[HelperProtocol::replyReadBytes];
        errno = 0;  // a close without an answer sets none
        n = ::recv(pendingAnswer_->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        error = errno;
        ok = n > 0 && HelperProtocol::trimmedText(std::string_view(buffer, static_cast<size_t>(n))) ==
                          HelperProtocol::replyWord;
        if (ok) watchDaemon(pendingAnswer_->fd);
    }
    // Other text than "ok" is an answer that says no, as for a waiting command: no line.
    if (n <= 0) logFailure(lastCommand_.command + ": recv()", error);
    // Called from the watch's own source or timer: both copy their handler before calling it.
    pendingAnswer_.reset();
    lastCommand_.delivery = ok ? Delivery::answered : Delivery::unanswered;
    sleepDisabledCache.reset();
    if (onAnswer) onAnswer();
}

void TovrelHelper::watchDaemon(int fd) {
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
    daemonWatch_ = std::move(watch);
}

void TovrelHelper::daemonEnded() {
    TOVREL_ASSERT_MAIN_THREAD();
    daemonWatch_.reset();
    if (onDaemonEnded) onDaemonEnded();
}

bool TovrelHelper::sendWithRetry(const std::string& command, bool waitForReply) {
    const Sent first = deliver(command, waitForReply);
    if (first == Sent::ok) return true;
    // Not registered: the send failed without trying, and there is nothing to revive.
    if (!isEnabled()) return false;
    // A daemon that took the connection but did not greet it, in time or at all, is there: stopped,
    // behind a long queue, or refusing this process. Registering again helps none of these, and a
    // second wait would hold the main thread twice as long, so a command that was not to be waited
    // for is left to the next one (the watchdog's), as one the daemon never answered always was.
    if (first == Sent::ungreeted && !waitForReply) return false;
    // Registering again is all the client can do for a daemon that does not answer; launchd itself
    // restarts a daemon that died (its property list says KeepAlive), which the pause gives time.
    try {
        service->registerService();
    } catch (const std::exception&) {
        // The second send below tells whether it helped; the error itself is nobody's to show.
    }
    pause_(retryPauseSeconds);
    return deliver(command, waitForReply) == Sent::ok;
}

void TovrelHelper::enable() {
    TOVREL_ASSERT_MAIN_THREAD();  // the cache is the main thread's alone
    if (sendWithRetry(std::string(HelperProtocol::enableCommand), false)) sleepDisabledCache.reset();
}

void TovrelHelper::disable() {
    TOVREL_ASSERT_MAIN_THREAD();  // the cache is the main thread's alone
    if (deliver(std::string(HelperProtocol::disableCommand), false) == Sent::ok) sleepDisabledCache.reset();
}

bool TovrelHelper::disableAwaitingReply() {
    TOVREL_ASSERT_MAIN_THREAD();  // the cache is the main thread's alone
    // "ok" says only that the command was read, so the cache is dropped as for disable(), not set.
    if (deliver(std::string(HelperProtocol::disableCommand), true) != Sent::ok) return false;
    sleepDisabledCache.reset();
    return true;
}

bool TovrelHelper::disableAndWait() {
    TOVREL_ASSERT_MAIN_THREAD();  // the cache is the main thread's alone
    if (!sendWithRetry(std::string(HelperProtocol::disableCommand), true)) return false;
    sleepDisabledCache = SleepDisabledReading{wallNow(), false};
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
    TOVREL_ASSERT_MAIN_THREAD();  // the cache is the main thread's alone
    if (!forceRefresh && sleepDisabledCache) {
        // A negative age means the wall clock stepped back since the reading: its age is unknown,
        // so it is stale rather than fresh for as long as the step lasted.
        const double age = wallNow() - sleepDisabledCache->checkedAt;
        if (age >= 0 && age < cacheSeconds) return sleepDisabledCache->value;
    }
    auto value = readSleepDisabledLiveState();
    // The date is taken after the reading, so a slow ioreg does not shorten the cache's life.
    sleepDisabledCache = SleepDisabledReading{wallNow(), value};
    return value;
}

std::optional<bool> TovrelHelper::readSleepDisabledLiveState() {
    const auto result = platform::runToCompletion(
        {.path = "/usr/sbin/ioreg", .args = {"-r", "-k", "SleepDisabled"}, .out = platform::Output::Pipe,
         .err = platform::Output::Null});
    if (!result.started || result.status != 0) return std::nullopt;
    if (!platform::Text::isValidUtf8(result.out)) return std::nullopt;
    return SleepDisabledOutput::parse(result.out);
}
