#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/ProcStat.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

TEST(ProcessInfo, LivenessOfOwnForeignAndEndedProcesses) {
    EXPECT_TRUE(ProcessInfo::isAlive(::getpid()));
    EXPECT_FALSE(ProcessInfo::isAlive(0));
    EXPECT_FALSE(ProcessInfo::isAlive(-1));

    auto child = Process::launch({.path = "/bin/true"});
    pid_t pid = child.pid();
    child.waitUntilExit();
    EXPECT_FALSE(ProcessInfo::isAlive(pid));
    EXPECT_FALSE(ProcessInfo::startTime(pid));
}

TEST(ProcessInfoAsRoot, AProcessWeMayNotSignalStillCountsAsAlive) {
    TOVREL_NEEDS_ROOT("only root can become another user");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As nobody, signalling init fails with EPERM; it is alive all the same.
        if (::setuid(65534) != 0) ::_exit(2);
        ::_exit(ProcessInfo::isAlive(1) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Fields are counted from the last ')': a command name may hold blanks and parentheses itself.
TEST(ProcStat, FieldsAfterTheCommandName) {
    const std::string tail = " S 41 42 42 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 987654 0 0\n";
    struct Case {
        std::string text;
        int index;
        std::optional<std::string> value;
    } cases[] = {
        {"42 (sh)" + tail, ProcStat::stateField, "S"},
        {"42 (sh)" + tail, ProcStat::parentField, "41"},
        {"42 (sh)" + tail, ProcStat::startTimeField, "987654"},
        {"42 (a) (b c)" + tail, ProcStat::parentField, "41"},
        {"42 (a) (b c)" + tail, ProcStat::startTimeField, "987654"},
        {"42 (sh)" + tail, 26, std::nullopt},  // past the last field
        {"42 (sh) S 41", ProcStat::startTimeField, std::nullopt},
        {"42 (sh) S 41", ProcStat::parentField, "41"},
        {"42 sh S 41", ProcStat::stateField, std::nullopt},  // no name in parentheses
        {"42 (sh)" + tail, 2, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcStat::field(c.text, c.index), c.value) << c.text << " field " << c.index;
}

TEST(ProcessInfo, StartTimeAndParent) {
    auto own = ProcessInfo::startTime(::getpid());
    ASSERT_TRUE(own);
    double now = double(std::time(nullptr));
    EXPECT_LE(*own, now + 1);
    EXPECT_GT(*own, now - 24 * 3600.0);
    EXPECT_NEAR(*ProcessInfo::startTime(::getpid()), *own, 1e-3);
    // Stable to the tick: it identifies the process.
    EXPECT_EQ(ProcessInfo::startTimeAfterBoot(::getpid()), ProcessInfo::startTimeAfterBoot(::getpid()));
    EXPECT_NEAR(*ProcessInfo::bootTime() + *ProcessInfo::startTimeAfterBoot(::getpid()), *own, 1e-3);

    auto child = Process::launch({.path = "/bin/sleep", .args = {"30"}});
    auto childStart = ProcessInfo::startTime(child.pid());
    ASSERT_TRUE(childStart);
    // Order by the ticks since boot: a child started within our own tick has our start time, and
    // the boot time read for each of the two may differ by the clock's slew in between.
    EXPECT_GE(*ProcessInfo::startTimeAfterBoot(child.pid()), *ProcessInfo::startTimeAfterBoot(::getpid()));
    EXPECT_GE(*childStart, *own - 1e-3);
    EXPECT_EQ(ProcessInfo::parentPid(child.pid()), ::getpid());
    EXPECT_EQ(ProcessInfo::parentPid(::getpid()), ::getppid());
    child.kill();
    child.waitUntilExit();
    EXPECT_FALSE(ProcessInfo::parentPid(child.pid()));
}

// A process's descendants are its children and theirs, with their start times; a process that ended,
// or a pid asked for as one that started earlier than it did, has none; a child that has exited and
// waits to be reaped is none.
TEST(ProcessInfo, Descendants) {
    auto shell = Process::launch({.path = "/bin/sh", .args = {"-c", "sleep 30 & sh -c 'sleep 31' & wait"}});
    std::vector<ProcessInfo::Descendant> found;
    for (int i = 0; i < 500 && found.size() < 3; ++i) {
        found = ProcessInfo::descendants(shell.pid());
        if (found.size() < 3) ::usleep(10 * 1000);
    }
    ASSERT_EQ(found.size(), 3u) << "two sleeps, one of them a grandchild";
    const double shellStart = *ProcessInfo::startTimeAfterBoot(shell.pid());
    int grandchildren = 0;
    for (const auto& d : found) {
        EXPECT_GE(d.startAfterBoot, shellStart);
        EXPECT_EQ(ProcessInfo::startTimeAfterBoot(d.pid), d.startAfterBoot);
        if (d.parent != shell.pid()) ++grandchildren;
    }
    EXPECT_EQ(grandchildren, 1);
    EXPECT_EQ(ProcessInfo::children(shell.pid()).size(), 2u) << "its own children alone";
    for (const auto& c : ProcessInfo::children(shell.pid())) EXPECT_EQ(c.parent, shell.pid());
    EXPECT_EQ(ProcessInfo::descendants(shell.pid(), shellStart).size(), 3u);
    EXPECT_TRUE(ProcessInfo::descendants(shell.pid(), shellStart - 0.5).empty()) << "a later process under the pid";
    EXPECT_TRUE(ProcessInfo::descendants(0).empty());

    // A shell that runs a child and then becomes a process that never reaps it.
    auto keeper = Process::launch({.path = "/bin/sh", .args = {"-c", "sleep 0 & exec sleep 30"}});
    const std::string own = std::to_string(keeper.pid());
    ASSERT_TRUE(testenv::waitFor([&] {
        std::ifstream list("/proc/" + own + "/task/" + own + "/children");
        pid_t child = 0;
        return list >> child && ProcessInfo::isZombie(child);
    }));
    EXPECT_TRUE(ProcessInfo::children(keeper.pid()).empty()) << "a zombie is no child";
    keeper.kill();
    keeper.waitUntilExit();

    shell.kill();
    shell.waitUntilExit();
    EXPECT_TRUE(ProcessInfo::descendants(shell.pid()).empty()) << "an ended process has no children";
    for (const auto& d : found) ::kill(d.pid, SIGKILL);
}

// A remembered start time stands only while its process does: once the process has ended (reaped or
// not), the next round reads the process table again and finds what is there now.
TEST(ProcessInfo, StartTimesAreKeptOnlyWhileTheProcessLives) {
    ProcessInfo::StartTimes times;
    auto child = Process::launch({.path = "/bin/sleep", .args = {"60"}});
    const pid_t pid = child.pid();
    times.beginRound();
    const auto first = times.startTime(pid);
    ASSERT_TRUE(first);
    EXPECT_NEAR(*first, *ProcessInfo::startTime(pid), 1e-3);
    EXPECT_FALSE(times.startTime(-1));
    times.endRound();

    times.beginRound();
    EXPECT_NEAR(*times.startTime(pid), *first, 1e-3);
    times.endRound();

    child.terminate();
    child.waitUntilExit();
    times.beginRound();
    EXPECT_FALSE(times.startTime(pid));
    times.endRound();
}

// Of several processes held, held in no particular order, a round lets go of exactly the one that
// ended, and the end of a round of exactly those it did not meet; the others keep what was held.
TEST(ProcessInfo, HeldProcessesLetGoOfExactlyThoseThatEnded) {
    std::vector<Process> children;
    for (int i = 0; i < 3; ++i) children.push_back(Process::launch({.path = "/bin/sleep", .args = {"60"}}));
    std::sort(children.begin(), children.end(), [](const Process& a, const Process& b) { return a.pid() < b.pid(); });
    ProcessInfo::HeldProcesses<pid_t, int> held;
    held.beginRound();
    for (int i : {2, 0, 1}) held.hold(children[i].pid(), ProcessInfo::openPidfd(children[i].pid()), i);
    held.endRound();
    ASSERT_EQ(held.size(), 3u);

    children[1].terminate();
    children[1].waitUntilExit();
    held.beginRound();
    EXPECT_EQ(held.find(children[1].pid()), nullptr) << "the one that ended";
    for (int i : {0, 2}) {
        const int* value = held.find(children[i].pid());
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(*value, i);
    }
    held.endRound();
    EXPECT_EQ(held.size(), 2u);

    held.beginRound();
    ASSERT_NE(held.find(children[2].pid()), nullptr);
    held.endRound();
    EXPECT_EQ(held.size(), 1u) << "the one not met this round";
    for (int i : {0, 2}) children[i].terminate();
}

// A step of the wall clock moves the boot time by the step, and with it every start time counted
// from 1970, also one remembered from an earlier round; the start after boot stays as it was.
TEST(ProcessInfo, AStepOfTheWallClockMovesStartTimesAtTheNextRound) {
    struct Unshift {
        ~Unshift() { ProcessInfo::setBootTimeShiftForTesting(0); }
    } unshift;
    ProcessInfo::StartTimes times;
    auto child = Process::launch({.path = "/bin/sleep", .args = {"60"}});
    const pid_t pid = child.pid();
    const auto after = ProcessInfo::startTimeAfterBoot(pid);
    ASSERT_TRUE(after);
    times.beginRound();
    const auto first = times.startTime(pid);
    ASSERT_TRUE(first);
    times.endRound();

    ProcessInfo::setBootTimeShiftForTesting(-60);  // the clock was set back a minute
    EXPECT_NEAR(*ProcessInfo::startTime(pid), *first - 60, 1e-3);
    EXPECT_EQ(ProcessInfo::startTimeAfterBoot(pid), after);
    times.beginRound();
    EXPECT_NEAR(*times.startTime(pid), *first - 60, 1e-3) << "what is remembered follows the step";
    times.endRound();
    child.terminate();
    child.waitUntilExit();
}

}  // namespace
