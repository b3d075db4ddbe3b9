/*
 * Points standard error at a temporary file, lets several threads write long lines through logLine
 * at once, then restores standard error and reads the file back to check that each line arrived
 * whole.
 */
#include "platform/Files.h"
#include "platform/Log.h"

#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace {

TEST(Log, LinesOfManyThreadsNeverInterleave) {
    testenv::TempDir dir;
    const std::string file = dir.file("stderr");
    // With O_APPEND each write lands at the current end of the file, so writes do not overwrite
    // one another.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);

    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Long lines: a writer that wrote a line in pieces would be caught mixing them.
            std::string body(3000, char('a' + t));
            for (int i = 0; i < kLines; ++i) logLine("[Tovrel] " + body);
        });
    }
    for (auto& th : threads) th.join();
    logLine("[Tovrel] last\n");  // a line that brings its own newline gets no second one
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);

    std::istringstream in(Files::read(file).value_or(""));
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        ++count;
        if (line == "[Tovrel] last") continue;
        // 3009 is the 9 characters of the prefix, its blank included, plus the 3000 letters of the
        // body.
        ASSERT_EQ(line.size(), 3009u) << "line " << count;
        // line[9] is the first letter of the body; a different letter after it would come from
        // another thread.
        EXPECT_EQ(line.find_first_not_of(line[9], 9), std::string::npos) << "line " << count;
    }
    EXPECT_EQ(count, kThreads * kLines + 1);
}

}  // namespace
