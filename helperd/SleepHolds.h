#pragma once
// Who wants system sleep off: every application process whose "enable" was carried out and that has
// neither released it with its own "disable" nor ended, and root, with a flag of its own (root's
// "enable" stands for no process, so it lasts until root's "disable", which clears every hold). Sleep
// stays off while any hold remains; the daemon switches it back on when the last one goes.
//
// An application's hold is its pidfd, which the daemon waits on to learn that it ended: a crashed or
// killed application can no longer switch sleep back on itself. The holds own those pidfds and close
// them when a hold goes. Single-threaded use by the serving loop.

#include <sys/types.h>
#include <vector>

namespace helperd {

class SleepHolds {
public:
    struct Application {
        pid_t pid;
        int pidfd;
    };

    SleepHolds() = default;
    ~SleepHolds();
    SleepHolds(const SleepHolds&) = delete;
    SleepHolds& operator=(const SleepHolds&) = delete;

    // Takes `pidfd`. A hold kept for the same process id is replaced: it is this process's own, held
    // anew (its watchdog re-sends "enable"), or one of a process that ended and whose id was reused.
    void holdApplication(pid_t pid, int pidfd);
    // Whether the process of `pidfd`, id `pid`, holds sleep off: a hold of that id whose process
    // runs, while the process of `pidfd` runs too. Two running processes never share an id, so a
    // process that took over the id of one that ended is never taken for it.
    bool holdsOff(pid_t pid, int pidfd) const;
    // That process's own hold goes, if it has one.
    void releaseOwn(pid_t pid, int pidfd);
    // The hold of that process id, if there is one, goes: its process has ended.
    void releaseApplication(pid_t pid);
    void holdRoot() { root_ = true; }
    // Every hold goes, root's included.
    void releaseAll();

    bool any() const { return root_ || !applications_.empty(); }
    const std::vector<Application>& applications() const { return applications_; }

private:
    std::vector<Application> applications_;
    bool root_ = false;
};

}  // namespace helperd
