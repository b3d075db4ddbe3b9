// The hook script's session lock on its own (resources/tovrel-source-hook-lock.sh), sourced by a
// small dash driver as the script sources it: one holder at a time whatever a killed hook left at
// the lock's name, a stalled holder taken over and its commit refused, a committed one waited for.
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Clock.h"
#include "tests/common/TestEnv.h"
#include "tests/receipts/support/HookScriptFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace Files = platform::Files;

// The driver takes the lock at $1 and does $2: "count" adds one to the number in file $3 between
// entering and leaving a folder that only one holder at a time can make, its token alone in the
// lock; "stall" stops itself
// while it holds, "stall-committed" once it has committed. Its exit status tells what failed:
// 3 no lock (lock_error on standard error), 4 lost at its commit, 5 another holder was in.
constexpr const char* kDriver = R"sh(set -f
. "$LOCK_UNIT"
LOCK_TRIES=${TRIES:-$LOCK_TRIES} LOCK_CAP=${CAP:-$LOCK_CAP}
lock_take "$1" || { echo "$lock_error" >&2; exit 3; }
case $2 in
    count)
        lock_commit || exit 4
        mkdir "$3.in" 2>/dev/null && [ "$(ls -A "$1")" = "$$.done" ] || exit 5
        n=$(cat "$3")
        echo $((n + 1)) >"$3"
        rmdir "$3.in" ;;
    stall) kill -s STOP $$ ;;
    stall-committed) lock_commit || exit 4; kill -s STOP $$ ;;
esac
lock_drop || exit 4
)sh";

class HookLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        unit = testenv::binPath("Resources/tovrel-source-hook-lock.sh");
        ASSERT_TRUE(Files::exists(unit)) << unit;
        driver = home.home() + "/driver.sh";
        Files::writeAtomically(driver, kDriver);
        lock = home.home() + "/.tovrel-lock.s1";
        counter = home.home() + "/count";
        Files::writeAtomically(counter, "0\n");
    }

    // A driver doing `what`; a short bound (5 naps) keeps the cases that wait for it quick.
    platform::Process start(const std::string& what, std::vector<std::string> env = {"TRIES=5"}) {
        env.push_back("LOCK_UNIT=" + unit);
        return platform::Process::launch({.path = "/usr/bin/dash",
                                          .args = {driver, lock, what, counter},
                                          .err = platform::Output::Pipe,
                                          .extraEnv = std::move(env)});
    }
    static int finish(platform::Process& p, std::string* err = nullptr, double guard = 60) {
        std::string e;
        p.readToEnd(nullptr, &e);
        auto status = p.waitFor(guard);
        if (!status) p.kill();
        if (err) *err = e;
        return status.value_or(-1);
    }
    // A process that is gone, whose pid a lock left behind names.
    static std::string gonePid() {
        auto gone = platform::Process::launch({.path = "/bin/true"});
        gone.waitFor(10);
        return std::to_string(gone.pid());
    }
    static bool waitUntil(const std::function<bool()>& done, double seconds = 60) {
        const double until = platform::systemClock().now() + seconds;
        while (!done()) {
            if (platform::systemClock().now() > until) return false;
            ::usleep(2000);
        }
        return true;
    }

    testenv::TempHome home;
    std::string unit, driver, lock, counter;
};

// Whatever stands at the lock's name, hooks at once all get the lock, one at a time, and leave no
// lock behind.
TEST_F(HookLockTest, OneHolderAtATimeWhateverALeftLockIs) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> leave;
    } cases[] = {
        {"nothing", [](const std::string&) {}},
        {"a token whose owner is gone", [](const std::string& l) { Files::createDirectories(l, 0700); Files::writeAtomically(l + "/" + gonePid(), ""); }},
        {"a committed token whose owner is gone",
         [](const std::string& l) { Files::createDirectories(l, 0700); Files::writeAtomically(l + "/" + gonePid() + ".done", ""); }},
        {"a folder its maker never named", [](const std::string& l) { Files::createDirectories(l, 0700); }},
        {"a file", [](const std::string& l) { Files::writeAtomically(l, "123\n"); }},
        {"a FIFO", [](const std::string& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }},
        {"a link", [](const std::string& l) { ASSERT_EQ(::symlink("/", l.c_str()), 0); }},
    };
    constexpr int kAtOnce = 6;
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.leave(lock);
        std::vector<platform::Process> hooks;
        for (int i = 0; i < kAtOnce; ++i) hooks.push_back(start("count"));
        for (auto& h : hooks) {
            std::string err;
            EXPECT_EQ(finish(h, &err), 0) << err;
        }
        expected += kAtOnce;
        EXPECT_EQ(Files::read(counter).value_or(""), std::to_string(expected) + "\n");
        EXPECT_FALSE(Files::exists(lock));
    }
}

// A holder that stalls before it commits has its lock taken over, and then changes nothing; one
// that stalls after is waited for: the lock stays its own however long the stall.
TEST_F(HookLockTest, AStalledHolderIsTakenOverOnlyBeforeItCommits) {
    {
        SCOPED_TRACE("stalled before its commit");
        auto holder = start("stall");
        ASSERT_TRUE(waitUntil([&] { return isStopped(holder.pid()); }));
        auto taker = start("count");
        std::string err;
        EXPECT_EQ(finish(taker, &err), 0) << err;
        EXPECT_EQ(Files::read(counter).value_or(""), "1\n");
        EXPECT_TRUE(isStopped(holder.pid())) << "taken over while its holder stood still";
        ::kill(holder.pid(), SIGCONT);
        EXPECT_EQ(finish(holder), 4) << "a holder whose lock was taken over commits nothing";
        EXPECT_FALSE(Files::exists(lock));
    }
    {
        SCOPED_TRACE("stalled after its commit");
        auto holder = start("stall-committed");
        ASSERT_TRUE(waitUntil([&] { return isStopped(holder.pid()); }));
        // Far more naps than the bound, and all of them fail.
        auto impatient = start("count", {"TRIES=5", "CAP=50"});
        std::string err;
        EXPECT_EQ(finish(impatient, &err), 3);
        EXPECT_NE(err.find("stayed taken"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        auto waiter = start("count");
        ::kill(holder.pid(), SIGCONT);
        EXPECT_EQ(finish(holder), 0);
        EXPECT_EQ(finish(waiter, &err), 0) << err;
        EXPECT_EQ(Files::read(counter).value_or(""), "2\n");
    }
}

// A folder at the lock's name holding what no lock holds is no lock to be had: the hook says so in
// one line and fails, once the bound has passed.
TEST_F(HookLockTest, AFolderHoldingSomethingElseIsNoLock) {
    Files::createDirectories(lock, 0700);
    Files::writeAtomically(lock + "/notes", "mine");
    auto h = start("count");
    std::string err;
    EXPECT_EQ(finish(h, &err), 3);
    EXPECT_NE(err.find(lock), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(Files::read(counter).value_or(""), "0\n");
    EXPECT_EQ(Files::read(lock + "/notes").value_or(""), "mine");
}

// lock_clear removes a killed hook's lock and never a running one's.
TEST_F(HookLockTest, ClearingRemovesOnlyTheLockOfAGoneOwner) {
    auto clear = [&] {
        return platform::runToCompletion(
            {.path = "/usr/bin/dash", .args = {"-c", "set -f; . \"$0\"; lock_clear \"$1\"", unit, lock}}, 30);
    };
    struct Case {
        std::string token;
        bool goes;
    } cases[] = {{gonePid(), true}, {gonePid() + ".done", true}, {std::to_string(::getpid()), false},
                 {std::to_string(::getpid()) + ".done", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        Files::createDirectories(lock, 0700);
        Files::writeAtomically(lock + "/" + c.token, "");
        clear();
        EXPECT_EQ(Files::exists(lock), !c.goes);
        Files::removeItem(lock);
    }
}

}  // namespace
