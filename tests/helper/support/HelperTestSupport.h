#pragma once
// Test verbs for the helper daemon and its client: the real serving code in a forked child on a
// temporary socket, a raw client that shows exactly what came back, and a child running as an
// unprivileged user (the tests run as root).

#include "helperd/HelperServer.h"
#include "tests/common/SimLaunchd.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace helpertest {

// helperd::serve() in a forked child. The child is killed and reaped with the object.
class ServedDaemon {
public:
    // `socketPidfds` false serves as on a kernel whose sockets cannot hand over the peer's pidfd
    // (before Linux 6.5): the child's getsockopt(SO_PEERPIDFD) fails with ENOPROTOOPT.
    ServedDaemon(std::string path, helperd::PeerVerifier verifier, helperd::CommandRunner runner,
                 bool socketPidfds = true);
    ~ServedDaemon();
    ServedDaemon(const ServedDaemon&) = delete;
    ServedDaemon& operator=(const ServedDaemon&) = delete;

    // True once a connection to the socket is accepted (the probe sends nothing, so nothing runs).
    bool waitUntilServing(double seconds = 10);
    // The child's exit status once it ended within `seconds`.
    std::optional<int> waitForExit(double seconds = 10);
    pid_t pid() const { return pid_; }

private:
    std::string path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Exchange {
    bool connected = false;
    bool replied = false;  // at least one byte came back before the end of the stream
    std::string reply;
};

// Connects, sends `request` in one send (or, when `send` is false, shuts its writing side without
// sending), and reads to the end of the stream (at most `timeoutSeconds` per read).
Exchange sendRequest(const std::string& path, std::string_view request, bool send = true,
                  double timeoutSeconds = 15);
using testenv::connectRaw;
using testenv::connects;

// `body` in a forked child as user and group `nobody` that lives on after answering, until it is
// killed: the application as the daemon sees it while it runs, and after it crashed. The child is
// killed and reaped with the object.
class LiveApplication {
public:
    explicit LiveApplication(const std::function<std::string()>& body);
    ~LiveApplication();
    LiveApplication(const LiveApplication&) = delete;
    LiveApplication& operator=(const LiveApplication&) = delete;

    // What `body` returned ("ended" when the child ended without answering); waits for it.
    const std::string& answer();
    // SIGKILL, then reaped: the process is gone when this returns.
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int answerFd_ = -1;
    std::optional<std::string> answer_;
};

// A runner that appends its arguments, space-separated, as one line to `logFile` and then, unless
// `runTool` is false, runs the daemon's real pmset (the simulated Mac's stand-in, which changes the
// setting for root only).
helperd::CommandRunner recordingPmset(std::string logFile, bool runTool = true);
std::vector<std::string> readLines(const std::string& file);

// The simulated Mac's "SleepDisabled" flag, and setting it directly.
bool sleepDisabled();
void setSleepDisabled(bool disabled);

}  // namespace helpertest
