// A case that passes beside one that skips: the entry passed, and the skip is still listed with its
// reason. A second suite gives a second entry; the test renames it and builds again, after which the
// entry must be gone.
#include <gtest/gtest.h>

TEST(Renamed, Passes) { EXPECT_EQ(1 + 1, 2); }
TEST(Renamed, Skips) { GTEST_SKIP() << "a reason of its own"; }
TEST(RenamedAsRoot, Passes) {}
