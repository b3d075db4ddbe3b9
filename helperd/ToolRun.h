#pragma once
// The daemon's runs of the sleep tool: one at a time, each bounded, in the order they were wanted.
//
// want() asks for a run, started after this moment, that switches system sleep off or on, and names
// a connection to answer once it has ended (or none); after() names one to answer once the runs
// wanted so far have ended. Wants that come while a run is under way are
// served together by the next run, with the state wanted last: that run carries out every one of
// them, since it starts after each. A run that outlives its bound is killed (with SIGKILL): its
// connections get no answer, those that only waited for it are answered, and, unless something
// newer is wanted by then, the same state is wanted again, so that a tool that hung once does not
// leave sleep as nobody wants it. The next run starts only once the killed one has ended and is
// reaped, which a tool stuck in the kernel may put off for long: it is waited for like any run,
// never by blocking, so the daemon goes on serving meanwhile.
//
// The caller waits for pollFd() (readable when the running tool has ended) and until deadline(),
// then calls advance(), which finishes the run that ended, starts the next one wanted and returns the
// connections to answer. Without a pidfd for the child (out of descriptors), or while the ended
// child cannot be reaped yet (a tracer holds its end), it is looked at every 50 ms instead.
// Single-threaded use by the serving loop.

#include "helperd/HelperServer.h"

#include <cstddef>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace helperd {

class ToolRun {
public:
    struct Ended {
        // Handed to the caller, to answer and close: those of the run, answered only when the tool
        // ended by itself (`completed`; false when it was killed), and those that only waited for it.
        std::vector<int> connections;
        std::vector<int> followers;
        bool completed;
    };

    ToolRun(const CommandRunner& start, double boundSeconds) : start_(start), bound_(boundSeconds) {}
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // Takes `connection` (-1 for none).
    void want(bool sleepOff, int connection = -1);
    // Takes `connection`, to be answered whatever comes of them once the runs wanted so far have
    // ended, so that answers keep the order of the requests; false (not taken) when none is wanted.
    bool after(int connection);

    // What to wait for: the running child's pidfd (-1 when none), and when to call advance() at the
    // latest (nullopt: only when the pidfd turns readable, or never while nothing runs).
    int pollFd() const { return running_ && !running_->lookedAt ? running_->pidfd : -1; }
    std::optional<double> deadline() const;

    // `now` on the monotonic clock, in seconds (monotonicSeconds()). The runs that ended since, each
    // with its connections.
    std::vector<Ended> advance(double now);

    // The connections waiting for a run's end.
    size_t connectionsWaiting() const {
        return (running_ ? running_->connections.size() + running_->followers.size() : 0) +
               (wanted_ ? wanted_->connections.size() + wanted_->followers.size() : 0);
    }

private:
    struct Running {
        pid_t pid;
        int pidfd;
        double killAt;
        bool sleepOff;
        std::vector<int> connections, followers;
        bool killed = false;
        bool lookedAt = false;  // looked at every 50 ms: no pidfd, or one readable before the reaping
    };
    struct Wanted {
        bool sleepOff;
        std::vector<int> connections, followers;
    };
    // Whether the running child has ended; reaps it then.
    bool reaped();

    const CommandRunner& start_;
    const double bound_;
    std::optional<Running> running_;
    std::optional<Wanted> wanted_;
};

double monotonicSeconds();
// The time-out for poll(2) until `deadline`: rounded up to whole milliseconds, -1 for none.
int millisecondsUntil(std::optional<double> deadline, double now);

}  // namespace helperd
