/*
 * Runs small system tools as child processes to check how they are started, read, bounded in time
 * and ended, and then checks how macOS tool paths are mapped to local ones. Many cases use
 * runToCompletion, which gathers start, status, output and timeout in one result; others hold the
 * Process from Process::launch and do the reading, signalling and waiting themselves. A status is
 * the exit code, or 128 plus the signal number. Tests that change the environment or the signal
 * mask, which other tests share, undo the change themselves.
 */
#include "platform/Process.h"
#include "platform/ToolPaths.h"

#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <pthread.h>

using namespace platform;

namespace {

// Both streams go to pipes, so that the result's out and err hold what the child wrote.
ProcessSpec piped(std::string path, std::vector<std::string> args) {
    return ProcessSpec{.path = std::move(path), .args = std::move(args), .out = Output::Pipe, .err = Output::Pipe};
}

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    std::vector<std::string> args{"$HOME", "a b", "*", "x; echo injected", "'q'", ""};
    // printf applies its format again for each further argument, so each one appears in its own
    // brackets and the empty one shows as []. The doubled backslash leaves the \n for printf to
    // interpret.
    auto r = runToCompletion(piped("/usr/bin/printf", {"[%s]\\n", args[0], args[1], args[2], args[3], args[4], args[5]}));
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[$HOME]\n[a b]\n[*]\n[x; echo injected]\n['q']\n[]\n");
    EXPECT_FALSE(r.timedOut);
}

TEST(Process, ReadsBothPipesTogetherSoALargeOutputCannotBlockTheChild) {
    // More than a pipe holds on each stream, the error stream first: reading one pipe to its end
    // before the other would hang.
    auto r = runToCompletion(
        piped("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; echo done >&2"}));
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 200000u);
    // The 300000 zero bytes are followed by the five of "done" and its newline.
    EXPECT_EQ(r.err.size(), 300005u);

    // The same must hold for a caller that reads by hand. The reading comes before the wait,
    // because a child blocked on a full pipe would never exit.
    auto p = Process::launch(piped("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; echo out"}));
    std::string out, err;
    p.readToEnd(&out, &err);
    EXPECT_EQ(p.waitUntilExit(), 0);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err.size(), 300000u);
}

TEST(Process, ExitStatusesAndSignals) {
    // In the last two scripts the shell signals itself through $$, giving 128 + 9 = 137 and 128 +
    // 15 = 143.
    struct Case {
        const char* script;
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const auto& c : cases) {
        auto r = runToCompletion({.path = "/bin/sh", .args = {"-c", c.script}});
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.status, c.status) << c.script;
    }
}

TEST(Process, StandardInputIsTheNullDeviceAndNullOutputIsDiscarded) {
    auto r = runToCompletion(piped("/bin/cat", {}));  // would wait for ever on an inherited terminal
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    auto quiet = runToCompletion({.path = "/bin/sh", .args = {"-c", "echo x; echo y >&2"}, .out = Output::Null,
                                  .err = Output::Pipe});
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "y\n");
}

TEST(Process, ExtraEnvironmentIsAddedAndOverridesTheInherited) {
    ::setenv("TOVREL_PROCESS_TEST", "parent", 1);
    auto r = runToCompletion({.path = "/bin/sh", .args = {"-c", "echo \"$TOVREL_PROCESS_TEST/$TOVREL_EXTRA/$HOME\""},
                              .out = Output::Pipe, .extraEnv = {"TOVREL_PROCESS_TEST=child", "TOVREL_EXTRA=1"}});
    ::unsetenv("TOVREL_PROCESS_TEST");
    EXPECT_EQ(r.out, "child/1/" + std::string(std::getenv("HOME")) + "\n");
}

TEST(Process, AProgramThatCannotStartIsReported) {
    const std::string missing = "/nonexistent/tool";
    // The same failure surfaces in two ways: runToCompletion returns with started false, while
    // Process::launch throws a ProcessError that names the path and carries the errno value.
    auto r = runToCompletion({.path = missing});
    EXPECT_FALSE(r.started);
    try {
        Process::launch({.path = missing});
        FAIL() << "launched";
    } catch (const ProcessError& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
        EXPECT_EQ(e.error, ENOENT);
    }
}

TEST(Process, TimeBoundEndsAHangingChild) {
    // The bound is in seconds: after 0.2 the sleep is sent SIGTERM, which it does not handle, so
    // it ends with 143.
    auto r = runToCompletion(piped("/bin/sleep", {"30"}), 0.2);
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 128 + SIGTERM);

    // A child that ignores SIGTERM is killed after the grace. (An ignored signal stays ignored
    // across exec, so no orphan outlives the shell.)
    auto stubborn = runToCompletion(piped("/bin/sh", {"-c", "trap '' TERM; echo ready; exec sleep 30"}), 2.0);
    // timedOut is set here too, with status 128 + 9 = 137, and what was written before the bound
    // is kept. The bound of 2 seconds leaves the shell time to set its trap and print before the
    // signal comes.
    EXPECT_TRUE(stubborn.timedOut);
    EXPECT_EQ(stubborn.status, 128 + SIGKILL);
    EXPECT_EQ(stubborn.out, "ready\n");

    auto quick = runToCompletion(piped("/bin/echo", {"hi"}), 30);
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.out, "hi\n");
}

TEST(Process, TerminateAndWaitEvenWhenTheParentBlocksTheSignal) {
    // Signal sources block their signals in the parent; the child must not inherit that.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The signal is blocked just around the launch, as a child by default starts with the mask of
    // the thread that creates it.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    auto p = Process::launch({.path = "/bin/sleep", .args = {"30"}});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

    EXPECT_TRUE(p.isRunning());
    // A bound of zero only asks: nullopt means that the child has not ended yet.
    EXPECT_EQ(p.waitFor(0), std::nullopt);
    p.terminate();
    EXPECT_EQ(p.waitFor(30), 128 + SIGTERM);
    EXPECT_FALSE(p.isRunning());
    EXPECT_EQ(p.terminationStatus(), 128 + SIGTERM);
    p.terminate();  // after the reap: no signal goes to whoever has the pid now
    // The system hands out an exit status once, so later calls have to answer with the one already
    // collected.
    EXPECT_EQ(p.waitUntilExit(), 128 + SIGTERM);
}

TEST(ToolPaths, MacPathsMapToTheStandInsOrThisMachinesTools) {
    const std::string bin = ToolPaths::binDir();
    EXPECT_FALSE(bin.empty());
    EXPECT_EQ(ToolPaths::resolve("/usr/bin/caffeinate"), bin + "/caffeinate");
    EXPECT_EQ(ToolPaths::resolve("/usr/sbin/ioreg"), bin + "/ioreg");
    EXPECT_EQ(ToolPaths::resolve("/usr/bin/pmset"), bin + "/pmset");
    EXPECT_EQ(ToolPaths::resolve("/bin/launchctl"), bin + "/launchctl");
    EXPECT_EQ(ToolPaths::resolve("/usr/bin/open"), bin + "/open");
    EXPECT_EQ(ToolPaths::resolve("/bin/ps"), "/bin/ps");
    EXPECT_EQ(ToolPaths::resolve("/usr/sbin/lsof"), "/usr/bin/lsof");
    EXPECT_EQ(ToolPaths::resolve("/usr/bin/printf"), "/usr/bin/printf");

    // The value is copied before setenv, which may invalidate the text getenv points to;
    // afterwards the pointer serves only to tell whether the variable was set.
    const char* old = std::getenv("TOVREL_BIN_DIR");
    std::string saved = old ? old : "";
    ::setenv("TOVREL_BIN_DIR", "/opt/stand-ins", 1);
    // The new directory takes effect although paths were resolved before, so the variable must not
    // be cached from the first call.
    EXPECT_EQ(ToolPaths::resolve("/usr/bin/caffeinate"), "/opt/stand-ins/caffeinate");
    // The installed application's files stay where the build installed them, whichever copy runs.
    EXPECT_EQ(ToolPaths::resolve("/Applications/Tovrel.app/Contents/Resources/tovrel.sh"), bin + "/Resources/tovrel.sh");
    // Lying inside the application's folder is not enough to be mapped: other.sh comes back as it
    // was given.
    EXPECT_EQ(ToolPaths::resolve("/Applications/Tovrel.app/Contents/Resources/other.sh"),
              "/Applications/Tovrel.app/Contents/Resources/other.sh");
    if (old) ::setenv("TOVREL_BIN_DIR", saved.c_str(), 1);
    else ::unsetenv("TOVREL_BIN_DIR");
}

}  // namespace
