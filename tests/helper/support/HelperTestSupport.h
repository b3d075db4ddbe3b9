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

// How the serving child's getsockopt(SO_PEERPIDFD) answers.
enum class SocketPidfds {
    handedOver,   // as Linux 6.5 and later do
    unknown,      // fails with ENOPROTOOPT, as a kernel before 6.5 does
    peerReaped,   // fails with ESRCH, as for a peer that was reaped before the connection was served
};

// helperd::serve() in a forked child. The child is killed and reaped with the object.
class ServedDaemon {
public:
    ServedDaemon(std::string path, helperd::PeerVerifier verifier, helperd::CommandRunner runner,
                 SocketPidfds socketPidfds = SocketPidfds::handedOver, helperd::Pause pause = helperd::sleepFor,
                 double toolBound = helperd::toolBoundSeconds);
    ~ServedDaemon();
    ServedDaemon(const ServedDaemon&) = delete;
    ServedDaemon& operator=(const ServedDaemon&) = delete;

    // True once a connection to the socket is accepted by this daemon itself, not by an earlier one's
    // socket still held open at the path (the probe sends nothing, so nothing runs).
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
    bool greeted = false;
    bool replied = false;  // at least one byte came back after the greeting before the end of the stream
    std::string reply;
};

// When a client writes its request.
enum class Writes {
    afterGreeting,   // as the application does
    beforeGreeting,  // at once, as a client of the daemon without a greeting would
    nothing,         // it shuts its writing side instead, as one that connects and closes would
};

// Connects, waits for the greeting, sends `request` in one send as `writes` says, and reads to the
// end of the stream (at most `timeoutSeconds` per read).
Exchange sendRequest(const std::string& path, std::string_view request, Writes writes = Writes::afterGreeting,
                     double timeoutSeconds = 15);
// The same on a connection made already.
Exchange exchangeOn(int fd, std::string_view request, Writes writes = Writes::afterGreeting,
                    double timeoutSeconds = 15);
using testenv::connectRaw;

// `body` in a forked child as user `nobody`, in the installed group as the application's start gives
// it (testenv::GroupHeld::asTheApplication), that lives on after answering, until it is killed: the application as the daemon sees it while it runs, and after it crashed. The child is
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

// The application's stand-in (tests/helper/peer/HelperPeer.cpp), started as `nobody` (or as root)
// with a small environment of its own and the extra entries in `env`. Each request() is one
// connection of its own and answers "served", "refused" or "answered <text>". The process stays
// until the object goes (killed and reaped then) or kill() ends it, as a crash would.
class AppStandIn {
public:
    // Every member has an initializer, so that designated initializers may leave any out.
    struct Options {
        bool asRoot = false;
        std::vector<std::string> env{};
        bool forkedWriter = false;  // a forked child writes each request, not the process that connected
        std::string codeInMemory{};  // "anonymous" or "written": code it makes in memory before it starts
        // Written on a connection made before the stand-in is exec'd, by the process that then
        // becomes it; firstAnswer() reads what came of it.
        std::string writtenBeforeExec{};
        bool dumpable = false;  // leaves out the application's first act: making itself not dumpable
        // Between each greeting and its write: "dumpable" makes itself dumpable; "wait" says "greeted"
        // and goes on at the next line sent.
        std::string afterGreeting{};
    };
    // `executable` is stageStandIn()'s copy. Waits for the stand-in to have started.
    AppStandIn(const std::string& executable, const std::string& socket, const Options& options);
    ~AppStandIn();
    AppStandIn(const AppStandIn&) = delete;
    AppStandIn& operator=(const AppStandIn&) = delete;

    bool started() const { return started_; }
    std::string request(const std::string& command);
    std::string firstAnswer() { return readLine(); }
    // A line for its input (a request, the go-ahead of "wait", or "!dumpable"/"!written") without
    // reading its answer, and the next line it says.
    bool send(const std::string& line);
    std::string nextLine() { return readLine(); }
    void kill();
    pid_t pid() const { return pid_; }

private:
    std::string readLine();

    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    bool started_ = false;
    std::string buffered_;
};

// The stand-in's executable in `folder` (testenv::stageExecutable), which `nobody` can run: owned by
// root, not writable by anyone else and installed as the application must be. Returns its path.
std::string stageStandIn(const std::string& folder);
// A copy of a library for LD_PRELOAD in `folder` that wipes the variable from its process's
// environment once loaded (tests/helper/peer/HiddenPreload.cpp), owned by `nobody`, as a user's own
// library would be. Returns its path.
std::string stageHiddenPreload(const std::string& folder);
// The stand-in as the build made it, for TOVREL_NEEDS_INSTALLED_APPLICATION.
std::string standInExecutable();

// A runner that appends its arguments, space-separated, as one line to `logFile` and then, unless
// `runTool` is false, starts the daemon's real pmset (the simulated Mac's stand-in, which changes the
// setting for root only).
helperd::CommandRunner recordingPmset(std::string logFile, bool runTool = true);
std::vector<std::string> readLines(const std::string& file);

// The simulated Mac's "SleepDisabled" flag, and setting it directly.
bool sleepDisabled();
void setSleepDisabled(bool disabled);

}  // namespace helpertest
