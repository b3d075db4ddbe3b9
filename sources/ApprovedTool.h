#pragma once
// Whether the tool a session asked the user about runs: the approved tool.
//
// No tool fires a hook when the user approves a tool it asked about; the approved command shows only
// as a new child of the client. Every tool starts that command as the leader of a session of its
// own, so that an interrupt ends all of it and it cannot read the tool's terminal (a `bash -c`, or
// the command itself). The client's other children at a question are no tool: its hooks and its
// status line (the commands of its configuration, or Tovrel's own hook, which names
// ActivitySourceHookInstaller::marker), and the servers it talks to (a lazily started MCP or
// language server), which stay in the client's own session for as long as it lives. So a child
// counts when it started after the question, has run the minimum age, leads a session of its own
// and runs no hook. The facts are read from what the kernel lets any process of the user read of
// another (its start, session and argument vector): an application that runs set-group-ID is refused
// another process's environment.
//
// Thread safety: any thread; nothing is kept between calls. Failure: a child that cannot be read is
// no tool, and a configuration that cannot be read names no command.

#include "sources/BundledSource.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ApprovedTool {

// A direct child of the client as the process table shows it.
struct Child {
    pid_t pid = 0;
    double startAfterBoot = 0;            // ProcessInfo::startTimeAfterBoot
    bool leadsSession = false;            // its session's id is its own
    std::vector<std::string> arguments;   // its argument vector, argv[0] first
};

// The question and the moment it is judged at, on the clock process start times are counted on.
struct Question {
    double askedAfterBoot = 0;
    double nowAfterBoot = 0;
    double minimumAge = 0;  // how long a child runs before it counts: hooks and checks are shorter
};

// The commands the tool runs as hooks and as its status line. Called at most once, and only once a
// child has passed every other test, so a question with no such child reads no configuration.
using Commands = std::function<std::vector<std::string>()>;

// Whether one of `children` is the approved tool; `home` is the user's, for commands that name it.
bool runs(const Question& question, const std::vector<Child>& children, const Commands& commands,
          const std::string& home);

// Whether `arguments` run `command`: the shell the tool hands the command to (`sh -c COMMAND`), or
// the program that shell became once it ran a lone simple command (its words, quotes taken off, a
// "~/" that begins a word and $HOME made `home`, any other variable standing for any text; a script through
// its interpreter; a program found on the path).
bool runsCommand(const std::vector<std::string>& arguments, const std::string& command, const std::string& home);

// The live children of `pid` as ProcessInfo::children finds them (`startedBy` as there) that started
// after `startedAfter` (seconds after boot), each with its session and arguments: the others cannot
// be the tool, and are not read further. A child gone meanwhile is left out.
std::vector<Child> children(pid_t pid, std::optional<double> startedBy, double startedAfter);

// A command of the tool's configuration: a hook, with the event it runs at and how long the tool lets
// it run, or the status line (no event).
struct Configured {
    std::string command;
    std::string event;
    double timeoutSecs = 0;
};
std::vector<Configured> configured(const BundledSource& row, const std::string& home, const std::string& cwd,
                                   const std::string& machineRoot = {});

// Whether one of `children` (those that started with the turn's end: ApprovedTool::children) runs a
// hook of the tool's configuration at one of `events`, within the time-out the tool gives it. The
// tool waits for such a hook, which may send it back to work, so the turn goes on while it runs. It
// may run in the client's session or in one of its own; Tovrel's own hook is none.
bool turnEndHookRuns(double nowAfterBoot, const std::vector<Child>& children, const std::vector<Configured>& hooks,
                     const std::vector<std::string>& events, const std::string& home);

// The hook and status-line commands in every file of `row.settingsFiles`: at the home folder, at the
// session's working folder `cwd` (a project's own settings; none when empty) and the machine's own,
// under `machineRoot` (empty but in tests).
std::vector<std::string> configuredCommands(const BundledSource& row, const std::string& home, const std::string& cwd,
                                            const std::string& machineRoot = {});

}  // namespace ApprovedTool
