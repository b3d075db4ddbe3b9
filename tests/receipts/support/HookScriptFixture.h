#pragma once
// The shared hook script, run for real under dash in a temporary HOME through a wrapper as the
// system installs it, with the tool's payload on standard input.

#include "platform/Process.h"
#include "tests/receipts/support/ReceiptFixture.h"

#include <string>
#include <vector>

// Whether process `pid` stands stopped (by SIGSTOP), as the kernel shows it.
bool isStopped(pid_t pid);

class HookScriptFixture : public ReceiptFixture {
protected:
    void SetUp() override;

    // A wrapper in the installed form, except that it runs the script under dash explicitly.
    std::string wrapperFor(const std::string& key, const std::string& slug, const std::string& prefixes);
    // The tool's hook: a short-lived dash running the wrapper (or `via`) with the payload on standard
    // input; returns its exit status. The hook must finish within `guard` seconds and write nothing
    // to standard error.
    int hook(const std::string& action, const std::string& payload, std::vector<std::string> env = {},
             const std::string& via = "", double guard = 30.0);
    // The same hook started and left running, its standard error piped; waitHook() waits for it.
    platform::Process startHook(const std::string& action, const std::string& payload);
    void waitHook(platform::Process& hook, double guard = 30.0);
    // The same hook, whatever it writes to standard error or exits with: its whole result.
    platform::RunResult hookResult(const std::string& action, const std::string& payload, double guard = 30.0);
    // The same with standard input from a file or FIFO at `input`.
    int hookFrom(const std::string& action, const std::string& input, std::vector<std::string> env = {},
                 const std::string& via = "", double guard = 30.0);

    std::string homeDir() const;  // the folder holding HOME, for files of the test's own
    std::string active(const std::string& slug = "claude-code-cli") const;
    std::string read(const std::string& path) const;  // "(missing)" when it cannot be read
    // A Claude-shaped payload of session `session`, with `extra` members appended.
    std::string payload(const std::string& session, const std::string& extra = "") const;

    std::string script, wrapper;
};
