#pragma once
// build/bin/Tovrel run as its own process for the end-to-end tests: offscreen, in test mode, on the
// test's HOME and sim root (inherited), its standard error kept in a file the test reads while it
// runs. The process is killed with the object if the test left it running.

#include "platform/Process.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace apptest {

class AppProcess {
public:
    // Starts Tovrel; standard error goes to `stderrPath` (made anew).
    explicit AppProcess(const std::string& stderrPath);
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return process_.pid(); }
    platform::Process& process() { return process_; }
    // What it wrote to standard error so far.
    std::string stderrText() const;

private:
    static platform::Process launch(const std::string& stderrPath);

    std::string stderrPath_;
    platform::Process process_;
};

}  // namespace apptest
