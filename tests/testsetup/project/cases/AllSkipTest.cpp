// Every case skips, each saying why: the entry is skipped.
#include <gtest/gtest.h>

TEST(AllSkip, First) { GTEST_SKIP() << "the first reason"; }
TEST(AllSkip, Second) { GTEST_SKIP() << "the second reason,\non two lines"; }
