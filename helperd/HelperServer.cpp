#include "helperd/HelperServer.h"

#include "engine/HelperProtocol.h"
#include "helperd/PeerProcess.h"
#include "helperd/SleepHolds.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers do not name it yet
#endif

namespace helperd {
namespace {

// Closes a descriptor on every path out of a scope, unless it was handed on.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int handed = fd;
        fd = -1;
        return handed;
    }
};

std::vector<std::string> arguments(const char* const (&args)[3]) { return {args[0], args[1], args[2]}; }

// One line on standard error, in one write.
void logLine(const std::string& text) {
    const std::string line = "[app.gettovrel.helper] " + text + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// The pause after a wait or an accept that failed in a way that would fail again at once, with one
// line for the first of a run of them: a daemon without descriptors must neither spin nor fill a log.
class BackOff {
public:
    explicit BackOff(const Pause& pause) : pause_(pause) {}
    void after(const char* call, int error) {
        if (!logged_)
            logLine(std::string(call) + " failed errno=" + std::to_string(error) + ": trying again every " +
                    std::to_string(static_cast<int>(backOffSeconds * 1000)) + " ms");
        logged_ = true;
        pause_(backOffSeconds);
    }
    void served() { logged_ = false; }

private:
    const Pause& pause_;
    bool logged_ = false;
};

// Whether the request in `msg` was written by the process that connected: the sender's process id,
// as the kernel stamped it (SO_PASSCRED), is the connecting one, and for a peer other than root, the
// connecting process still runs, so that the id cannot be another's that was given it since.
bool writtenByPeer(msghdr& msg, const Peer& peer) {
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len != CMSG_LEN(sizeof(ucred)))
            continue;
        ucred sender;
        std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
        if (sender.pid != peer.pid) return false;
        return peer.uid == 0 || ::syscall(SYS_pidfd_send_signal, peer.pidfd, 0, nullptr, 0) == 0;
    }
    return false;
}

void handleClient(int fd, const timespec& acceptedAt, const PeerVerifier& peerAllowed, const CommandRunner& runPmset,
                  SleepHolds& holds) {
    Descriptor connection{fd};

    // Bound the one read before anything else, so a peer that connects and stays silent holds the
    // single serving thread for at most this long after its greeting.
    timeval bound{HelperProtocol::requestTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

    // Peer credentials as of connect, and the peer process as a pidfd so that the identity check
    // cannot be fooled by a process id that was reused after the peer exited. Only a kernel that does
    // not know the option gets one opened from the pid (kept only for a process that started before
    // this connection was accepted); any other failure, a peer already reaped above all, refuses:
    // its pid may name another process by now.
    Peer peer;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    len = sizeof peer.pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &peer.pidfd, &len) != 0) {
        if (errno != ENOPROTOOPT) return;
        peer.pidfd = openPeerPidfd(peer.pid, acceptedAt);
    }
    // Close-on-exec, so the sleep tool never inherits it, whether it is closed here or held.
    Descriptor peerProcess{peer.pidfd};
    if (peer.pidfd >= 0) ::fcntl(peer.pidfd, F_SETFD, FD_CLOEXEC);

    // Identity: a refused peer is closed at once, nothing read, nothing written.
    if (!peerAllowed(peer)) return;

    // Bytes already there were written before the peer was looked at, by whatever it ran then.
    char first;
    if (::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;

    // From here on every byte comes stamped with its writer; then the client may write.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return;
    if (::send(fd, &HelperProtocol::greeting, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return;

    // One read; the command must arrive whole in it, as the client writes it with one send.
    char buffer[HelperProtocol::requestBufferSize] = {};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{buffer, HelperProtocol::requestReadBytes};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A read interrupted by a stop and continue (kill -STOP, a frozen session) is tried again: the
    // request may be there by now, and the peer is not silent for having waited on a stopped daemon.
    ssize_t n;
    do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || !writtenByPeer(msg, peer)) return;
    const std::string command = HelperProtocol::trimmedText(std::string_view(buffer, static_cast<size_t>(n)));

    // Carried out to completion before the reply; any other text does nothing. An application peer
    // (one that is not root, passed only by its code identity) holds sleep off from its "enable" on.
    const bool byRoot = peer.uid == 0;
    if (command == HelperProtocol::enableCommand) {
        runPmset(arguments(HelperProtocol::sleepOffArguments));
        if (byRoot) holds.holdRoot();
        else if (peer.pidfd >= 0) holds.holdApplication(peer.pid, peerProcess.release());
    } else if (command == HelperProtocol::disableCommand) {
        if (byRoot) holds.releaseAll();
        else holds.releaseApplication(peer.pid);
        if (!holds.any()) runPmset(arguments(HelperProtocol::sleepOnArguments));
    }

    // The reply only says the request was read and handled. A peer that already hung up makes the
    // send fail quietly (no SIGPIPE), which changes nothing.
    ::send(fd, HelperProtocol::reply.data(), HelperProtocol::reply.size(), MSG_NOSIGNAL);
}

// The applications among `holds` that ended (their pidfds readable in `waits`, after the listening
// socket) lose their holds; when the last hold goes so, sleep goes back on.
void releaseEnded(const std::vector<pollfd>& waits, SleepHolds& holds, const CommandRunner& runPmset) {
    std::vector<pid_t> ended;
    for (size_t i = 1; i < waits.size(); ++i)
        if (waits[i].revents != 0) ended.push_back(holds.applications()[i - 1].pid);
    for (const pid_t pid : ended) {
        holds.releaseApplication(pid);
        if (holds.any()) continue;
        // Ended (or crashed) with sleep off and nobody left to switch it back on.
        runPmset(arguments(HelperProtocol::sleepOnArguments));
        logLine("the application (pid " + std::to_string(pid) +
                ") ended while it held system sleep off: switched it back on");
    }
}

}  // namespace

void sleepFor(double seconds) {
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int serve(const std::string& path, const PeerVerifier& peerAllowed, const CommandRunner& runPmset,
          const Pause& pause) {
    // Answering a client that has gone must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // Sleep goes back on at every start, before anyone can be served: an application that still
    // wants it off sends "enable" again.
    runPmset(arguments(HelperProtocol::sleepOnArguments));

    ::unlink(path.c_str());  // a socket file left by an earlier run; missing is fine
    // Non-blocking, so an accept after the wait never blocks on a connection that went meanwhile;
    // close-on-exec so that the sleep tool inherits neither socket.
    const int serverFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (serverFd < 0) return 1;
    sockaddr_un addr;
    if (!HelperProtocol::fillAddress(addr, path)) {
        ::close(serverFd);
        return 1;
    }
    const socklen_t addrLen = sizeof addr;
    const int bindResult = ::bind(serverFd, reinterpret_cast<const sockaddr*>(&addr), addrLen);
    if (bindResult != 0) {
        ::close(serverFd);
        return 1;
    }
    // Every account must be able to connect: the application runs as whoever is logged in.
    ::chmod(path.c_str(), 0777);
    ::listen(serverFd, HelperProtocol::listenBacklog);

    SleepHolds holds;
    BackOff backOff(pause);
    std::vector<pollfd> waits;
    for (;;) {
        // One wait for the next connection and for every application that holds sleep off to end.
        waits.assign(1, pollfd{serverFd, POLLIN, 0});
        for (const auto& held : holds.applications()) waits.push_back({held.pidfd, POLLIN, 0});
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno != EINTR) backOff.after("poll()", errno);
            continue;
        }
        releaseEnded(waits, holds, runPmset);
        if ((waits[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(serverFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors: the connection stays queued, and the wait would report it at once.
            if (errno == EMFILE || errno == ENFILE) backOff.after("accept4()", errno);
            continue;
        }
        backOff.served();
        const timespec acceptedAt = acceptTime();
        handleClient(client, acceptedAt, peerAllowed, runPmset, holds);
    }
}

}  // namespace helperd
