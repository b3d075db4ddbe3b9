#pragma once
// Child processes, started from an argument vector (never through a shell).
//
// The executable path is the macOS path the system uses ("/usr/bin/caffeinate"); it goes through the
// tool-path map (ToolPaths.h) before exec, so the stand-ins of the simulated Mac run in its place.
// A child starts holding its user's real user and group alone (POSIX_SPAWN_RESETIDS): never the
// group an installed application holds as its effective group (StartAsBuilt.h). So every program
// the application starts goes through launch() (runToCompletion does): that its group stays its own
// rests on it. Its only other execs are its own start anew (StartAsBuilt.h) and the simulated
// launchd's start by a root application, whose fork leaves the group first (sim/Launchd.cpp).
// Standard input is the null device. Standard output and error are each inherited, discarded (null
// device) or read through a pipe.
//
// Failure: launch() throws ProcessError when the program cannot be started (the what() text names
// the program and errno). A child whose output is piped must be read, or it may block on a full pipe.
//
// Thread safety: a Process object belongs to one thread; different objects may be used on different
// threads.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

class ProcessError : public std::runtime_error {
public:
    ProcessError(const std::string& what, int err) : std::runtime_error(what), error(err) {}
    int error;
};

enum class Output { Inherit, Null, Pipe };

struct ProcessSpec {
    // Every member has an initializer so that designated initializers may leave any out without
    // -Wmissing-field-initializers.
    std::string path{};               // macOS path or an absolute path of this machine
    std::vector<std::string> args{};  // not including argv[0]
    Output out = Output::Null;
    Output err = Output::Null;
    std::vector<std::string> extraEnv{};  // "NAME=value" added to the inherited environment
};

struct RunResult {
    bool started = false;   // false when the program could not be started
    bool timedOut = false;  // the time bound passed; the child was killed and reaped
    int status = -1;        // exit status (128 + signal when signalled)
    std::string out;        // standard output when spec.out was Pipe
    std::string err;        // standard error when spec.err was Pipe
};

// Runs to completion, reading piped output while waiting. With a time bound, a child still running
// when it passes is sent SIGTERM, then SIGKILL after a short grace, and reaped.
RunResult runToCompletion(const ProcessSpec& spec, std::optional<double> timeoutSeconds = std::nullopt);

class Process {
public:
    // The one way a program of the application starts (see the head of this file).
    static Process launch(const ProcessSpec& spec);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    ~Process();  // does not wait or kill: a running child is left running (and reaped by nobody)

    pid_t pid() const { return pid_; }
    bool isRunning();                     // reaps the child if it has exited
    // Reads the piped output to its end (both pipes together, so neither can block the child).
    void readToEnd(std::string* out, std::string* err = nullptr);
    // Waits for the child; returns its exit status, or 128 + signal when a signal ended it.
    int waitUntilExit();
    // Waits at most `seconds`; nullopt when the child is still running.
    std::optional<int> waitFor(double seconds);
    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    std::optional<int> terminationStatus() const { return status_; }

private:
    friend RunResult runToCompletion(const ProcessSpec&, std::optional<double>);  // shares the pipes
    Process() = default;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::optional<int> status_;
};

}  // namespace platform
