/*
 * Starts the simulated launchd for one machine, checks which process answers on the daemon's
 * socket, and sees both processes ended afterwards. Startup goes through the machine's shared
 * state: an update starts launchd, and its pid is then read back from there. Teardown depends on
 * order, from withdrawing the registration to waiting for launchd and then the daemon. Processes
 * are followed by pidfd, which works for ones that are not children of the test.
 */
#include "tests/common/SimLaunchd.h"

#include "engine/HelperProtocol.h"
#include "platform/Files.h"
#include "platform/ProcessInfo.h"
#include "sim/HelperState.h"
#include "sim/Launchd.h"
#include "sim/Machine.h"
#include "tests/common/TestEnv.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace testenv {

bool waitForProcessEnd(pid_t pid, double seconds) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return true;  // gone already
    pollfd p{pidfd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, static_cast<int>(seconds * 1000))) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    // A pidfd turns readable when its process ends; 0 means the time ran out, so 20 seconds waits
    // up to 20000 ms.
    return r > 0;
}

std::string daemonSocket() { return sim::Launchd::onMachine(HelperProtocol::socketPath); }

int connectRaw(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    if (!HelperProtocol::fillAddress(addr, path) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool listensOn(pid_t pid, const std::string& path) {
    const int fd = connectRaw(path);
    if (fd < 0) return false;
    ucred listener{};
    socklen_t size = sizeof listener;
    // For a Unix stream socket, the kernel reports the credentials recorded when the other side
    // called listen, so a match ties the socket to that process.
    const bool its = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &size) == 0 && listener.pid == pid;
    ::close(fd);
    return its;
}

bool SimLaunchd::waitUntilDaemonServes(double seconds) {
    return waitFor(
        [] {
            // Read afresh at each poll, so a daemon restarted meanwhile is compared by its new
            // pid.
            const sim::Json state = sim::Machine::read();
            return sim::Launchd::daemonRunning(state) &&
                   listensOn(static_cast<pid_t>(sim::Launchd::daemonPid(state)), daemonSocket());
        },
        seconds);
}

SimLaunchd::SimLaunchd() : machine_(sim::Machine::root()) {
    sim::Machine::update([](sim::Json& state) { sim::Launchd::start(state); });
    pid_ = static_cast<pid_t>(sim::Launchd::launchdPid(sim::Machine::read()));
    // A throw here means the destructor never runs, so nothing is withdrawn or signalled for this
    // object.
    if (pid_ <= 0 || !waitFor([] { return sim::Launchd::launchdRunning(sim::Machine::read()); }))
        throw std::runtime_error("the simulated launchd did not start");
}

SimLaunchd::~SimLaunchd() {
    // On its own machine, whichever one SIMMAC_ROOT names by now.
    const MachineScope own(machine_);
    // Withdrawn first, so that launchd stops the daemon as it would at an unregistration, then
    // launchd itself, which stops whatever it still runs on its way out.
    try {
        sim::Machine::update([](sim::Json& state) { sim::HelperState::setFlag(state, "registered", false); });
    } catch (const std::exception&) {
        // The machine's folder is gone: launchd ends by itself then.
    }
    // Noted before launchd is signalled, so the daemon can still be waited for once launchd has
    // ended.
    const long long daemon = sim::Launchd::daemonPid(sim::Machine::read());
    // The guard matters: kill with pid 0 or -1 would signal the test's own process group or every
    // process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitForProcessEnd(pid_, 20);
    }
    if (daemon > 0) waitForProcessEnd(static_cast<pid_t>(daemon), 20);
}

KilledAtScopeEnd::KilledAtScopeEnd(pid_t pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

KilledAtScopeEnd::~KilledAtScopeEnd() {
    // Negative when the process had already gone at construction; there is then nothing to kill or
    // close.
    if (pidfd_ < 0) return;
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    ::close(pidfd_);
}

pid_t toolRunOf(pid_t daemon) {
    // The kernel ends comm with a newline, hence "pmset\n". A forked child that has not yet
    // reached its exec still bears the daemon's name and is passed over, as is one whose entry
    // cannot be read.
    for (const auto& child : platform::ProcessInfo::children(daemon))
        if (platform::Files::read("/proc/" + std::to_string(child.pid) + "/comm").value_or("") == "pmset\n")
            return child.pid;
    return -1;
}

}  // namespace testenv
