/*
 * Runs the sleep tool as one child at a time, with at most one further run waiting in wanted_.
 * want() and after() only queue; advance() does the work: it reaps or kills the current run,
 * starts the waiting one and hands back the connections of runs that are over. deadline() tells
 * when advance() is due again. Connections still held here are closed by the destructor; those
 * handed back are the caller's.
 */
#include "helperd/ToolRun.h"

#include "engine/HelperProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace helperd {
namespace {

constexpr double withoutPidfdPollSeconds = 0.05;

bool pidfdReadable(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return pidfd >= 0 && ::poll(&ended, 1, 0) > 0;
}

std::vector<std::string> arguments(bool sleepOff) {
    const auto& args = sleepOff ? HelperProtocol::sleepOffArguments : HelperProtocol::sleepOnArguments;
    return {args[0], args[1], args[2]};
}

}  // namespace

double monotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Rounded up, so that a wait does not end just before the deadline and spin: 0.0123 s left gives
// 13 ms. A passed deadline gives 0, and none gives -1, which poll() takes as no limit.
int millisecondsUntil(std::optional<double> deadline, double now) {
    if (!deadline) return -1;
    return static_cast<int>(std::clamp(std::ceil((*deadline - now) * 1000), 0.0, 60000.0));
}

ToolRun::~ToolRun() {
    const auto closeAll = [](const std::vector<int>& fds) {
        for (int fd : fds) ::close(fd);
    };
    if (running_) {
        ::kill(running_->pid, SIGKILL);
        reaped();
        closeAll(running_->connections);
        closeAll(running_->followers);
        if (running_->pidfd >= 0) ::close(running_->pidfd);
    }
    if (wanted_) {
        closeAll(wanted_->connections);
        closeAll(wanted_->followers);
    }
}

void ToolRun::want(bool sleepOff, int connection) {
    if (!wanted_) wanted_ = Wanted{sleepOff, {}, {}};
    // The newest setting wins: a request for sleep off and then one for sleep on, both before the
    // start, share one run that switches sleep on and answers both.
    wanted_->sleepOff = sleepOff;
    if (connection >= 0) wanted_->connections.push_back(connection);
}

bool ToolRun::after(int connection) {
    if (wanted_) wanted_->followers.push_back(connection);
    else if (running_) running_->followers.push_back(connection);
    else return false;
    return true;
}

std::optional<double> ToolRun::deadline() const {
    if (!running_) return wanted_ ? std::optional<double>(0) : std::nullopt;
    // Tested before killed: a run without a pidfd must be polled even after its kill, as nothing
    // else shows its end.
    if (running_->lookedAt) return monotonicSeconds() + withoutPidfdPollSeconds;
    if (running_->killed) return std::nullopt;
    return running_->killAt;
}

bool ToolRun::reaped() {
    int status;
    pid_t got;
    do got = ::waitpid(running_->pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    // ECHILD: reaped by someone else already (nothing in the daemon does), so gone all the same.
    return got == running_->pid || (got < 0 && errno == ECHILD);
}

std::vector<ToolRun::Ended> ToolRun::advance(double now) {
    std::vector<Ended> ended;
    if (running_) {
        if (!reaped()) {
            if (!running_->killed && now >= running_->killAt) {
                ::kill(running_->pid, SIGKILL);
                running_->killed = true;
                ended.push_back({std::move(running_->connections), std::move(running_->followers), false});
                running_->connections.clear();
                running_->followers.clear();
                // The same setting is tried again unless a newer one waits; it starts only once
                // the killed child is reaped.
                if (!wanted_) wanted_ = Wanted{running_->sleepOff, {}, {}};
            } else if (!running_->lookedAt && pidfdReadable(running_->pidfd)) {
                // Ended, yet not ours to reap: its tracer is told first. Looked at, not polled, until it is.
                running_->lookedAt = true;
            }
            return ended;
        }
        if (running_->pidfd >= 0) ::close(running_->pidfd);
        if (!running_->killed)
            ended.push_back({std::move(running_->connections), std::move(running_->followers), true});
        running_.reset();
    }
    while (wanted_) {
        Wanted next = std::move(*wanted_);
        // Emptied before the start, so that a failed start ends the loop instead of being repeated
        // for ever.
        wanted_.reset();
        const pid_t pid = start_(arguments(next.sleepOff));
        if (pid <= 0) {
            // Nothing to wait for: as a tool that ended at once.
            ended.push_back({std::move(next.connections), std::move(next.followers), true});
            continue;
        }
        // The child is ours and not reaped yet, so its id is still its own.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        running_ = Running{pid, pidfd, now + bound_, next.sleepOff, std::move(next.connections),
                           std::move(next.followers)};
        // Without a pidfd the run is polled from the start; killAt still applies.
        running_->lookedAt = pidfd < 0;
        break;
    }
    return ended;
}

}  // namespace helperd
