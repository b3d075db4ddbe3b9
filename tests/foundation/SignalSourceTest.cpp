// Signal sources: names, delivery through the main run loop in every mode, several sources for one
// signal, and delivery while serial-queue threads exist.

#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"
#include "platform/SignalSource.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <unistd.h>

using namespace platform;

namespace {

// Names must match exactly, with the SIG prefix and in capitals; anything else gives -1. SIGINFO
// shares the number of SIGPWR, so a source for one hears the other.
TEST(SignalNames, MapToThisPlatformsNumbers) {
    const struct {
        const char* name;
        int number;
    } cases[] = {
        {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT},
        {"SIGINFO", SIGPWR},  {"SIGPWR", SIGPWR},   {"USR1", -1},         {"sigusr1", -1},
        {"", -1},             {"SIGNOPE", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(signalNumber(c.name), c.number) << c.name;
    EXPECT_THROW(SignalSource("SIGNOPE", [] {}), std::invalid_argument);
    // SIGKILL is a real name, but the system lets no process block or catch it, so a source for it
    // could not work.
    EXPECT_THROW(SignalSource("SIGKILL", [] {}), std::invalid_argument);
    EXPECT_THROW(blockSignalsEarly({"SIGUSR1", "SIGNOPE"}), std::invalid_argument);
}

class SignalSourceTest : public ::testing::Test {
protected:
    // The main loop is shared by the whole process; resetting it on both sides keeps modes and
    // descriptors from passing between tests.
    void SetUp() override { RunLoop::resetMain(); }
    void TearDown() override { RunLoop::resetMain(); }
    RunLoop& loop() { return RunLoop::main(); }
};

TEST_F(SignalSourceTest, DeliversOnTheMainLoopWhileAMenuIsOpen) {
    int got = 0;
    SignalSource source("SIGUSR1", [&] { ++got; });
    loop().pushMode(RunLoopMode::EventTracking);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    // The ten seconds are only a limit; the run ends as soon as the condition holds.
    EXPECT_TRUE(loop().runUntil([&] { return got == 1; }, 10));
    loop().popMode();
}

TEST_F(SignalSourceTest, EverySourceOfTheSignalHearsIt) {
    int first = 0, second = 0;
    auto a = std::make_unique<SignalSource>("SIGINFO", [&] { ++first; });
    SignalSource b("SIGINFO", [&] { ++second; });
    ASSERT_EQ(::kill(::getpid(), SIGPWR), 0);
    EXPECT_TRUE(loop().runUntil([&] { return first == 1 && second == 1; }, 10));
    // Dropping one source must not end delivery to the other: the second counter reaches 2 while
    // the first stays at 1.
    a.reset();
    ASSERT_EQ(::kill(::getpid(), SIGPWR), 0);
    EXPECT_TRUE(loop().runUntil([&] { return second == 2; }, 10));
    EXPECT_EQ(first, 1);
}

TEST_F(SignalSourceTest, ReachesTheLoopWhenSentFromAQueueThreadAndEvenIfIgnored) {
    // An "ignore" disposition would discard the signal before signalfd could see it.
    ::signal(SIGUSR2, SIG_IGN);
    int got = 0;
    SignalSource source("SIGUSR2", [&] { ++got; });
    SerialQueue queue("test.sender");
    // kill addresses the process, so any thread that leaves the signal unblocked could take it. It
    // stays pending for the loop because the queue's thread blocks it too.
    queue.sync([] { ::kill(::getpid(), SIGUSR2); });
    EXPECT_TRUE(loop().runUntil([&] { return got == 1; }, 10));
}

TEST_F(SignalSourceTest, OutlivingItsLoopLeavesTheNextLoopsSourcesAlone) {
    auto source = std::make_unique<SignalSource>("SIGUSR1", [] {});
    RunLoop::resetMain();
    // The source still belongs to the loop that was reset. A new pipe takes the lowest free
    // descriptor numbers, which may be ones the old loop used, so cleaning up by number alone
    // could hit the wrong registration.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int calls = 0;
    loop().addDescriptor(fds[0], RunLoopMode::Common, [&] {
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ++calls;
    });
    source.reset();
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    // The byte written above is waiting, so one pass calls the handler once, provided its
    // registration outlived the source.
    loop().dispatch();
    EXPECT_EQ(calls, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
