#include "platform/Process.h"

#include "platform/ProcessInfo.h"
#include "platform/ToolPaths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Grace between SIGTERM and SIGKILL when a time bound passes.
constexpr double kTerminateGraceSeconds = 0.5;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int decodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// The inherited environment with `extra` laid over it (a NAME= in extra replaces NAME).
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
        if (!replaced) env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Reads what is available from `fd` into `sink`; closes it at its end or on an error.
void drain(int& fd, std::string* sink) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        if (sink) sink->append(buf, size_t(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    closeFd(fd);
}

int remainingMillis(std::optional<SteadyClock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left + 1, 60'000));
}

}  // namespace

Process Process::launch(const ProcessSpec& spec) {
    const std::string path = ToolPaths::resolve(spec.path);
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
    };
    auto failWith = [&](const std::string& what, int err) -> ProcessError {
        cleanup();
        return ProcessError("Could not start " + path + ": " + what + ": " + std::strerror(err), err);
    };
    if (spec.out == Output::Pipe && ::pipe2(outPipe, O_CLOEXEC) != 0) throw failWith("pipe", errno);
    if (spec.err == Output::Pipe && ::pipe2(errPipe, O_CLOEXEC) != 0) throw failWith("pipe", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto route = [&](Output how, int target, int pipeWrite) {
        if (how == Output::Null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        else if (how == Output::Pipe) posix_spawn_file_actions_adddup2(&actions, pipeWrite, target);
    };
    route(spec.out, STDOUT_FILENO, outPipe[1]);
    route(spec.err, STDERR_FILENO, errPipe[1]);

    // The parent blocks signals for its signal sources and ignores some; a child must start with
    // the ordinary dispositions and nothing blocked, or `caffeinate` would not die of SIGTERM.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A child runs as its user and nothing more: the effective group becomes the real one before the
    // exec (which makes it the saved one too), so that the group an installed application holds
    // (platform/StartAsBuilt.h) reaches no tool, probe or program its user could have chosen.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_RESETIDS);

    std::vector<std::string> argv{spec.path};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env = environmentWith(spec.extraEnv);
    auto argvP = pointers(argv);
    auto envP = pointers(env);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argvP.data(), envP.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw failWith("spawn", rc);

    Process p;
    p.pid_ = pid;
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    p.outFd_ = outPipe[0];
    p.errFd_ = errPipe[0];
    return p;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), outFd_(other.outFd_), errFd_(other.errFd_), status_(other.status_) {
    other.pid_ = -1;
    other.outFd_ = other.errFd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        closeFd(outFd_);
        closeFd(errFd_);
        pid_ = other.pid_;
        outFd_ = other.outFd_;
        errFd_ = other.errFd_;
        status_ = other.status_;
        other.pid_ = -1;
        other.outFd_ = other.errFd_ = -1;
    }
    return *this;
}

Process::~Process() {
    closeFd(outFd_);
    closeFd(errFd_);
}

bool Process::isRunning() {
    if (status_ || pid_ <= 0) return false;
    int ws = 0;
    pid_t r;
    do r = ::waitpid(pid_, &ws, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return true;
    // Reaped elsewhere (ECHILD) counts as ended with an unknown status.
    status_ = r == pid_ ? decodeStatus(ws) : -1;
    return false;
}

void Process::readToEnd(std::string* out, std::string* err) {
    while (outFd_ >= 0 || errFd_ >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
        if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == outFd_) drain(outFd_, out);
            else drain(errFd_, err);
        }
    }
    closeFd(outFd_);
    closeFd(errFd_);
}

int Process::waitUntilExit() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int ws = 0;
    pid_t r;
    do r = ::waitpid(pid_, &ws, 0);
    while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? decodeStatus(ws) : -1;
    return *status_;
}

std::optional<int> Process::waitFor(double seconds) {
    if (!isRunning()) return status_;
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    int pidFd = ProcessInfo::openPidfd(pid_);
    while (isRunning()) {
        int left = remainingMillis(deadline);
        if (left == 0) break;
        if (pidFd >= 0) {
            pollfd p{pidFd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            // Kernels without pidfd: a short nap between checks of a real child, not of time.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
        }
    }
    if (pidFd >= 0) ::close(pidFd);
    if (isRunning()) return std::nullopt;
    return status_;
}

void Process::terminate() {
    // Once reaped the pid may belong to someone else; never signal it then.
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

void Process::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

RunResult runToCompletion(const ProcessSpec& spec, std::optional<double> timeoutSeconds) {
    RunResult result;
    std::optional<Process> child;
    try {
        child.emplace(Process::launch(spec));
    } catch (const ProcessError&) {
        return result;
    }
    result.started = true;
    if (!timeoutSeconds) {
        child->readToEnd(&result.out, &result.err);
        result.status = child->waitUntilExit();
        return result;
    }

    // With a bound, reading and waiting share one deadline: a child that keeps its pipes open
    // (or hands them to a grandchild) must not hold us past it.
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, *timeoutSeconds)));
    int pidFd = ProcessInfo::openPidfd(child->pid());
    int& outFd = child->outFd_;
    int& errFd = child->errFd_;
    for (;;) {
        bool running = child->isRunning();
        if (!running && outFd < 0 && errFd < 0) break;
        int left = remainingMillis(deadline);
        if (left == 0) {
            // Output still open after the child itself ended (a grandchild holds the pipe) is not a
            // time-out of the child: its status is real.
            result.timedOut = running;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (running && pidFd >= 0) fds[n++] = {pidFd, POLLIN, 0};
        // Without a pidfd the exit is noticed by the next check after a short poll.
        int wait = (running && pidFd < 0) ? std::min(left, 5) : left;
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            continue;
        }
        if (::poll(fds, n, wait) < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == outFd) drain(outFd, &result.out);
            else if (fds[i].fd == errFd) drain(errFd, &result.err);
        }
    }
    if (pidFd >= 0) ::close(pidFd);
    if (result.timedOut && child->isRunning()) {
        child->terminate();
        if (!child->waitFor(kTerminateGraceSeconds)) child->kill();
    }
    result.status = child->waitUntilExit();
    return result;
}

}  // namespace platform
