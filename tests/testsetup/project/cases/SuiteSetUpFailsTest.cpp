// The suite's set-up fails, as the installation of the simulated Mac can: gtest then skips every
// case of the suite without a word, and the run must still read as failed.
#include <gtest/gtest.h>

class SuiteSetUpFails : public testing::Test {
protected:
    static void SetUpTestSuite() { FAIL() << "the suite's set-up failed"; }
};

TEST_F(SuiteSetUpFails, First) {}
TEST_F(SuiteSetUpFails, Second) {}
