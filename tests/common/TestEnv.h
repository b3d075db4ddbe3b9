#pragma once
// Hermetic test surroundings: every test gets its own HOME and its own sim root (temporary folders
// removed afterwards), so nothing leaks between tests or onto the machine.

#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace testenv {

// Sets HOME and SIMMAC_ROOT to fresh temporary folders for its lifetime and restores them after.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    // Hands HOME and the sim root to an unprivileged user (the tests run as root) and lets it reach
    // them, so that a process of that user can play the application on this simulated Mac.
    void openTo(uid_t uid, gid_t gid);

    const std::string& home() const { return home_; }
    const std::string& simRoot() const { return simRoot_; }
    const std::string& dir() const { return base_; }  // parent of both, for a test's own files

private:
    std::string base_, home_, simRoot_;
    std::string oldHome_, oldSim_;
    bool hadHome_ = false, hadSim_ = false;
};

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The unprivileged account that tests run a process as when it must not be root.
inline constexpr uid_t nobodyUid = 65534;
inline constexpr gid_t nobodyGid = 65534;

// Runs `body` in a forked child as user and group `nobody` (no supplementary groups) and returns the
// text it returned. A child that throws answers "threw: <what>"; one that ends otherwise answers
// "exited <status>" or "killed by signal <n>".
std::string asUnprivilegedUser(const std::function<std::string()>& body);

// The build's executables (build/bin), for tests that run the program's own tools.
std::string binPath(const std::string& name);

// Runs `fn` on a thread of its own and waits at most `seconds` for it to return. When it has not
// returned by then, `release` runs every few milliseconds (to let it go, so the test can end)
// until it has. True when `fn` returned in time.
bool returnsWithin(double seconds, const std::function<void()>& fn, const std::function<void()>& release);
// Lets go a reader or writer blocked in opening the FIFO at `path`: opens the other end and closes it.
void releaseFifo(const std::string& path);

// Writes `bytes` over the existing file at `path`, in place: the same file, truncated and written
// again, as an editor or a script that does not replace files would. For checks that what was read
// of a file is not taken for its new contents.
void rewriteInPlace(const std::string& path, const std::string& bytes);

// While it lives, this process can open exactly `spare` more descriptors, as a process that has run
// out of them: the soft limit is lowered and every free number below it is taken. Made and ended on
// the test's thread while no other thread of the process opens or closes descriptors.
class ScarceDescriptors {
public:
    explicit ScarceDescriptors(int spare);
    ~ScarceDescriptors();
    ScarceDescriptors(const ScarceDescriptors&) = delete;
    ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;

private:
    rlimit old_{};
    std::vector<int> taken_;
};

// Polls `done` in real time every few milliseconds for at most `seconds`; for waiting on another
// process. Returns done().
bool waitFor(const std::function<bool()>& done, double seconds = 10.0);

}  // namespace testenv
