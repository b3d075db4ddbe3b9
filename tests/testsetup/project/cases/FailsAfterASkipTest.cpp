// One case skips as a root-only case does for an ordinary user, the next fails: the entry failed.
#include <gtest/gtest.h>

TEST(FailsAfterASkipAsRoot, Skips) { GTEST_SKIP() << "needs root: to stand for a root-only case"; }
TEST(FailsAfterASkipAsRoot, Fails) { FAIL() << "a fault in the case after the skipped one"; }
