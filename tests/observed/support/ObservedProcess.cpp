/*
 * Launches the helper process and blocks until its ready file appears, so a test can probe it
 * straight after construction. Ending it kills and reaps it, whether the test asks or the
 * destructor does.
 */
#include "tests/observed/support/ObservedProcess.h"

#include "platform/Files.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <unistd.h>

ObservedProcess::ObservedProcess(Mode mode, const std::string& marker, const std::string& readyDir) {
    const char* word = mode == Mode::busy ? "busy" : mode == Mode::listen ? "listen" : "connect";
    const std::string ready = readyDir + "/" + marker + ".ready";
    // One left by an earlier process of the same marker would read as this one being ready.
    (void)platform::Files::removeItemQuietly(ready);
    process_.emplace(platform::Process::launch(
        {.path = OBSERVED_PROCESS, .args = {word, marker, ready}, .out = platform::Output::Null}));
    // A timeout records a failure but does not stop the test, since gtest's fatal assertions
    // cannot be used in a constructor.
    EXPECT_TRUE(testenv::waitFor([&] { return platform::Files::exists(ready); })) << "helper not ready";
}

ObservedProcess::~ObservedProcess() { end(); }

void ObservedProcess::end() {
    // Makes a second call harmless: the destructor calls this again after a test has ended the
    // process itself.
    if (ended_) return;
    ended_ = true;
    process_->kill();
    process_->waitUntilExit();
}

std::string uniqueMarker(const std::string& what) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "tovrel-observed-" + what + "-" + (info ? std::string(info->name()) : "x") + "-" +
           std::to_string(::getpid());
}
