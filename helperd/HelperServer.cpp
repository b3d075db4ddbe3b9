#include "helperd/HelperServer.h"

#include "engine/HelperProtocol.h"
#include "helperd/PeerProcess.h"

#include <csignal>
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

// Closes a descriptor on every path out of a scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::vector<std::string> arguments(const char* const (&args)[3]) { return {args[0], args[1], args[2]}; }

void handleClient(int fd, const timespec& acceptedAt, const PeerVerifier& peerAllowed, const CommandRunner& runPmset) {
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

    // Identity: a refused peer is closed at once, nothing read, nothing written. The pidfd is done
    // with after the check, so the sleep tool never inherits it.
    const bool allowed = peerAllowed(peer);
    if (peer.pidfd >= 0) ::close(peer.pidfd);
    if (!allowed) return;

    // One read; the command must arrive whole in it, as the client writes it with one send.
    char buffer[HelperProtocol::requestBufferSize] = {};
    const ssize_t n = ::recv(fd, buffer, HelperProtocol::requestReadBytes, 0);
    if (n <= 0) return;
    const std::string command = HelperProtocol::trimmedText(std::string_view(buffer, static_cast<size_t>(n)));

    // Carried out to completion before the reply; any other text does nothing.
    if (command == HelperProtocol::enableCommand) runPmset(arguments(HelperProtocol::sleepOffArguments));
    else if (command == HelperProtocol::disableCommand) runPmset(arguments(HelperProtocol::sleepOnArguments));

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
    const int serverFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

    for (;;) {
        // Descriptors are close-on-exec so that the sleep tool inherits neither socket.
        const int client = ::accept4(serverFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const timespec acceptedAt = acceptTime();
        handleClient(client, acceptedAt, peerAllowed, runPmset);
    }
}

}  // namespace helperd
