#include "helperd/HelperServer.h"

#include "engine/HelperProtocol.h"
#include "helperd/PeerProcess.h"
#include "helperd/SleepHolds.h"
#include "helperd/ToolRun.h"
#include "platform/FolderBeneath.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers do not name it yet
#endif

namespace helperd {
namespace {

// Connections at once, greeted and waiting for their request or their tool run. Only a peer that
// passed the check, or holds sleep off, stays past its accept, each for its own bounded time, so
// this is reached only by many copies of the application; the queue waits meanwhile.
constexpr size_t maxConnections = 256;
// Accepted in one go before the other connections are looked at again.
constexpr int acceptBatch = 256;

// Closes a descriptor on every path out of a scope, unless it was handed on.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int handed = fd;
        fd = -1;
        return handed;
    }
};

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

// A greeted connection, until its request is read.
struct Client {
    Descriptor connection;
    Descriptor peerProcess;  // the pidfd in `peer`
    Peer peer;
    double readBy;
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

// -1 when nothing waits, 0 when the peer has closed its side, 1 when bytes wait.
int waiting(int fd) {
    char first;
    const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    return n == 0 ? 0 : 1;
}

// What the serving loop keeps between its waits: the greeted clients, who holds sleep off and the
// tool run. Its members come in the order a connection goes through them (HelperServer.h).
class Server {
public:
    Server(int listening, const PeerVerifier& peerAllowed, ToolRun& tool)
        : listening_(listening), peerAllowed_(peerAllowed), tool_(tool) {}

    // Steps 1 to 4 for each connection waiting, up to a batch; false when accept4() failed for want
    // of descriptors (`error` says why).
    bool acceptWaiting(int& error) {
        for (int i = 0; i < acceptBatch && clients_.size() + tool_.connectionsWaiting() < maxConnections; ++i) {
            Descriptor connection(::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (connection.fd < 0) {
                error = errno;
                return errno != EMFILE && errno != ENFILE;
            }
            const timespec acceptedAt = acceptTime();
            // A peer that has hung up, or wrote before any greeting, is done with before it costs a look.
            if (waiting(connection.fd) >= 0) continue;
            greet(std::move(connection), acceptedAt);
        }
        return true;
    }


private:
    // Steps 3 and 4.
    void greet(Descriptor connection, const timespec& acceptedAt) {
        // Peer credentials as of connect, and the peer process as a pidfd, so that no check is fooled
        // by a process id reused after the peer exited. Only a kernel that does not know the option
        // gets one opened from the pid; any other failure, a peer already reaped above all, refuses.
        Peer peer;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return;
        peer.pid = cred.pid;
        peer.uid = cred.uid;
        peer.gid = cred.gid;
        len = sizeof peer.pidfd;
        if (::getsockopt(connection.fd, SOL_SOCKET, SO_PEERPIDFD, &peer.pidfd, &len) != 0) {
            if (errno != ENOPROTOOPT) return;
            peer.pidfd = openPeerPidfd(peer.pid, acceptedAt);
        }
        // Close-on-exec, so the sleep tool never inherits it, whether it is closed or held.
        Descriptor peerProcess(peer.pidfd);
        if (peer.pidfd >= 0) ::fcntl(peer.pidfd, F_SETFD, FD_CLOEXEC);

        if (!peerAllowed_(peer) && !holds_.holdsOff(peer.pid, peer.pidfd)) return;
        if (waiting(connection.fd) >= 0) return;
        // From here on every byte comes stamped with its writer; then the client may write.
        const int on = 1;
        if (::setsockopt(connection.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return;
        if (::send(connection.fd, &HelperProtocol::greeting, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return;
        clients_.push_back({std::move(connection), std::move(peerProcess), peer,
                            monotonicSeconds() + HelperProtocol::requestTimeoutSeconds});
    }


public:
    // Steps 5 to 8 for the clients whose request came (readable in `ready`, by their descriptor),
    // and the end of those whose time to write is up.
    void readRequests(const std::vector<pollfd>& ready, double now) {
        for (auto it = clients_.begin(); it != clients_.end();) {
            const auto found = std::find_if(ready.begin(), ready.end(),
                                            [&](const pollfd& p) { return p.fd == it->connection.fd; });
            if (found != ready.end() && found->revents != 0) {
                serveRequest(*it);
                it = clients_.erase(it);
            } else if (now >= it->readBy && waiting(it->connection.fd) < 0) {
                // Silent for too long: closed without a reply. A request that came as the wait timed
                // out, or while the daemon was stopped, is still read.
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }


private:
    // Steps 5 to 8 for a client whose request is there (or whose connection ended).
    void serveRequest(Client& client) {
        const int fd = client.connection.fd;
        char buffer[HelperProtocol::requestBufferSize] = {};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{buffer, HelperProtocol::requestReadBytes};
        msghdr msg{};
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n;
        do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        const Peer& peer = client.peer;
        if (n <= 0 || !writtenByPeer(msg, peer)) return;
        const std::string command = HelperProtocol::trimmedText(std::string_view(buffer, static_cast<size_t>(n)));

        // Judged again as the peer is now: it may have been traced, or made dumpable, since.
        const bool byRoot = peer.uid == 0;
        if (command == HelperProtocol::disableCommand) {
            if (byRoot) holds_.releaseAll();
            else holds_.releaseOwn(peer.pid, peer.pidfd);
            if (!holds_.any()) return tool_.want(false, client.connection.release());
        } else if (!peerAllowed_(peer)) {
            return;
        } else if (command == HelperProtocol::enableCommand) {
            if (byRoot) holds_.holdRoot();
            else holds_.holdApplication(peer.pid, client.peerProcess.release());
            return tool_.want(true, client.connection.release());
        }
        // Nothing to run: answered once the runs wanted before it have ended, in order.
        if (tool_.after(fd)) client.connection.release();
        else reply(fd);
    }

    // Step 7; step 8 is the Descriptor's. A peer that already hung up makes the send fail quietly.
    static void reply(int fd) { ::send(fd, HelperProtocol::reply.data(), HelperProtocol::reply.size(), MSG_NOSIGNAL); }


public:
    // Steps 7 and 8 for the connections whose tool run has ended.
    void answerEnded(double now) {
        for (auto& run : tool_.advance(now)) {
            for (int fd : run.connections) {
                Descriptor connection(fd);
                if (run.completed) reply(fd);
            }
            for (int fd : run.followers) {
                Descriptor connection(fd);
                reply(fd);
            }
        }
    }

    // The applications among the holds whose pidfds are readable in `ready` have ended: their holds go.
    void releaseEnded(const std::vector<pollfd>& ready) {
        std::vector<pid_t> ended;
        for (const auto& held : holds_.applications()) {
            const auto found =
                std::find_if(ready.begin(), ready.end(), [&](const pollfd& p) { return p.fd == held.pidfd; });
            if (found != ready.end() && found->revents != 0) ended.push_back(held.pid);
        }
        for (const pid_t pid : ended) holds_.releaseApplication(pid);
        if (!ended.empty() && !holds_.any()) tool_.want(false);
    }

    // What to wait for: the listening socket while there is room, each client's request, the tool
    // run and the end of each application that holds sleep off.
    std::vector<pollfd> waits() const {
        std::vector<pollfd> fds;
        if (clients_.size() + tool_.connectionsWaiting() < maxConnections) fds.push_back({listening_, POLLIN, 0});
        for (const auto& client : clients_) fds.push_back({client.connection.fd, POLLIN, 0});
        if (tool_.pollFd() >= 0) fds.push_back({tool_.pollFd(), POLLIN, 0});
        for (const auto& held : holds_.applications()) fds.push_back({held.pidfd, POLLIN, 0});
        return fds;
    }

    // When the next connection's time is up, or the tool run's.
    std::optional<double> deadline() const {
        std::optional<double> next = tool_.deadline();
        for (const auto& client : clients_) next = std::min(next.value_or(client.readBy), client.readBy);
        return next;
    }


private:
    const int listening_;
    const PeerVerifier& peerAllowed_;
    ToolRun& tool_;
    SleepHolds holds_;
    std::list<Client> clients_;
};

// The listening socket at `place`, or -1 after one line saying why not.
int listenOn(const SocketPlace& place) {
    const std::string shown = place.machine + place.path;
    const auto fail = [&](const char* call, int error, int fd) {
        logLine("cannot listen on " + shown + ": " + call + " failed: " + std::strerror(error));
        if (fd >= 0) ::close(fd);
        return -1;
    };
    // On a machine: its folder of the socket, reached following no link, and the socket's name in it,
    // which is bound from within it (the daemon's own working folder from here on) so that nothing
    // on the way is looked up again. Otherwise the path as it stands.
    std::string name = place.path;
    if (!place.machine.empty()) {
        const size_t slash = place.path.rfind('/');
        if (place.path.empty() || place.path.front() != '/' || slash + 1 == place.path.size())
            return fail("open()", EINVAL, -1);
        const int folder = platform::FolderBeneath::open(
            place.machine, std::string_view(place.path).substr(1, slash == 0 ? 0 : slash - 1), true);
        if (folder < 0) return fail("open()", errno, -1);
        const int changed = ::fchdir(folder);
        const int error = errno;
        ::close(folder);
        if (changed != 0) return fail("fchdir()", error, -1);
        name = place.path.substr(slash + 1);
    }
    ::unlink(name.c_str());  // a socket file left by an earlier run; missing is fine; a link goes itself
    // Non-blocking, so an accept never blocks on a connection that went meanwhile; close-on-exec so
    // that the sleep tool inherits no socket.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket()", errno, -1);
    sockaddr_un addr;
    if (!HelperProtocol::fillAddress(addr, name)) return fail("bind()", ENAMETOOLONG, fd);
    const socklen_t addrLen = sizeof addr;
    // Every account must be able to connect: the application runs as whoever is logged in. The mode
    // is the socket's from its bind on, with no later change by name that a link could redirect.
    const mode_t mask = ::umask(0);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen);
    const int error = errno;
    ::umask(mask);
    if (bound != 0) return fail("bind()", error, fd);
    ::listen(fd, HelperProtocol::listenBacklog);
    return fd;
}

}  // namespace

void sleepFor(double seconds) {
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int serve(const SocketPlace& place, const PeerVerifier& peerAllowed, const CommandRunner& startTool,
          const Pause& pause, double toolBound) {
    // Answering a client that has gone must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // Sleep goes back on at every start, before anyone can be served: an application that still
    // wants it off sends "enable" again. A tool that hangs is killed at its bound and tried again
    // while serving.
    ToolRun tool(startTool, toolBound);
    tool.want(false);
    for (bool ended = !tool.advance(monotonicSeconds()).empty(); !ended;) {
        pollfd run{tool.pollFd(), POLLIN, 0};
        ::poll(&run, 1, millisecondsUntil(tool.deadline(), monotonicSeconds()));
        ended = !tool.advance(monotonicSeconds()).empty();
    }

    const int listening = listenOn(place);
    if (listening < 0) return 1;

    Server server(listening, peerAllowed, tool);
    BackOff backOff(pause);
    for (;;) {
        std::vector<pollfd> ready = server.waits();
        if (::poll(ready.data(), ready.size(), millisecondsUntil(server.deadline(), monotonicSeconds())) < 0) {
            if (errno != EINTR) backOff.after("poll()", errno);
            continue;
        }
        const double now = monotonicSeconds();
        server.releaseEnded(ready);
        server.readRequests(ready, now);
        int error = 0;
        if (!ready.empty() && ready[0].fd == listening && (ready[0].revents & POLLIN) != 0) {
            if (server.acceptWaiting(error)) backOff.served();
            else backOff.after("accept4()", error);
        }
        server.answerEnded(monotonicSeconds());
    }
}

}  // namespace helperd
