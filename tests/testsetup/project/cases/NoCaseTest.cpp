// No case at all, as an entry left by a renamed suite runs: the entry failed.
#include <gtest/gtest.h>
