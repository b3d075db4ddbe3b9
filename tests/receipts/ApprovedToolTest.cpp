// Which child of a client that asked about a tool is the approved tool: the rule on the children the
// real tools start at a question, how a hook's command is recognised, and what is read of real
// processes and of the tools' configurations.
#include "sources/ApprovedTool.h"

#include "tests/common/TestEnv.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "sources/BundledSources.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using ApprovedTool::Child;
using V = std::vector<std::string>;

constexpr double kAsked = 100.0;  // the question, after boot
constexpr double kNow = 110.0;

// The children as the real tools start them, seen with ps in their runs: each approved command leads
// a session of its own; hooks run as `sh -c COMMAND` (Claude, and Qwen until its bash runs the lone
// command it was given) or as that command (Gemini, Copilot, Qwen), Gemini's in the client's session;
// a server (an MCP server) stays in the client's session.
TEST(ApprovedTool, OnlyATool) {
    const std::string home = "/Users/me";
    const V configured = {"sh /Users/me/notify.sh", "~/bin/statusline --short", "'/Users/me/.tovrel/bin/tovrel-source-hook-claude-code-cli.sh' waiting",
                          "$HOME/bin/slow-status", "sh \"$CLAUDE_PROJECT_DIR\"/.claude/hooks/t.sh"};
    const V claudeTool = {"/bin/bash", "-c", "source /Users/me/.claude/shell-snapshots/snapshot-bash-1.sh && eval 'sh tick.sh 12' < /dev/null"};
    const V geminiTool = {"/usr/bin/bash", "-c", "shopt -u promptvars nullglob extglob nocaseglob dotglob; { sh tick.sh 12; }; __code=$?"};
    const V ownHook = {"/bin/sh", "/Users/me/.tovrel/bin/tovrel-source-hook.sh", "waiting"};
    struct Case {
        const char* what;
        Child child;
        bool runs;
    } cases[] = {
        {"the approved command's shell", {1, kAsked + 0.5, true, claudeTool}, true},
        {"the approved command as a tool's shell runs it", {1, kAsked + 0.5, true, geminiTool}, true},
        {"the approved command itself", {1, kAsked + 0.5, true, {"sh", "tick.sh", "12"}}, true},
        {"a child from before the question", {1, kAsked - 30, true, claudeTool}, false},
        {"started in the question's own moment", {1, kAsked, true, claudeTool}, false},
        {"a user's hook started before Tovrel's", {1, kAsked - 0.01, true, {"/bin/sh", "-c", "sh /Users/me/notify.sh"}}, false},
        {"a user's hook started after Tovrel's", {1, kAsked + 0.3, true, {"/bin/sh", "-c", "sh /Users/me/notify.sh"}}, false},
        {"a user's hook its shell has become", {1, kAsked + 0.3, true, {"sh", "/Users/me/notify.sh"}}, false},
        {"Tovrel's own hook, slow", {1, kAsked + 0.3, true, ownHook}, false},
        {"Tovrel's own hook before its shell ran it", {1, kAsked + 0.3, true, {"/bin/sh", "-c", configured[2]}}, false},
        {"a status line slower than the minimum", {1, kAsked + 2, true, {"/bin/sh", "-c", "~/bin/statusline --short"}}, false},
        {"a status line run through its interpreter", {1, kAsked + 2, true, {"/bin/sh", "/Users/me/bin/statusline", "--short"}}, false},
        {"a status line of $HOME its shell has become", {1, kAsked + 2, true, {"/Users/me/bin/slow-status"}}, false},
        {"a hook of the project's folder its shell has become", {1, kAsked + 2, true, {"sh", "/p/.claude/hooks/t.sh"}}, false},
        {"a 0.4 s child", {1, kNow - 0.4, true, claudeTool}, false},
        {"a child just past the minimum", {1, kNow - 1.05, true, claudeTool}, true},
        {"a long-lived server started after the question", {1, kAsked + 0.2, false, {"sh", "/Users/me/mcp.sh"}}, false},
        {"a language server started after the question", {1, kAsked + 0.2, false, {"node", "/opt/ls/server.js", "--stdio"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int read = 0;
        const ApprovedTool::Commands commands = [&] {
            ++read;
            return configured;
        };
        EXPECT_EQ(ApprovedTool::runs({kAsked, kNow, 1.0}, {c.child}, commands, home), c.runs);
        EXPECT_LE(read, 1);
    }
    // The tool beside a hook still counts, and the configuration is read once.
    int read = 0;
    const std::vector<Child> both = {{1, kAsked + 0.3, true, {"/bin/sh", "-c", "sh /Users/me/notify.sh"}},
                                     {2, kAsked + 0.6, true, {"/bin/sh", "-c", "sh /Users/me/notify.sh"}},
                                     {3, kAsked + 1, true, claudeTool}};
    EXPECT_TRUE(ApprovedTool::runs({kAsked, kNow, 1.0}, both, [&] { return ++read, configured; }, home));
    EXPECT_EQ(read, 1);
}

TEST(ApprovedTool, RunsCommand) {
    const std::string home = "/Users/me";
    struct Case {
        V arguments;
        const char* command;
        bool runs;
    } cases[] = {
        {{"/bin/sh", "-c", "notify-send hi | tee log"}, "notify-send hi | tee log", true},
        {{"bash", "-c", "notify-send hi | tee log"}, "notify-send hi", false},
        {{"notify-send", "hi"}, "notify-send hi | tee log", false},
        {{"/usr/bin/notify-send", "asked", "a b"}, "notify-send asked 'a b'", true},
        {{"/usr/bin/notify-send", "asked", "a", "b"}, "notify-send asked 'a b'", false},
        {{"/Users/me/bin/hook.sh", "x"}, "~/bin/hook.sh x", true},
        {{"/bin/sh", "/Users/me/bin/hook.sh", "x"}, "~/bin/hook.sh x", true},
        {{"/bin/sh", "/Users/me/stop.sh", "/Users/me"}, "sh ~/stop.sh ~", true},
        {{"/bin/sh", "~/stop.sh"}, "sh '~/stop.sh'", true},
        {{"/bin/sh", "a~/stop.sh"}, "sh a~/stop.sh", true},
        {{"python3", "/Users/me/hook.py"}, "LOG=1 python3 \"/Users/me/hook.py\"", true},
        {{"sh", "tick.sh", "12"}, "sh /Users/me/notify.sh", false},
        {{"/bin/sh", "-c", "sh tick.sh 12"}, "sh tick.sh", false},
        {{"/Users/other/bin/hook.sh"}, "/Users/me/bin/hook.sh", false},
        {{}, "hook", false},
        {{"sh"}, "", false},
        // Variables, as the shell leaves them once it has exec'd the command: HOME is the user's,
        // any other (the project's folder the tool sets) stands for any text.
        {{"/Users/me/bin/status.sh", "--short"}, "$HOME/bin/status.sh --short", true},
        {{"/bin/sh", "/Users/me/bin/status.sh"}, "\"${HOME}\"/bin/status.sh", true},
        {{"/Users/other/bin/status.sh"}, "$HOME/bin/status.sh", false},
        {{"sh", "/work/p/.claude/hooks/tests.sh"}, "sh \"$CLAUDE_PROJECT_DIR\"/.claude/hooks/tests.sh", true},
        {{"/work/p/.claude/hooks/tests.sh", "a b"}, "${CLAUDE_PROJECT_DIR}/.claude/hooks/tests.sh \"$ARG\"", true},
        {{"sh", "/work/p/.claude/hooks/lint.sh"}, "sh \"$CLAUDE_PROJECT_DIR\"/.claude/hooks/tests.sh", false},
        {{"sh", "/work/p/hooks/tests.sh", "x"}, "sh \"$CLAUDE_PROJECT_DIR\"/hooks/tests.sh", false},
        {{"/opt/tool", "x"}, "\"$TOOL\" x", false},
        {{"/bin/sh", "-c", "$TOOL x"}, "$TOOL x", true},
        {{"echo", "$HOME"}, "echo '$HOME'", true},
        {{"echo", "/Users/me"}, "echo '$HOME'", false},
        {{"date"}, "echo $(date)", false},
        {{"sh", "/Users/me/$$.sh"}, "sh ~/$$.sh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ApprovedTool::runsCommand(c.arguments, c.command, home), c.runs);
    }
}

// The children are read from the kernel: a child that leads a session of its own (as the tools start
// their commands) and one that stays in its parent's (as a server does), with their argument vectors;
// one started before the question's moment is not read.
TEST(ApprovedTool, ReadsTheChildrenOfARealProcess) {
    auto older = platform::Process::launch({.path = "/bin/sleep", .args = {"62"}});
    ASSERT_TRUE(testenv::waitFor([&] { return platform::ProcessInfo::runningStartTimeAfterBoot(older.pid()).has_value(); }));
    const double before = *platform::ProcessInfo::runningStartTimeAfterBoot(older.pid());
    // Later than the older child by a tick of the start times.
    ASSERT_TRUE(testenv::waitFor([&] { return platform::ProcessInfo::timeAfterBoot() > before + 0.02; }));
    auto tool = platform::Process::launch({.path = "/usr/bin/setsid", .args = {"/bin/sleep", "60"}});
    auto server = platform::Process::launch({.path = "/bin/sleep", .args = {"61"}});
    std::vector<Child> seen;
    ASSERT_TRUE(testenv::waitFor([&] {
        seen = ApprovedTool::children(::getpid(), std::nullopt, before);
        auto runs = [&](const char* secs) {
            return std::any_of(seen.begin(), seen.end(), [&](const Child& c) { return c.arguments == V{"/bin/sleep", secs}; });
        };
        return runs("60") && runs("61");
    }));
    for (const Child& c : seen) {
        EXPECT_NE(c.pid, older.pid()) << "a child from before is not read";
        if (c.pid != tool.pid() && c.pid != server.pid()) continue;
        EXPECT_EQ(c.leadsSession, c.pid == tool.pid()) << c.arguments[1];
        EXPECT_EQ(c.startAfterBoot, platform::ProcessInfo::startTimeAfterBoot(c.pid).value_or(-1));
    }
    for (auto* p : {&older, &tool, &server}) {
        p->terminate();
        p->waitUntilExit();
    }
}

// A tool's hooks and status line, from every file the tool reads them from (at home, in the
// session's project, the machine's own), in each shape the tools keep them; for Copilot every hook
// file of its folder. A file that is not JSON names nothing.
TEST(ApprovedTool, ConfiguredCommands) {
    testenv::TempHome temp;
    const std::string home = temp.home(), project = temp.dir() + "/proj";
    namespace Files = platform::Files;
    Files::createDirectories(home + "/.claude", 0700);
    Files::createDirectories(project + "/.claude", 0700);
    Files::writeAtomically(home + "/.claude/settings.json", R"({
        "hooks": {"Notification": [{"matcher": "", "hooks": [{"type": "command", "command": "sh ~/notify.sh"}]}],
                  "Stop": [{"hooks": [{"type": "command", "command": "say done"}, {"type": "command"}]}]},
        "statusLine": {"type": "command", "command": "~/status.sh"},
        "mcpServers": {"x": {"command": "npx server"}}, "env": {"command": "not a hook"}})");
    Files::writeAtomically(project + "/.claude/settings.json", R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "./check.sh"}]}]}})");
    Files::writeAtomically(project + "/.claude/settings.local.json", R"({"statusLine": {"type": "command", "command": "./local-status"}})");
    // The machine's own settings, which an administrator manages: one file, and a folder of them.
    const std::string machine = temp.dir() + "/machine";
    Files::createDirectories(machine + "/etc/claude-code/managed-settings.d", 0700);
    Files::writeAtomically(machine + "/etc/claude-code/managed-settings.json", R"({"statusLine": {"command": "managed-status"}})");
    Files::writeAtomically(machine + "/etc/claude-code/managed-settings.d/10-hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"command": "audit"}]}]}})");
    Files::writeAtomically(machine + "/etc/claude-code/managed-settings.d/notes.txt", R"({"hooks": {"Stop": [{"hooks": [{"command": "no"}]}]}})");
    const BundledSource* claude = BundledSources::sourceForKey("Claude");
    ASSERT_TRUE(claude);
    V got = ApprovedTool::configuredCommands(*claude, home, project, machine);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (V{"./check.sh", "./local-status", "audit", "managed-status", "say done", "sh ~/notify.sh", "~/status.sh"}));
    EXPECT_EQ(ApprovedTool::configuredCommands(*claude, home, "", machine).size(), 5u);
    // The home folder as the project: its settings are read once.
    EXPECT_EQ(ApprovedTool::configuredCommands(*claude, home, home, machine).size(), 5u);

    Files::createDirectories(home + "/.copilot/hooks", 0700);
    Files::writeAtomically(home + "/.copilot/hooks/tovrel.json", R"({"version": 1, "hooks": {"notification": [{"type": "command", "command": "own"}]}})");
    Files::writeAtomically(home + "/.copilot/hooks/mine.json", R"({"version": 1, "hooks": {"preToolUse": [{"type": "command", "bash": "./mine.sh"}]}})");
    Files::writeAtomically(home + "/.copilot/hooks/broken.json", "{not json");
    Files::writeAtomically(home + "/.copilot/hooks/notes.txt", R"({"hooks": {"x": [{"command": "not a hook file"}]}})");
    const BundledSource* copilot = BundledSources::sourceForKey("Copilot");
    ASSERT_TRUE(copilot);
    got = ApprovedTool::configuredCommands(*copilot, home, "");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (V{"./mine.sh", "own"}));
}

// A hook the tool runs at the turn's end and waits for keeps the turn going for as long as the tool
// lets it run: its event and time-out as each tool keeps them (Gemini's in milliseconds, Copilot's
// under its own key, a default where none is named), and the child that runs it in any session.
TEST(ApprovedTool, TurnEndHooks) {
    testenv::TempHome temp;
    const std::string home = temp.home(), project = temp.dir() + "/proj";
    namespace Files = platform::Files;
    for (const char* folder : {"/.claude", "/.gemini", "/.copilot/hooks"}) Files::createDirectories(home + folder, 0700);
    Files::createDirectories(project + "/.claude", 0700);
    Files::writeAtomically(project + "/.claude/settings.local.json", R"({"hooks": {
        "Stop": [{"hooks": [{"type": "command", "command": "sh \"$CLAUDE_PROJECT_DIR\"/.claude/hooks/tests.sh", "timeout": 600},
                            {"type": "command", "command": "say done"},
                            {"type": "command", "command": "'/h/.tovrel/bin/tovrel-source-hook-claude-code-cli.sh' waiting"}]}],
        "Notification": [{"hooks": [{"type": "command", "command": "sh ~/notify.sh", "timeout": 600}]}]},
        "statusLine": {"type": "command", "command": "~/status.sh"}})");
    Files::writeAtomically(home + "/.gemini/settings.json", R"({"hooks": {"AfterAgent": [{"hooks": [{"type": "command", "command": "./lint.sh", "timeout": 30000}]}]}})");
    Files::writeAtomically(home + "/.copilot/hooks/mine.json", R"({"version": 1, "hooks": {"agentStop": [{"type": "command", "bash": "./lint.sh", "timeoutSec": 5}]}})");
    using C = std::vector<ApprovedTool::Configured>;
    auto same = [](const ApprovedTool::Configured& a, const ApprovedTool::Configured& b) {
        return a.command == b.command && a.event == b.event && a.timeoutSecs == b.timeoutSecs;
    };
    auto expect = [&](const char* key, const C& want) {
        SCOPED_TRACE(key);
        const C got = ApprovedTool::configured(*BundledSources::sourceForKey(key), home, project);
        ASSERT_EQ(got.size(), want.size());
        for (const auto& w : want)
            EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& g) { return same(g, w); })) << w.command;
    };
    expect("Claude", {{"sh \"$CLAUDE_PROJECT_DIR\"/.claude/hooks/tests.sh", "Stop", 600}, {"say done", "Stop", 600},
                      {"'/h/.tovrel/bin/tovrel-source-hook-claude-code-cli.sh' waiting", "Stop", 600},
                      {"sh ~/notify.sh", "Notification", 600}, {"~/status.sh", "", 600}});
    expect("Gemini", {{"./lint.sh", "AfterAgent", 30}});
    expect("Copilot", {{"./lint.sh", "agentStop", 5}});

    const C hooks = ApprovedTool::configured(*BundledSources::sourceForKey("Claude"), home, project);
    const V stop = {"Stop"};
    constexpr double kEnd = 100, kNowAt = 500;
    struct Case {
        const char* what;
        Child child;
        bool runs;
    } cases[] = {
        {"the Stop hook, as its shell became it", {1, kEnd, false, {"sh", "/w/proj/.claude/hooks/tests.sh"}}, true},
        {"the Stop hook in a session of its own", {1, kEnd + 0.2, true, {"/bin/sh", "-c", "say done"}}, true},
        {"the Stop hook past its time-out", {1, kNowAt - 600.5, false, {"sh", "/w/proj/.claude/hooks/tests.sh"}}, false},
        {"a hook of another event", {1, kEnd, false, {"sh", home + "/notify.sh"}}, false},
        {"the status line", {1, kEnd, false, {home + "/status.sh"}}, false},
        {"Tovrel's own hook", {1, kEnd, true, {"/bin/sh", "-c", "'/h/.tovrel/bin/tovrel-source-hook-claude-code-cli.sh' waiting"}}, false},
        {"the tool's server", {1, kEnd, false, {"node", "/opt/mcp/server.js"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ApprovedTool::turnEndHookRuns(kNowAt, {c.child}, hooks, stop, home), c.runs);
    }
    EXPECT_FALSE(ApprovedTool::turnEndHookRuns(kNowAt, {cases[0].child}, hooks, V{"AfterAgent"}, home)) << "another tool's event";
}

}  // namespace
