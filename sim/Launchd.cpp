#include "sim/Launchd.h"

#include "platform/Files.h"
#include "platform/ToolPaths.h"
#include "sim/HelperState.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sim::Launchd {
namespace {

constexpr double stopGraceSeconds = 5.0;

// A process that exited stays a zombie until its (new) parent reaps it, and kill(pid, 0) still
// succeeds on it; for "is the daemon running" it is gone.
bool isZombie(pid_t pid) {
    auto stat = platform::Files::read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');  // the command name may itself hold ')'
    return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z' ||
           (*stat)[close + 2] == 'X';
}

// Forks twice so the daemon belongs to nobody here (no zombie left in the starter, which may be a
// short-lived `simmac` or the application). Returns the daemon's pid, or -1.
pid_t spawnDetached(const std::string& program) {
    // Everything the children need is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (middle == 0) {
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            // The starter's descriptors (its state lock among them) must not live on in the daemon.
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            // Blocked and ignored signals survive exec; launchd's jobs start with neither.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(s, SIG_DFL);
            ::execve(program.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ssize_t ignored = ::write(pipeFds[1], &daemon, sizeof daemon);
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    pid_t daemon = -1;
    if (::read(pipeFds[0], &daemon, sizeof daemon) != sizeof daemon) daemon = -1;
    ::close(pipeFds[0]);
    int status;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return daemon;
}

bool waitForExit(int pidfd, double seconds) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(seconds * 1000));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

void stop(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;  // already gone
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    if (!waitForExit(pidfd, stopGraceSeconds)) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        waitForExit(pidfd, stopGraceSeconds);
    }
    ::close(pidfd);
}

}  // namespace

std::optional<std::string> programFor(const std::string& plistName) {
    if (plistName != HelperState::plistName) return std::nullopt;
    const std::string bin = platform::ToolPaths::binDir();
    const std::string plist = platform::Files::join(platform::Files::join(bin, "Resources"), plistName);
    const std::string program = platform::Files::join(bin, "app.gettovrel.helper");
    if (!platform::Files::exists(plist) || !platform::Files::exists(program)) return std::nullopt;
    return program;
}

long long daemonPid(const Json& state) {
    auto s = state.find(HelperState::section);
    if (s == state.end() || !s->is_object()) return -1;
    auto d = s->find("daemon");
    if (d == s->end() || !d->is_object() || !d->contains("pid") || !(*d)["pid"].is_number_integer()) return -1;
    return (*d)["pid"].get<long long>();
}

bool daemonRunning(const Json& state) {
    const long long pid = daemonPid(state);
    if (pid <= 0) return false;
    return Machine::holderAlive(state[HelperState::section]["daemon"]) && !isZombie(static_cast<pid_t>(pid));
}

void reconcile(Json& state) {
    const auto program = programFor(HelperState::plistName);
    const bool wanted = program && HelperState::flag(state, "registered") && HelperState::flag(state, "approved");
    const bool running = daemonRunning(state);
    if (running && !wanted) stop(static_cast<pid_t>(daemonPid(state)));
    if (running == wanted) return;
    if (state.contains(HelperState::section)) state[HelperState::section].erase("daemon");
    if (!wanted) return;
    const pid_t pid = spawnDetached(*program);
    if (pid > 0) state[HelperState::section]["daemon"] = Machine::holderEntry(pid);
}

}  // namespace sim::Launchd
