#include "sim/Launchd.h"

#include "platform/Files.h"
#include "platform/FolderBeneath.h"
#include "platform/StartAsBuilt.h"
#include "platform/ToolPaths.h"
#include "sim/HelperState.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim::Launchd {
namespace {

constexpr const char* launchdKey = "launchd";
constexpr const char* daemonKey = "daemon";
constexpr double stopGraceSeconds = 5.0;
// A job is not started again sooner than this after its previous start.
constexpr double throttleSeconds = 1.0;
// launchd's own search path for its jobs; nothing of the caller's is passed on.
constexpr const char* jobPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

const Json* record(const Json& state, const char* key) {
    auto s = state.find(HelperState::section);
    if (s == state.end() || !s->is_object()) return nullptr;
    auto r = s->find(key);
    return r != s->end() && r->is_object() ? &*r : nullptr;
}

long long recordedPid(const Json& state, const char* key) {
    const Json* r = record(state, key);
    if (!r) return -1;
    auto pid = r->find("pid");
    return pid != r->end() && pid->is_number_integer() ? pid->get<long long>() : -1;
}

bool recordedAlive(const Json& state, const char* key) {
    const Json* r = record(state, key);
    return r && recordedPid(state, key) > 0 && Machine::holderAlive(*r);
}

// `<key>KeepAlive</key>` followed by `<true/>`, or by a dictionary of conditions (which the simulated
// launchd treats as always true).
bool saysKeepAlive(const std::string& plist) {
    const std::string key = "<key>KeepAlive</key>";
    const auto at = plist.find(key);
    if (at == std::string::npos) return false;
    const auto value = plist.find_first_not_of(" \t\r\n", at + key.size());
    if (value == std::string::npos) return false;
    return plist.compare(value, 7, "<true/>") == 0 || plist.compare(value, 6, "<dict>") == 0;
}

// The string of `<key>NAME</key>` followed by `<string>...</string>`, or "".
std::string stringFor(const std::string& plist, const std::string& name) {
    const std::string key = "<key>" + name + "</key>";
    const auto at = plist.find(key);
    if (at == std::string::npos) return "";
    const auto value = plist.find_first_not_of(" \t\r\n", at + key.size());
    constexpr std::string_view openTag = "<string>", closeTag = "</string>";
    if (value == std::string::npos || plist.compare(value, openTag.size(), openTag) != 0) return "";
    const auto end = plist.find(closeTag, value + openTag.size());
    return end == std::string::npos ? "" : plist.substr(value + openTag.size(), end - value - openTag.size());
}

// The job's StandardErrorPath on the machine, open for appending, or -1. launchd is root and the
// machine's folder may belong to a user (a test hands it to `nobody`), so the path is walked one
// folder at a time, following no link (platform/FolderBeneath.h), and only a regular file is taken:
// nothing put in the way makes root write anywhere else.
int openStandardError(const std::string& macPath) {
    const size_t slash = macPath.rfind('/');
    if (macPath.empty() || macPath.front() != '/' || slash + 1 == macPath.size()) return -1;
    const std::string name = macPath.substr(slash + 1);
    if (name == "." || name == "..") return -1;
    const int dir = platform::FolderBeneath::open(Machine::root(),
                                                  std::string_view(macPath).substr(1, slash == 0 ? 0 : slash - 1), true);
    if (dir < 0) return -1;
    // Not blocking, so that a FIFO put there cannot hold launchd up; refused below.
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::openat(dir, name.c_str(), flags, 0644);
    ::close(dir);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    if (fd >= 0) ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

// In a freshly forked child: detach from the starter and become `program`, with launchd's clean
// environment and its standard error on `standardError` (-1: the null device). Only
// async-signal-safe calls, on what the parent prepared.
[[noreturn]] void becomeDetached(char* const argv[], char* const envp[], int standardError = -1) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(standardError >= 0 ? standardError : null, 2);
    }
    // The starter's descriptors (its state lock among them) must not live on in the new process.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // Blocked and ignored signals survive exec; launchd's jobs start with neither.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) ::signal(s, SIG_DFL);
    // Started by an installed application run by root, the starter holds its group; its jobs do not.
    if (platform::CodeIdentityRecord::leaveInstalledGroup() != 0) ::_exit(127);
    if (::chdir("/") != 0) {
        // Only so that no folder is kept busy; the program runs as well from anywhere.
    }
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

struct ExecArgs {
    std::string program;
    std::vector<std::string> env = jobEnvironment();
    std::vector<char*> argv, envp;

    explicit ExecArgs(std::string path) : program(std::move(path)) {
        argv = {program.data(), nullptr};
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// Forks twice so that the new process belongs to nobody here (no zombie left in the starter, which
// may be a short-lived `simmac` or the application). Returns its pid, or -1.
pid_t spawnOrphan(const std::string& program) {
    ExecArgs args(program);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (middle == 0) {
        const pid_t child = ::fork();
        if (child == 0) becomeDetached(args.argv.data(), args.envp.data());
        ssize_t ignored = ::write(pipeFds[1], &child, sizeof child);
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    pid_t child = -1;
    if (::read(pipeFds[0], &child, sizeof child) != sizeof child) child = -1;
    ::close(pipeFds[0]);
    int status;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return child;
}

bool waitForExit(int pidfd, double seconds) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(seconds * 1000));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

double monotonicNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// launchd's hold on the daemon's job: its child process, loaded while the registration is enabled.
class Supervisor {
public:
    ~Supervisor() { stopJob(); }

    int pidfd() const { return pidfd_; }

    // Brings the job in line with the machine state; answers the seconds until a throttled start is
    // due, or a negative number when nothing is pending.
    double reconcile() {
        const Json state = Machine::read();
        const auto job = jobFor(HelperState::plistName);
        const bool wanted = job && HelperState::flag(state, "registered") && HelperState::flag(state, "approved");
        collectExit();
        if (!wanted) {
            stopJob();
            loaded_ = false;
            return -1;
        }
        const long long load = HelperState::loads(state);
        if (!loaded_ || load != load_) {
            // Loaded anew: it starts at once (RunAtLoad), whatever an earlier load's job did. A load
            // that replaced another unseen (withdrawn and enabled again between two looks) ends the
            // earlier job first, as the unload would have.
            stopJob();
            loaded_ = true;
            load_ = load;
            exited_ = false;
        }
        if (pid_ > 0 || (exited_ && !job->keepAlive)) return -1;
        const double wait = lastStart_ + throttleSeconds - monotonicNow();
        if (wait > 0) return wait;
        startJob(*job);
        return -1;
    }

    void stopJob() {
        if (pid_ <= 0) return;
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
        if (!waitForExit(pidfd_, stopGraceSeconds)) {
            ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
            waitForExit(pidfd_, stopGraceSeconds);
        }
        endProcessGroup();
        reap(0);
    }

private:
    void startJob(const Job& job) {
        lastStart_ = monotonicNow();
        exited_ = false;
        const int standardError = openStandardError(job.standardErrorPath);
        // Recorded under the state lock, so that readers see the job from the moment it exists.
        Machine::update([&](Json& state) {
            ExecArgs args(job.program);
            const pid_t pid = ::fork();
            if (pid == 0) becomeDetached(args.argv.data(), args.envp.data(), standardError);
            if (pid < 0) return;
            pid_ = pid;
            pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // our child: never reused
            state[HelperState::section][daemonKey] = Machine::holderEntry(pid);
        });
        if (standardError >= 0) ::close(standardError);
    }

    // A job that ended by itself: reaped, and its end noted in its record, as `launchctl print`
    // shows a job's last exit.
    void collectExit() {
        if (pid_ <= 0) return;
        const pid_t pid = pid_;
        siginfo_t ended{};
        if (::waitid(P_PID, pid, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != pid) return;
        endProcessGroup();
        int status = 0;
        if (!reap(0, &status)) return;
        exited_ = true;
        Machine::update([&](Json& state) {
            Json& daemon = state[HelperState::section][daemonKey];
            if (!daemon.is_object() || daemon.value("pid", -1LL) != pid) return;
            daemon["lastExit"] = WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                                                   : "killed by signal " + std::to_string(WTERMSIG(status));
        });
    }

    // Ends what is left of the job's process group, which it leads (becomeDetached): nothing it
    // started (a tool run of the daemon's) outlives it, as launchd ends a job's group when the job
    // ends. Called before the job is reaped, while its id can name no other group.
    void endProcessGroup() { ::kill(-pid_, SIGKILL); }

    // Reaps the job; true when it had exited.
    bool reap(int options, int* statusOut = nullptr) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
        }
        if (r == 0) return false;
        if (statusOut) *statusOut = status;
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = -1;
        pidfd_ = -1;
        return true;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    double lastStart_ = -1e9;
    bool loaded_ = false;
    long long load_ = 0;  // the machine's count of loads when this one began
    bool exited_ = false;  // the job of this load ran and ended
};

}  // namespace

std::optional<Job> jobFor(const std::string& plistName) {
    if (plistName != HelperState::plistName) return std::nullopt;
    const std::string bin = platform::ToolPaths::binDir();
    const auto plist = platform::Files::read(platform::Files::join(platform::Files::join(bin, "Resources"), plistName));
    const std::string program = platform::Files::join(bin, "app.gettovrel.helper");
    if (!plist || !platform::Files::exists(program)) return std::nullopt;
    return Job{program, saysKeepAlive(*plist), stringFor(*plist, "StandardErrorPath")};
}

std::string onMachine(const std::string& macPath) { return Machine::root() + macPath; }

std::optional<std::string> programFor(const std::string& plistName) {
    auto job = jobFor(plistName);
    return job ? std::optional<std::string>(job->program) : std::nullopt;
}

std::vector<std::string> jobEnvironment() {
    return {"SIMMAC_ROOT=" + Machine::root(), "TOVREL_BIN_DIR=" + platform::ToolPaths::binDir(), jobPath};
}

long long daemonPid(const Json& state) { return recordedPid(state, daemonKey); }
bool daemonRunning(const Json& state) { return recordedAlive(state, daemonKey); }
long long launchdPid(const Json& state) { return recordedPid(state, launchdKey); }
bool launchdRunning(const Json& state) { return recordedAlive(state, launchdKey); }

bool start(Json& state) {
    if (launchdRunning(state)) return true;
    if (::geteuid() != 0) return false;
    const std::string program = platform::Files::join(platform::ToolPaths::binDir(), "launchd");
    if (!platform::Files::exists(program)) return false;
    const pid_t pid = spawnOrphan(program);
    if (pid <= 0) return false;
    state[HelperState::section][launchdKey] = Machine::holderEntry(pid);
    return true;
}

void reconcile(Json& state) {
    // Only a wanted job needs a launchd; one that runs already notices every change by itself.
    const bool wanted = HelperState::flag(state, "registered") && HelperState::flag(state, "approved") &&
                        jobFor(HelperState::plistName);
    if (wanted) start(state);
}

int run() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sigFd < 0) return 1;

    // A machine whose folder is gone has nothing to run; update() would make the folder again.
    if (!platform::Files::exists(Machine::root())) return 0;
    MachineWatch watch(true);  // before the claim, so that no change after it goes unnoticed
    bool claimed = false;
    Machine::update([&](Json& state) {
        if (launchdRunning(state) && launchdPid(state) != ::getpid()) return;  // another one serves
        state[HelperState::section][launchdKey] = Machine::holderEntry();
        claimed = true;
    });
    if (!claimed) return 0;

    Supervisor supervisor;
    for (;;) {
        if (watch.gone() || !platform::Files::exists(Machine::root())) break;
        const double due = supervisor.reconcile();
        pollfd fds[3] = {{sigFd, POLLIN, 0}, {watch.fd(), POLLIN, 0}, {supervisor.pidfd(), POLLIN, 0}};
        const nfds_t count = supervisor.pidfd() >= 0 ? 3 : 2;
        const int timeout = due < 0 ? -1 : static_cast<int>(std::ceil(due * 1000));
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        watch.drain();
    }
    supervisor.stopJob();
    return 0;
}

}  // namespace sim::Launchd
