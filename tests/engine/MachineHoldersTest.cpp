// What a process holds on the simulated Mac dies with that process: an exited holder that nobody has
// reaped yet is gone, and so is an entry whose process id now names a process that started at
// another time, however close.

#include "platform/ProcessInfo.h"
#include "sim/Machine.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using sim::Json;
using sim::Machine;

Json entryWithStart(pid_t pid, double start) {
    Json e = Json::object();
    e["pid"] = pid;
    e["pidStart"] = start;
    return e;
}

TEST(MachineHolders, OnlyTheLiveProcessThatMadeTheEntryHoldsIt) {
    // A child that has exited and stays unreaped while the cases run.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    ASSERT_TRUE(testenv::waitFor([&] { return platform::ProcessInfo::isZombie(zombie); }));
    const double ownStart = *platform::ProcessInfo::startTimeAfterBoot(::getpid());

    struct Case {
        const char* name;
        Json entry;
        bool alive;
    };
    const Case cases[] = {
        {"its own process", Machine::holderEntry(), true},
        {"an exited holder not yet reaped", Machine::holderEntry(zombie), false},
        {"the same pid, started 10 ms apart", entryWithStart(::getpid(), ownStart + 0.01), false},
        {"the same pid, started 10 ms earlier", entryWithStart(::getpid(), ownStart - 0.01), false},
        {"a start time that was never known", entryWithStart(::getpid(), 0.0), true},
        {"nobody's entry", Json{{"id", 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Machine::holderAlive(c.entry), c.alive) << c.entry.dump();
    }

    // read() leaves the zombie's entry out of the state, as it does a reaped one's.
    testenv::TempHome home;
    Machine::update([&](Json& state) {
        state["assertions"] = Json::array({Machine::holderEntry(zombie), Machine::holderEntry()});
    });
    const Json kept = Machine::read()["assertions"];
    ASSERT_EQ(kept.size(), 1u) << kept.dump();
    EXPECT_EQ(kept[0]["pid"], ::getpid());

    int status;
    ::waitpid(zombie, &status, 0);
}

// A holder seen alive by one read and ending before the next is left out by it, though the state's
// text is the same.
TEST(MachineHolders, AHolderThatEndsBetweenReadsOfTheSameStateIsLeftOut) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    testenv::TempHome home;
    Machine::update([&](Json& state) {
        state["assertions"] = Json::array({Machine::holderEntry(holder), Machine::holderEntry()});
    });
    EXPECT_EQ(Machine::read()["assertions"].size(), 2u);
    EXPECT_EQ(Machine::readShared()->at("assertions").size(), 2u);

    ::close(go[1]);  // it exits, and stays unreaped while the state is read again
    ASSERT_TRUE(testenv::waitFor([&] { return platform::ProcessInfo::isZombie(holder); }));
    const Json kept = Machine::read()["assertions"];
    ASSERT_EQ(kept.size(), 1u) << kept.dump();
    EXPECT_EQ(kept[0]["pid"], ::getpid());
    EXPECT_EQ(Machine::readShared()->at("assertions").size(), 1u);

    int status;
    ::waitpid(holder, &status, 0);
}

}  // namespace
