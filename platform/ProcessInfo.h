#pragma once
// Process start time and liveness, read from /proc and kill(pid, 0), and processes held by pidfd.
// Thread safety: any thread, except where a class says otherwise.

#include <algorithm>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace platform::ProcessInfo {

// Alive when kill(pid, 0) succeeds or fails with EPERM (it exists but is not ours). pid <= 0 is not.
bool isAlive(pid_t pid);
// Whether the process has exited but was not yet reaped by its parent (state Z, or X while it is
// being removed). kill(pid, 0) still succeeds on such a process, though it runs no more.
bool isZombie(pid_t pid);
// When the machine booted, in seconds since 1970, as the clocks tell it now. It is not fixed: the
// kernel counts the time since boot on a clock of its own, so a step of the wall clock moves the
// boot time by the step. Whoever compares start times with times the wall clock wrote (a file's)
// reads it again for each pass, never once per process.
std::optional<double> bootTime();
// When the process started, in seconds after boot. Fixed for the life of the process whatever the
// wall clock does, so it tells one process from another that reuses its id.
std::optional<double> startTimeAfterBoot(pid_t pid);
// The same for a process that still runs: nullopt also for one that has exited and waits to be
// reaped (a zombie), which runs no more though its entry stays.
std::optional<double> runningStartTimeAfterBoot(pid_t pid);
// The time since boot now, on the clock process start times are counted on (it runs on through
// suspend and never steps with the wall clock).
double timeAfterBoot();
// When the process started, in seconds since 1970, by the boot time read now; nullopt when it does
// not exist or cannot be read.
std::optional<double> startTime(pid_t pid);
// Tests: seconds added to the boot time from now on, as a step of the wall clock back by that many
// seconds takes them away. 0 unless a test sets it.
void setBootTimeShiftForTesting(double seconds);
// The parent of a process; nullopt when unknown.
std::optional<pid_t> parentPid(pid_t pid);
// A process descended from another (a child, a child's child, ...) that has not exited.
struct Descendant {
    pid_t pid = 0;
    pid_t parent = 0;
    double startAfterBoot = 0;  // as startTimeAfterBoot
};
// The live children of `pid`, from the lists of children the kernel keeps for each of its threads
// (/proc/<pid>/task/<tid>/children; on a Mac proc_listchildpids). Empty when `pid` has ended (a
// zombie too), or when it started later than `startedBy` (seconds after boot) where that is given:
// a newer process that took the id over is not the one the caller means, and its children are none
// of its. Costs a read per thread of `pid` and one per child, whatever else runs on the machine.
std::vector<Descendant> children(pid_t pid, std::optional<double> startedBy = std::nullopt);
// Every live descendant of `pid` (its children, theirs, ...), parents before their children, as
// children() finds them. Costs as children() for each process of the tree.
std::vector<Descendant> descendants(pid_t pid, std::optional<double> startedBy = std::nullopt);
// The running process's own argument vector (argv[0] first), as the process list shows it; empty
// when it cannot be read.
std::vector<std::string> arguments();
// Another process's, the same way; nothing when it cannot be read (ended, or not the reader's to see).
std::optional<std::vector<std::string>> arguments(pid_t pid);

// A pidfd on `pid`: it names the process rather than its number, and turns readable once the
// process has ended (exited, reaped or not). -1 with errno set where there is none (ESRCH: no such
// process).
int openPidfd(pid_t pid);
// One poll(2) of `fds` without waiting; false when it fails.
bool pollNow(std::vector<pollfd>& fds);

// Processes held by a pidfd each, under a key of the caller's, with what the caller keeps of each
// while it lives. One poll(2) tells which of them still run, where asking /proc costs several reads
// each. In rounds: beginRound() lets go of the processes that ended since (of all of them when the
// poll fails, so each is looked at afresh), and endRound() of those not met during the round.
// Thread safety: one object per thread.
template <class Key, class Value>
class HeldProcesses {
public:
    HeldProcesses() = default;
    ~HeldProcesses() { clear(); }
    HeldProcesses(const HeldProcesses&) = delete;
    HeldProcesses& operator=(const HeldProcesses&) = delete;

    // Whether every held process still runs; no when the poll fails.
    bool allRunning() const {
        std::vector<pollfd> fds;
        return pollAll(fds) && std::none_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; });
    }

    void beginRound() {
        std::vector<pollfd> fds;
        const bool polled = pollAll(fds);
        size_t i = 0;
        std::erase_if(held_, [&](Held& held) {
            held.met = false;
            if (polled && fds[i++].revents == 0) return false;
            ::close(held.fd);
            return true;
        });
    }

    // What is kept for `key`, which counts as met this round; null when it is not held. Valid until
    // the next hold() or round.
    Value* find(const Key& key) {
        auto it = at(key);
        if (it == held_.end() || !(it->key == key)) return nullptr;
        it->met = true;
        return &it->value;
    }

    // Holds the process of `pidfd` (from openPidfd, taken over) under `key`, met this round.
    void hold(const Key& key, int pidfd, Value value) {
        auto it = at(key);
        if (it != held_.end() && it->key == key) {
            ::close(it->fd);
            *it = Held{key, pidfd, std::move(value), true};
            return;
        }
        held_.insert(it, Held{key, pidfd, std::move(value), true});
    }

    void endRound() {
        std::erase_if(held_, [](const Held& held) {
            if (held.met) return false;
            ::close(held.fd);
            return true;
        });
    }

    // Lets every process go.
    void clear() {
        for (const Held& held : held_) ::close(held.fd);
        held_.clear();
    }

    size_t size() const { return held_.size(); }

private:
    // Every held descriptor, in the order kept.
    bool pollAll(std::vector<pollfd>& fds) const {
        fds.clear();
        fds.reserve(held_.size());
        for (const Held& held : held_) fds.push_back({held.fd, POLLIN, 0});
        return fds.empty() || pollNow(fds);
    }

    struct Held {
        Key key;
        int fd = -1;
        Value value;
        bool met = false;
    };
    // Sorted by key: a round goes through all of them and looks each one up, which a contiguous
    // array serves with fewer cache misses than a tree.
    std::vector<Held> held_;
    auto at(const Key& key) {
        return std::lower_bound(held_.begin(), held_.end(), key, [](const Held& h, const Key& k) { return h.key < k; });
    }
};

// Start times remembered while each process lives, for a caller that asks for the same processes
// again and again (a poll, every second): a round's start times are those of reading /proc afresh.
// What is remembered is the time after boot; the boot time is read at the start of each round, so a
// step of the wall clock between rounds moves every start time with it, as a fresh read would.
// Processes not asked for during a round are let go at its end.
// Thread safety: one object per thread.
class StartTimes {
public:
    void beginRound();
    // As ProcessInfo::startTime, from memory while the process has not exited since it was read;
    // nullopt for a process that has exited and waits to be reaped.
    std::optional<double> startTime(pid_t pid);
    void endRound() { held_.endRound(); }
    // Lets every process go.
    void clear() { held_.clear(); }

    // At most this many processes are held; beyond them start times are read every time.
    static constexpr size_t maxHeld = 128;

private:
    HeldProcesses<pid_t, double> held_;  // seconds after boot
    std::optional<double> boot_;         // of this round
};

}  // namespace platform::ProcessInfo
