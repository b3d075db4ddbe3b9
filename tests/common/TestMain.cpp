// The entry of every test binary, in place of gtest's own. Its exit status alone says how the run
// went, so ctest never reads the output to tell a skip from a failure:
//   1   something failed: a case, a suite's or the program's set-up or tear-down; or no case ran at
//       all (a filter or a renamed suite that matches nothing); or a case skipped without a reason
//   77  every case that ran skipped (each ctest entry takes 77 for "skipped")
//   0   at least one case passed and none failed
// A crash, or a sanitizer's report at exit, ends the process by a signal or with the sanitizer's
// own status, which is never 77: those read as failures as well.
//
// A binary that carries the application's identity record (TOVREL_CODE_IDENTITY) speaks to the
// helper daemon as the application, so it starts as the application does: anew without the loader's
// injection variables when they are set (a shell's LD_LIBRARY_PATH), in the group it is installed
// set-group-ID to as the exec gave it, then not dumpable. The daemon refuses a peer started with
// them, not in that group or open to its own user's debugger. Every other binary runs as it was started.
//
// Every skipped case is listed at the end, one line each, "Skipped Suite.Case: reason", which
// scripts/test.sh gathers into its summary.

#include "platform/StartAsBuilt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Defined by TOVREL_CODE_IDENTITY in the binaries that play the application; absent (null) elsewhere.
extern "C" __attribute__((weak)) const char tovrelCodeIdentity[];

namespace {

bool playsTheApplication() {
    // Read through a volatile pointer: the compiler may not take a weak symbol's address for non-null.
    const char* volatile record = tovrelCodeIdentity;
    return record != nullptr;
}

constexpr int failed = 1;
constexpr int allSkipped = 77;

// The reason a skipped case gave, on one line.
std::string skipReason(const testing::TestResult& result) {
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (!part.skipped()) continue;
        std::string message = part.message();
        for (char& c : message)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        const size_t first = message.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        message = message.substr(first, message.find_last_not_of(' ') - first + 1);
        reason += (reason.empty() ? "" : "; ") + message;
    }
    return reason;
}

}  // namespace

int main(int argc, char** argv) {
    if (playsTheApplication()) {
        if (const int error = platform::CodeIdentityRecord::startWithoutInjectionVariables(argv))
            std::fprintf(stderr, "Could not start again without LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH (errno=%d)\n",
                         error);
        if (const int error = platform::CodeIdentityRecord::refuseDebuggers())
            std::fprintf(stderr, "Could not make this process not dumpable (errno=%d)\n", error);
    }
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (GTEST_FLAG_GET(list_tests)) return status;

    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    int ran = 0, skipped = 0;
    bool unexplained = false;
    for (int s = 0; s < run.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *run.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& info = *suite.GetTestInfo(t);
            if (!info.should_run()) continue;
            ++ran;
            if (!info.result()->Skipped()) continue;
            ++skipped;
            std::string reason = skipReason(*info.result());
            // gtest skips the cases of a suite whose SetUpTestSuite failed, without a word.
            if (reason.empty() && suite.ad_hoc_test_result().Failed()) reason = "its suite's set-up failed";
            if (reason.empty()) {
                unexplained = true;
                reason = "(no reason given: a case that skips must say why)";
            }
            std::printf("Skipped %s.%s: %s\n", suite.name(), info.name(), reason.c_str());
        }
    }
    if (ran == 0) std::printf("No test case ran: nothing matches the filter, or the file declares none\n");
    std::fflush(stdout);

    if (status != 0 || run.Failed() || ran == 0 || unexplained) return failed;
    return skipped == ran ? allSkipped : 0;
}
