// Every case skips, and one left memory behind: under the sanitizer its report at exit makes the
// entry fail; without it the entry is skipped.
#include <gtest/gtest.h>

namespace {
int* volatile kept = nullptr;
}  // namespace

TEST(Leaks, Skips) {
    kept = new int[16]();
    kept = nullptr;
    GTEST_SKIP() << "skipped after the leak";
}
