#include "helperd/HelperServer.h"

#include "engine/HelperProtocol.h"
#include "helperd/PeerProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The application whose "enable" was carried out last, as a pidfd, from then until a "disable" or
// a later "enable": when it ends first, nothing else would switch sleep back on (its own battery
// guard and watchdog end with it), so the daemon does. A root caller's "enable" holds nobody and
// lasts until a "disable", as a command does that no application process stands behind.
struct Holder {
    int pidfd = -1;
    pid_t pid = -1;

    void replace(int newPidfd, pid_t newPid) {
        release();
        pidfd = newPidfd;
        pid = newPid;
    }
    void release() {
        if (pidfd >= 0) ::close(pidfd);
        pidfd = -1;
        pid = -1;
    }
};

// One line on standard error, in one write; nothing else is ever logged.
void logLine(const std::string& text) {
    const std::string line = "[app.gettovrel.helper] " + text + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void handleClient(int fd, const timespec& acceptedAt, const PeerVerifier& peerAllowed, const CommandRunner& runPmset,
                  Holder& holder) {
    Descriptor connection{fd};

    // Bound the one read before anything else, so a peer that connects and stays silent holds the
    // single serving thread for at most this long.
    timeval bound{HelperProtocol::requestTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

    // Peer credentials as of connect, and the peer process as a pidfd so that the identity check
    // cannot be fooled by a process id that was reused after the peer exited. A kernel whose
    // sockets do not hand one over gets one opened from the pid, kept only for a process that
    // started before this connection was accepted.
    Peer peer;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    len = sizeof peer.pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &peer.pidfd, &len) != 0)
        peer.pidfd = openPeerPidfd(peer.pid, acceptedAt);
    // Close-on-exec, so the sleep tool never inherits it, whether it is closed here or held.
    Descriptor peerProcess{peer.pidfd};
    if (peer.pidfd >= 0) ::fcntl(peer.pidfd, F_SETFD, FD_CLOEXEC);

    // Identity: a refused peer is closed at once, nothing read, nothing written.
    if (!peerAllowed(peer)) return;

    // One read; the command must arrive whole in it, as the client writes it with one send.
    char buffer[HelperProtocol::requestBufferSize] = {};
    const ssize_t n = ::recv(fd, buffer, HelperProtocol::requestReadBytes, 0);
    if (n <= 0) return;
    const std::string command = HelperProtocol::trimmedText(std::string_view(buffer, static_cast<size_t>(n)));

    // Carried out to completion before the reply; any other text does nothing. An application
    // peer (one that is not root passed only by its code identity) is held from its "enable" on.
    if (command == HelperProtocol::enableCommand) {
        runPmset(arguments(HelperProtocol::sleepOffArguments));
        if (peer.uid != 0 && peer.pidfd >= 0) holder.replace(peerProcess.release(), peer.pid);
        else holder.release();
    } else if (command == HelperProtocol::disableCommand) {
        runPmset(arguments(HelperProtocol::sleepOnArguments));
        holder.release();
    }

    // The reply only says the request was read and handled. A peer that already hung up makes the
    // send fail quietly (no SIGPIPE), which changes nothing.
    ::send(fd, HelperProtocol::reply.data(), HelperProtocol::reply.size(), MSG_NOSIGNAL);
}

}  // namespace

int serve(const std::string& path, const PeerVerifier& peerAllowed, const CommandRunner& runPmset) {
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

    Holder holder;
    for (;;) {
        // One wait for the next connection and, while an application holds sleep off, for that
        // application to end.
        pollfd waits[2] = {{serverFd, POLLIN, 0}, {holder.pidfd, POLLIN, 0}};
        if (::poll(waits, holder.pidfd >= 0 ? 2 : 1, -1) < 0) continue;  // a signal: wait again
        if (holder.pidfd >= 0 && waits[1].revents != 0) {
            // Ended (or crashed) with sleep off and nobody left to switch it back on.
            const pid_t gone = holder.pid;
            holder.release();
            runPmset(arguments(HelperProtocol::sleepOnArguments));
            logLine("the application (pid " + std::to_string(gone) +
                    ") ended while it held system sleep off: switched it back on");
        }
        if ((waits[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(serverFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const timespec acceptedAt = acceptTime();
        handleClient(client, acceptedAt, peerAllowed, runPmset, holder);
    }
}

}  // namespace helperd
