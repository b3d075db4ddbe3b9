// Every case skips, and then the program crashes on its way out: the entry failed.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {
struct CrashOnExit {
    ~CrashOnExit() { std::abort(); }
} crashOnExit;
}  // namespace

TEST(CrashesAtExit, Skips) { GTEST_SKIP() << "skipped before the crash"; }
