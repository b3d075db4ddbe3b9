#pragma once
// Hermetic test surroundings: every test gets its own HOME and its own sim root (temporary folders
// removed afterwards), so nothing leaks between tests or onto the machine.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// The first statement of a case, or of its fixture's SetUp, that cannot run without root; its suite's
// name ends in AsRoot, which gives it a ctest entry of its own (cmake/Tovrel.cmake). As an ordinary
// user it skips, with `why` as the one line a user reads. Written as gtest writes its assertions, so
// that an `else` after it cannot be taken for its own.
#define TOVREL_NEEDS_ROOT(why)   \
    switch (0)                   \
    case 0:                      \
    default:                     \
        if (::geteuid() == 0) {  \
        } else                   \
            GTEST_SKIP() << "needs root: " << why

// The first statement of a root case, after TOVREL_NEEDS_ROOT, in which the helper daemon must serve a
// process of an ordinary user as the application: `executable`, the program that plays it, must be
// installed as the application is (set-group-ID to a group of its own; scripts/setup.sh makes the
// group and the build, run as root, installs it). Where it is not, the daemon serves no such process,
// and the case skips, saying how to install.
#define TOVREL_NEEDS_INSTALLED_APPLICATION(executable)                                                    \
    switch (0)                                                                                           \
    case 0:                                                                                              \
    default:                                                                                             \
        if (const std::string tovrelExecutable_ = (executable);                                          \
            ::testenv::installedAsTheApplication(tovrelExecutable_)) {                                   \
        } else                                                                                           \
            GTEST_SKIP() << "needs the application installed: " << tovrelExecutable_                     \
                         << " is not set-group-ID to a group of its own (run scripts/setup.sh as root, " \
                            "then build again)"

namespace testenv {

// Whether `executable` is installed as the application is: a regular file owned by root,
// set-group-ID to a group other than root's.
bool installedAsTheApplication(const std::string& executable);

// Sets HOME and SIMMAC_ROOT to fresh temporary folders for its lifetime and restores them after.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    // Hands HOME and the sim root to an unprivileged user (the tests run as root) and lets it reach
    // them, so that a process of that user can play the application on this simulated Mac. The
    // build's executables go with them (see stageBinaries) and TOVREL_BIN_DIR names that copy for
    // the object's lifetime: the checkout may sit in a folder that only root may enter. An installed
    // start of the staged application ignores the variable and finds its tools beside itself.
    void openTo(uid_t uid, gid_t gid);

    const std::string& home() const { return home_; }
    const std::string& simRoot() const { return simRoot_; }
    const std::string& dir() const { return base_; }  // parent of both, for a test's own files

private:
    std::string base_, home_, simRoot_;
    std::string oldHome_, oldSim_, oldBin_;
    bool hadHome_ = false, hadSim_ = false, hadBin_ = false, staged_ = false;
};

// SIMMAC_ROOT names the machine `root` for the object's lifetime, and what it named before after: a
// test of two simulated Macs side by side steps from one to the other. A process started meanwhile
// (a child playing the application) is on that machine for good.
class MachineScope {
public:
    explicit MachineScope(const std::string& root);
    ~MachineScope();
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

// Puts the build's executables (build/bin and its Resources, without the benchmarks) into `folder`,
// readable and runnable by every user (stageExecutable). Returns `folder`.
std::string stageBinaries(const std::string& folder);
// Puts the file `from` at `to`, readable and runnable by every user: a hard link where the file
// system allows and its mode lets others run it, else a copy, so that it stays owned by whoever built
// it, with its mode, and an executable installed as the application stays installed so (its group
// and its set-group-ID bit).
void stageExecutable(const std::string& from, const std::string& to);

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

// The groups of a process of `nobody` that becomeUnprivilegedUser makes, which has no
// supplementary groups.
enum class GroupHeld {
    user,  // group `nobody` alone: any process of that user
    // `nobody` as its real group, the installed group of this executable as its effective and saved
    // group, as an untraced start of the installed application by that user gives it (group `nobody`
    // alone where this executable is not installed so, or the process does not hold its group)
    asTheApplication,
    // the installed group as its real, effective and saved group: a process that took the group
    // from one that held it whole, which no start of the application may give (the daemon refuses it)
    installedWhole,
};

// Runs `body` in a forked child as user `nobody` and returns the text it returned. A child that
// throws answers "threw: <what>"; one that ends otherwise answers "exited <status>" or "killed by
// signal <n>". By default the child plays the application, so that the helper daemon serves it: it
// holds the installed group as the application started by `nobody` does and is not dumpable, as
// the application makes itself. With any other `group` it is a process of that user holding it, and
// dumpable.
std::string asUnprivilegedUser(const std::function<std::string()>& body,
                               GroupHeld group = GroupHeld::asTheApplication);

// In a forked child of root: becomes user `nobody` without supplementary groups, holding `group`.
// False when a change failed.
bool becomeUnprivilegedUser(GroupHeld group);

// The build's executables (build/bin), for tests that run the program's own tools.
std::string binPath(const std::string& name);

// Runs `fn` on the calling thread and watches it from another for at most `seconds`. When it has
// not returned by then, `release` runs (on the watching thread) every few milliseconds, to let it
// go so the test can end, until it has. True when `fn` returned in time.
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
