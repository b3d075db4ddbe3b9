#pragma once
// Process start time and liveness, read from /proc and kill(pid, 0).
// Thread safety: any thread.

#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace platform::ProcessInfo {

// Alive when kill(pid, 0) succeeds or fails with EPERM (it exists but is not ours). pid <= 0 is not.
bool isAlive(pid_t pid);
// Whether the process has exited but was not yet reaped by its parent (state Z, or X while it is
// being removed). kill(pid, 0) still succeeds on such a process, though it runs no more.
bool isZombie(pid_t pid);
// When the process started, in seconds since 1970; nullopt when it does not exist or cannot be read.
std::optional<double> startTime(pid_t pid);
// The parent of a process; nullopt when unknown.
std::optional<pid_t> parentPid(pid_t pid);
// The running process's own argument vector (argv[0] first), as the process list shows it; empty
// when it cannot be read.
std::vector<std::string> arguments();

// Start times remembered while each process lives, for a caller that asks for the same processes
// again and again (a poll, every second). Each process asked for is held by a pidfd: while the pidfd
// does not report its exit, the pid still names that process and its start time stands. One poll(2)
// over the held processes at the start of a round drops those that exited; they are read afresh when
// asked for again. Processes not asked for during a round are let go at its end.
// Thread safety: one object per thread.
class StartTimes {
public:
    StartTimes() = default;
    ~StartTimes();
    StartTimes(const StartTimes&) = delete;
    StartTimes& operator=(const StartTimes&) = delete;

    void beginRound();
    // As ProcessInfo::startTime, from memory while the process has not exited since it was read.
    std::optional<double> startTime(pid_t pid);
    void endRound();
    // Lets every process go.
    void clear();

    // At most this many processes are held; beyond them start times are read every time.
    static constexpr size_t maxHeld = 128;

private:
    struct Held {
        int fd = -1;
        double start = 0;
        bool asked = false;
    };
    std::unordered_map<pid_t, Held> held_;
};

}  // namespace platform::ProcessInfo
