// The test set-up itself: the small project in project/, whose tests are made by the same cmake
// helper and main as ours, is built and run by its own ctest. Each entry must read as the way it
// ended says, whatever else it printed or skipped: a failure is never taken for a skip, an entry
// whose cases all skip is skipped, one that runs no case fails. The summary lists every skipped case
// with its reason, and a renamed suite leaves no entry behind.

#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace Files = platform::Files;

class TestSetUp : public ::testing::Test {
protected:
    testenv::TempDir dir;
    const std::string source = dir.file("project");
    const std::string build = dir.file("build");

    void SetUp() override {
        std::filesystem::copy(TESTSETUP_SOURCE_DIR "/tests/testsetup/project", source,
                              std::filesystem::copy_options::recursive);
    }

    // Runs a command to its end; its output (standard error after standard output) goes to `out`.
    // False, with the output, when it failed.
    ::testing::AssertionResult run(const std::vector<std::string>& command, std::string* out = nullptr) {
        const platform::RunResult r = platform::runToCompletion(
            {.path = command[0],
             .args = {command.begin() + 1, command.end()},
             .out = platform::Output::Pipe,
             .err = platform::Output::Pipe},
            500);
        if (out) *out = r.out + r.err;
        if (r.started && !r.timedOut && r.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << command[0] << " " << (command.size() > 1 ? command[1] : "")
                                             << (r.timedOut ? " timed out" : " failed") << ":\n"
                                             << r.out << r.err;
    }

    // What ctest made of each entry, from its progress lines: passed, skipped or failed.
    static std::map<std::string, std::string> outcomes(const std::string& ctestOutput) {
        std::map<std::string, std::string> found;
        static const std::regex line(R"(Test +#[0-9]+: (\S+) \.+(.*))");
        std::istringstream in(ctestOutput);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (!std::regex_search(l, m, line)) continue;
            const std::string result = m[2];
            found[m[1]] = result.find("Passed") != std::string::npos      ? "passed"
                          : result.find("***Skipped") != std::string::npos ? "skipped"
                                                                             : "failed";
        }
        return found;
    }

    // The entries ctest knows, from its listing.
    std::vector<std::string> entries() {
        std::string listing;
        EXPECT_TRUE(run({TESTSETUP_CTEST, "--test-dir", build, "-N"}, &listing));
        std::vector<std::string> names;
        static const std::regex line(R"(Test +#[0-9]+: (\S+))");
        std::istringstream in(listing);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_search(l, m, line)) names.push_back(m[1]);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::vector<std::string> sortedLines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

TEST_F(TestSetUp, EachEntryReadsAsItsRunEnded) {
    std::vector<std::string> configure = {TESTSETUP_CMAKE, "-G", "Ninja", "-S", source, "-B", build,
                                           "-DTOVREL_SOURCE_DIR=" TESTSETUP_SOURCE_DIR,
                                           "-DCMAKE_CXX_COMPILER=" TESTSETUP_CXX};
    if (TESTSETUP_SANITIZE) {
        configure.push_back("-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer");
        configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined");
    }
    ASSERT_TRUE(run(configure));
    ASSERT_TRUE(run({TESTSETUP_CMAKE, "--build", build, "-j2"}));

    std::string out;
    EXPECT_FALSE(run({TESTSETUP_CTEST, "--test-dir", build, "-j2"}, &out)) << "some entries fail";
    const std::map<std::string, std::string> expected = {
        {"cases.AllSkipTest", "skipped"},
        {"cases.CrashesAtExitTest", "failed"},
        {"cases.FailsAfterASkipTest.asRoot", "failed"},
        // Only the sanitizer sees the leak.
        {"cases.LeaksTest", TESTSETUP_SANITIZE ? "failed" : "skipped"},
        {"cases.NoCaseTest", "failed"},
        {"cases.RenamedTest", "passed"},
        {"cases.RenamedTest.asRoot", "passed"},
        {"cases.SkipsWithoutReasonTest", "failed"},
        {"cases.SuiteSetUpFailsTest", "failed"},
    };
    EXPECT_EQ(outcomes(out), expected) << out;

    std::string summary;
    ASSERT_TRUE(run({"/bin/bash", TESTSETUP_SOURCE_DIR "/scripts/skipped.sh",
                     build + "/Testing/Temporary/LastTest.log"},
                    &summary));
    std::vector<std::string> listed = {
                                        "  cases.AllSkipTest: AllSkip.First: the first reason",
                                        "  cases.AllSkipTest: AllSkip.Second: the second reason, on two lines",
                                        "  cases.CrashesAtExitTest: CrashesAtExit.Skips: skipped before the crash",
                                        "  cases.FailsAfterASkipTest.asRoot: FailsAfterASkipAsRoot.Skips: needs root: "
                                        "to stand for a root-only case",
                                        "  cases.LeaksTest: Leaks.Skips: skipped after the leak",
                                        "  cases.RenamedTest: Renamed.Skips: a reason of its own",
                                        "  cases.SkipsWithoutReasonTest: SkipsWithoutReason.Skips: (no reason given: "
                                        "a case that skips must say why)",
                                        "  cases.SuiteSetUpFailsTest: SuiteSetUpFails.First: its suite's set-up failed",
                                        "  cases.SuiteSetUpFailsTest: SuiteSetUpFails.Second: its suite's set-up failed",
                                        "9 test case(s) skipped:",
                                    };
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(sortedLines(summary), listed) << summary;

    // The second suite renamed: the next build remakes the entries, and its own is gone rather than
    // left running nothing.
    std::string renamed = Files::read(source + "/cases/RenamedTest.cpp").value();
    renamed.replace(renamed.find("TEST(RenamedAsRoot,"), 19, "TEST(Renamed2,");
    Files::writeAtomically(source + "/cases/RenamedTest.cpp", renamed);
    ASSERT_TRUE(run({TESTSETUP_CMAKE, "--build", build, "-j2"}));
    const std::vector<std::string> names = entries();
    EXPECT_NE(std::find(names.begin(), names.end(), "cases.RenamedTest"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "cases.RenamedTest.asRoot"), names.end());
    EXPECT_TRUE(run({TESTSETUP_CTEST, "--test-dir", build, "-R", "^cases\\.RenamedTest"}, &out));
    EXPECT_EQ(outcomes(out), (std::map<std::string, std::string>{{"cases.RenamedTest", "passed"}})) << out;
}

// The root check is one statement, as gtest's assertions are: an `else` after it is the caller's.
TEST(NeedsRoot, AnElseAfterItIsTheCallers) {
    bool elseRan = false;
    const bool takeTheCheck = false;
    if (takeTheCheck)
        TOVREL_NEEDS_ROOT("never reached");
    else
        elseRan = true;
    EXPECT_TRUE(elseRan);
}

}  // namespace
