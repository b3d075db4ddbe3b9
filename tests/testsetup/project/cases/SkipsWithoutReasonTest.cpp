// A case that skips without saying why: the entry failed.
#include <gtest/gtest.h>

TEST(SkipsWithoutReason, Skips) { GTEST_SKIP(); }
