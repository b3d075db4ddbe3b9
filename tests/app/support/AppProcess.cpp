/*
 * Launches the Tovrel binary as a child process and collects its standard error in a file. The
 * constructor hands the path to launch(), which points this process's own descriptor 2 at the
 * file, starts the child so that it inherits that descriptor, and then puts the old one back.
 * stderrText() rereads the file on each call, and the destructor ends a child that is still
 * running.
 */
#include "tests/app/support/AppProcess.h"

#include "platform/Files.h"
#include "tests/common/TestEnv.h"

#include <fcntl.h>
#include <unistd.h>

namespace apptest {

// launch() is static and works from the parameter alone, so it does not depend on which members
// are already built.
AppProcess::AppProcess(const std::string& stderrPath) : stderrPath_(stderrPath), process_(launch(stderrPath)) {}

// The wait after the kill keeps the destructor from returning while the child may still be running
// and using the test's files.
AppProcess::~AppProcess() {
    if (process_.isRunning()) {
        process_.kill();
        (void)process_.waitUntilExit();
    }
}

platform::Process AppProcess::launch(const std::string& stderrPath) {
    // The child inherits this process's standard error, pointed at the file for the moment of the
    // launch only.
    const int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Keeps the old standard error so it can come back after the launch. The file is opened
    // close-on-exec, but dup2 clears that flag on its target, so descriptor 2 stays open in the
    // child while the extra descriptor does not leak into it.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    platform::ProcessSpec spec{testenv::binPath("Tovrel"), {}, platform::Output::Null, platform::Output::Inherit,
                               {"QT_QPA_PLATFORM=offscreen", "TOVREL_TEST=1"}};
    // Runs on both ways out of the launch. Without it this process would go on writing its own
    // messages, test failures included, into the child's file.
    auto restore = [saved] {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    };
    try {
        auto process = platform::Process::launch(spec);
        restore();
        return process;
    } catch (...) {
        // Standard error is back in place before the exception travels on, so whatever reports it
        // writes to the usual stream.
        restore();
        throw;
    }
}

// A file that cannot be read gives an empty string, so an empty result alone does not prove that
// the child stayed quiet.
std::string AppProcess::stderrText() const { return platform::Files::read(stderrPath_).value_or(""); }

}  // namespace apptest
