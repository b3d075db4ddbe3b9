// The shared hook script: the receipts its actions leave, the identity it takes, the names it
// refuses, and the monitor following it.
#include "sources/ActivitySourceMonitor.h"
#include "sources/SourceCatalog.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "tests/receipts/support/HookScriptFixture.h"

#include <algorithm>
#include <fcntl.h>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace Files = platform::Files;

// Now as a tool's log writes it, rounded up to the log's milliseconds: later than any write before.
std::string logStamp() {
    const double now = std::ceil(platform::systemClock().wallNow() * 1000) / 1000;
    const auto secs = static_cast<std::time_t>(now);
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(std::lround((now - static_cast<double>(secs)) * 1000)) % 1000);
    return stamp;
}

class HookScriptTest : public HookScriptFixture {
protected:
    std::string home_dir() { return homeDir(); }
    // The pid of a process that is gone, as a killed hook's lock names it.
    static std::string gonePid() {
        auto gone = platform::Process::launch({.path = "/bin/true"});
        gone.waitFor(10);
        return std::to_string(gone.pid());
    }
    // Stops process `pid`, then each process below it; returns them all.
    static std::vector<pid_t> stopTree(pid_t pid) {
        std::vector<pid_t> stopped;
        auto stop = [&](pid_t p) {
            ::kill(p, SIGSTOP);
            stopped.push_back(p);
            const double until = platform::systemClock().now() + 10;
            while (!isStopped(p) && platform::ProcessInfo::isAlive(p) && !platform::ProcessInfo::isZombie(p) &&
                   platform::systemClock().now() < until)
                std::this_thread::yield();
        };
        stop(pid);
        for (const auto& d : platform::ProcessInfo::descendants(pid)) stop(d.pid);
        return stopped;
    }
    // A session's lock as a hook left it: its folder, holding the token `token`.
    static void leaveLock(const std::string& lock, const std::string& token) {
        Files::createDirectories(lock, 0700);
        Files::writeAtomically(lock + "/" + token, "");
    }
    // A receipt's text without its last line, which must be the second it was written in.
    std::string written(const std::string& path) {
        std::string text = read(path);
        const size_t at = text.rfind("since=");
        EXPECT_NE(at, std::string::npos) << text;
        if (at == std::string::npos) return text;
        const double since = std::stod(text.substr(at + 6));
        const double now = platform::systemClock().wallNow();
        EXPECT_TRUE(since <= now && since > now - 60) << text;
        EXPECT_EQ(text.back(), '\n');
        return text.substr(0, at);
    }
};

// The receipt each action leaves, as the monitor reads it.
TEST_F(HookScriptTest, ActionsLeaveTheirReceipts) {
    const std::string r = active() + "/s1";
    const std::string pidLine = "pid=" + std::to_string(::getpid()) + "\n";
    EXPECT_EQ(hook("turn-start", payload("s1")), 0);
    // The hook's parent is a short-lived shell; the pid is the long-lived tool's: this test.
    EXPECT_EQ(written(r), "active\n" + pidLine + "cwd=/Users/me/app\nterm=Claude\ntx=" + home() +
                           "/.claude/projects/p/s1.jsonl\n");

    hook("tool-begin", payload("s1", R"(,"tool_use_id":"toolu_A")"));
    hook("tool-begin", payload("s1", R"(,"tool_use_id":"toolu_B")"));
    EXPECT_EQ(ActivitySourceMonitor::toolCount(r), 2);
    hook("tool-end", payload("s1", R"(,"tool_use_id":"toolu_A")"));
    EXPECT_EQ(Files::list(r + ".tools"), std::vector<std::string>{"toolu_B"});

    hook("waiting", payload("s1"));
    auto m = ActivitySourceMonitor::readMarker(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, "waiting");
    EXPECT_EQ(m->pid, ::getpid());
    EXPECT_EQ(m->toolCount, 1);

    setAge(r + ".tools/toolu_B", 30);
    hook("turn-start", payload("s1"));  // a new turn clears tools an interrupted one left
    EXPECT_FALSE(Files::exists(r + ".tools"));
    // A tool of the new turn whose hook ran first stays in flight, and the turn works all the same.
    hook("not-working", payload("s1"));
    Files::createDirectories(r + ".tools", 0700);
    Files::writeAtomically(r + ".tools/toolu_C", "");
    hook("turn-start", payload("s1"));
    EXPECT_EQ(Files::list(r + ".tools"), std::vector<std::string>{"toolu_C"});
    EXPECT_EQ(ActivitySourceMonitor::readMarker(r)->state, "active");
    Files::removeItem(r + ".tools");
    hook("not-working", payload("s1"));
    EXPECT_EQ(ActivitySourceMonitor::readMarker(r)->state, "waiting");
    hook("working", payload("s1"));
    EXPECT_EQ(ActivitySourceMonitor::readMarker(r)->state, "active");
    hook("tool-begin", payload("s1"));  // no tool id: an entry of its own all the same
    EXPECT_EQ(ActivitySourceMonitor::toolCount(r), 1);
    hook("tool-end", payload("s1"));
    EXPECT_EQ(ActivitySourceMonitor::toolCount(r), 0);

    hook("tool-begin", payload("s1"));
    hook("stop", payload("s1"));
    EXPECT_FALSE(Files::exists(r));
    EXPECT_FALSE(Files::exists(r + ".tools"));
    EXPECT_EQ(hook("no-such-action", payload("s1")), 0);
    EXPECT_FALSE(Files::exists(r));
    // Nothing but receipts is left in the active folder: the temporary files went.
    EXPECT_TRUE(Files::list(active(), true).empty());
}

TEST_F(HookScriptTest, CallerGivenIdentityAndPayloadShapes) {
    // The plug-in's way: pid and session from the environment, payload only {"cwd":...}.
    hook("active", R"({"cwd":"\/Users\/me\/web"})", {"TOVREL_SOURCE_PID=4321", "TOVREL_SESSION_ID=ses_9"},
         wrapperFor("OpenCode", "opencode", ""));
    EXPECT_EQ(written(active("opencode") + "/ses_9"), "active\npid=4321\ncwd=/Users/me/web\nterm=OpenCode\n");
    // Cursor's shape: a conversation id and workspace roots, and the terminal from TERM_PROGRAM.
    hook("turn-start", R"({"conversation_id":"c-1","workspace_roots":["/Users/me/proj"],"hook_event_name":"x"})",
         {"TERM_PROGRAM=vscode"}, wrapperFor("Cursor", "cursor", home() + "/.cursor/"));
    EXPECT_EQ(written(active("cursor") + "/c-1"), "active\npid=" + std::to_string(::getpid()) +
                                                  "\ncwd=/Users/me/proj\nterm=vscode\n");
    // No session id anywhere: one receipt per tool process.
    hook("turn-start", "{}", {}, wrapperFor("Gemini", "gemini-cli", home() + "/.gemini/"));
    EXPECT_TRUE(Files::exists(active("gemini-cli") + "/pid-" + std::to_string(::getpid())));
    // A pretty-printed payload reads the same.
    hook("turn-start", "{\n  \"session_id\" : \"pretty\",\n  \"cwd\" : \"/a\"\n}");
    EXPECT_EQ(ActivitySourceMonitor::readMarker(active() + "/pretty")->fields.at("cwd"), "/a");
}

// A tool's end never makes a session working again. On an abort OpenCode sends session.idle and then
// the tool's end, each through a hook process of its own, so the end may be the last to write: the
// receipt stays waiting, with its heartbeat refreshed. Delivered at the same moment, whichever hook
// writes last, the session stays idle; and a session without a receipt gets none from a tool's end.
TEST_F(HookScriptTest, AToolsEndKeepsTheStatusTheReceiptHas) {
    const std::string wrapper = wrapperFor("OpenCode", "opencode", "");
    const std::vector<std::string> env = {"TOVREL_SOURCE_PID=" + std::to_string(::getpid()), "TOVREL_SESSION_ID=ses_1"};
    const std::string input = R"({"cwd":"\/Users\/me\/web"})";
    const std::string r = active("opencode") + "/ses_1";
    hook("active", input, env, wrapper);
    hook("tool-begin", input, env, wrapper);
    hook("waiting", input, env, wrapper);
    setAge(r, 60);
    const std::string since = ActivitySourceMonitor::readMarker(r)->fields.at("since");
    hook("tool-end", input, env, wrapper);
    auto m = ActivitySourceMonitor::readMarker(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, "waiting");
    EXPECT_EQ(m->fields.at("since"), since) << "the state dates from its own write, not the heartbeat";
    EXPECT_EQ(m->toolCount, 0);
    EXPECT_EQ(m->fields.at("cwd"), "/Users/me/web");
    EXPECT_GT(m->mtime, clock().wallNow() - 30) << "the heartbeat is refreshed";

    for (int round = 0; round < 4; ++round) {
        hook("tool-begin", input, env, wrapper);
        std::thread idle([&] { hook("waiting", input, env, wrapper); });
        std::thread end([&] { hook("tool-end", input, env, wrapper); });
        idle.join();
        end.join();
        m = ActivitySourceMonitor::readMarker(r);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->state, "waiting") << "round " << round;
        EXPECT_EQ(m->toolCount, 0) << "round " << round;
    }

    // A working session keeps working through its tool's end.
    hook("active", input, env, wrapper);
    hook("tool-begin", input, env, wrapper);
    hook("tool-end", input, env, wrapper);
    EXPECT_EQ(ActivitySourceMonitor::readMarker(r)->state, "active");

    hook("stop", input, env, wrapper);
    hook("tool-end", input, env, wrapper);
    EXPECT_FALSE(Files::exists(r)) << "an end that comes after the session's stop makes no receipt";
    EXPECT_TRUE(Files::list(active("opencode"), true).empty());
}

// A tool that ends while the session waits on the question the tool asked about (the approval fires
// no hook) was approved and ran: the turn goes on, working, until its own end. The question is what
// the tools name one: Claude's and Codex's PermissionRequest, Copilot's permissionRequest, a
// notification of a permission prompt (Claude, Copilot) or of a ToolPermission (Gemini). A waiting
// that is no question (a turn's end, an idle notice), a tool still in flight beside the one that
// ended, and an end whose entry is gone, leave the session waiting.
TEST_F(HookScriptTest, AToolsEndAfterItsQuestionWorksUntilTheTurnsEnd) {
    const std::string r = active() + "/s1";
    const std::string claudeAsks = R"(,"hook_event_name":"PermissionRequest","tool_name":"Bash")";
    const std::string geminiAsks = R"(,"hook_event_name":"Notification","notification_type":"ToolPermission")";
    auto geminiEnd = [](const std::string& display) {
        return R"(,"hook_event_name":"AfterTool","tool_name":"run_shell_command","tool_input":{"command":"sleep 60"},)"
               R"("tool_response":{"llmContent":"Command was cancelled by user before it could complete.","returnDisplay":")" +
               display + "\"}";
    };
    struct Step {
        const char* action;
        std::string extra;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* state;
    } cases[] = {
        {"Claude's permission request", {{"tool-begin", R"(,"tool_use_id":"A")"}, {"waiting", claudeAsks}, {"tool-end", R"(,"tool_use_id":"A")"}}, "active"},
        {"Claude's permission notice",
         {{"tool-begin", ""}, {"waiting", R"(,"hook_event_name":"Notification","notification_type":"permission_prompt")"}, {"tool-end", ""}},
         "active"},
        {"Gemini's question", {{"tool-begin", ""}, {"waiting", R"(,"hook_event_name":"Notification","notification_type":"ToolPermission")"}, {"tool-end", ""}}, "active"},
        {"Copilot's permission request", {{"tool-begin", ""}, {"waiting", R"(,"hookName":"permissionRequest","toolName":"bash")"}, {"tool-end", ""}}, "active"},
        {"then the turn's end", {{"tool-begin", ""}, {"waiting", claudeAsks}, {"tool-end", ""}, {"waiting", R"(,"hook_event_name":"Stop")"}}, "waiting"},
        {"a turn's end, then the tool's", {{"tool-begin", ""}, {"waiting", R"(,"hook_event_name":"Stop")"}, {"tool-end", ""}}, "waiting"},
        {"an idle notice", {{"tool-begin", ""}, {"waiting", R"(,"notification_type":"idle_prompt")"}, {"tool-end", ""}}, "waiting"},
        {"another tool still in flight",
         {{"tool-begin", R"(,"tool_use_id":"A")"}, {"tool-begin", R"(,"tool_use_id":"B")"}, {"waiting", claudeAsks}, {"tool-end", R"(,"tool_use_id":"A")"}},
         "waiting"},
        {"the last tool in flight ends",
         {{"tool-begin", R"(,"tool_use_id":"A")"}, {"tool-begin", R"(,"tool_use_id":"B")"}, {"waiting", claudeAsks}, {"tool-end", R"(,"tool_use_id":"A")"},
          {"tool-end", R"(,"tool_use_id":"B")"}},
         "active"},
        {"an end whose entry is gone", {{"tool-begin", R"(,"tool_use_id":"A")"}, {"waiting", claudeAsks}, {"tool-end", R"(,"tool_use_id":"Z")"}}, "waiting"},
        // Gemini's AfterTool of a command the user cancelled with Ctrl+C or Escape ends the turn.
        {"Gemini's cancelled tool", {{"tool-begin", ""}, {"waiting", geminiAsks}, {"tool-end", geminiEnd("Command cancelled by user.")}}, "waiting"},
        {"Gemini's cancelled tool with its output",
         {{"tool-begin", ""}, {"waiting", geminiAsks}, {"tool-end", geminiEnd(R"(Command cancelled by user.\n\nOutput before cancellation:\ntick 1)")}},
         "waiting"},
        {"Gemini's failed tool", {{"tool-begin", ""}, {"waiting", geminiAsks}, {"tool-end", geminiEnd("Command exited with code: 1")}}, "active"},
        {"a cancel that is no response of the tool's",
         {{"tool-begin", ""}, {"waiting", geminiAsks}, {"tool-end", R"(,"tool_input":{"returnDisplay":"Command cancelled by user."},"tool_response":{"returnDisplay":[[{"text":"x"}]]})"}},
         "active"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hook("stop", payload("s1"));
        hook("turn-start", payload("s1"));
        for (const auto& step : c.steps) hook(step.action, payload("s1", step.extra));
        auto m = ActivitySourceMonitor::readMarker(r);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->state.value_or(""), std::string(c.state));
        EXPECT_EQ(m->pid, ::getpid());
        EXPECT_EQ(m->fields["cwd"], "/Users/me/app");
        // The turn it carries on is the question's: what the log says after it still counts.
        EXPECT_EQ(m->fields.count("answered"), m->state == "active" ? 1u : 0u);
    }
}

// An aborted turn's hooks each run in a process of their own: an approved tool's end (which reads
// the question and writes "active") and the turn's waiting hook may run at the same moment. Whichever
// takes the session's lock first, the other's write follows it whole, so the session always ends
// waiting with no tool in flight.
TEST_F(HookScriptTest, AToolsEndAndTheTurnsEndAtOnceEndWaiting) {
    const std::string r = active() + "/s1";
    const std::string asks = payload("s1", R"(,"hook_event_name":"PermissionRequest")");
    const std::string end = payload("s1", R"(,"tool_use_id":"A")"), idle = payload("s1", R"(,"hook_event_name":"Stop")");
    hook("tool-begin", end);
    int ended = 0, trials = 0;
    std::string lastSeen;
    for (; trials < 200; ++trials) {
        // The question stands over the approved tool A, as the hooks leave it.
        Files::createDirectories(r + ".tools", 0700);
        Files::writeAtomically(r + ".tools/A", "");
        hook("waiting", asks);
        auto a = startHook("tool-end", end), b = startHook("waiting", idle);
        waitHook(a);
        waitHook(b);
        auto m = ActivitySourceMonitor::readMarker(r);
        ASSERT_TRUE(m);
        if (m->state == "waiting" && m->toolCount == 0) ++ended;
        else lastSeen = read(r);
    }
    EXPECT_EQ(ended, trials) << "last left so:\n" << lastSeen;
    const auto left = Files::list(Files::dirName(active()), true);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.rfind(".tovrel-", 0) == 0; }))
        << "no lock or temporary file is left";
}

// A hook killed while it held its session's lock leaves the lock behind: the hook that meets it
// takes it over at once when it names a process that is gone, and after a few seconds when it names
// none (a hook killed between making and naming it). What stands at its name and is no lock (a file,
// a FIFO, which an open for writing would wait on for ever) goes at once.
TEST_F(HookScriptTest, ALockLeftBehindHoldsTheNextHookUpBriefly) {
    const std::string r = active() + "/s1", lock = Files::dirName(active()) + "/.tovrel-lock.s1";
    hook("turn-start", payload("s1"));
    const std::string gone = gonePid();
    struct Case {
        const char* what;
        std::function<void()> leave;
        double within;
    } cases[] = {
        {"its owner is gone", [&] { leaveLock(lock, gone); }, 2.0},
        {"its owner is gone after its commit", [&] { leaveLock(lock, gone + ".done"); }, 2.0},
        {"it names no owner", [&] { Files::createDirectories(lock, 0700); }, 20.0},
        {"a file in its place", [&] { Files::writeAtomically(lock, gone + "\n"); }, 2.0},
        {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, 2.0},
    };
    std::string state = "active";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.leave();
        state = state == "active" ? "waiting" : "active";
        const double began = platform::systemClock().wallNow();
        hook(state == "active" ? "turn-start" : "waiting", payload("s1"));
        EXPECT_LT(platform::systemClock().wallNow() - began, c.within);
        EXPECT_EQ(ActivitySourceMonitor::readMarker(r)->state, state);
        EXPECT_FALSE(Files::exists(lock));
    }
}

// Hooks of one session at once over the lock a killed hook left: one of them takes it over and the
// others wait for it, so no tool's end is lost, and a tool's end never undoes the turn's end.
TEST_F(HookScriptTest, HooksAtOnceOverAKilledHooksLockWriteOneAtATime) {
    const std::string r = active() + "/s1", tools = r + ".tools", lock = Files::dirName(active()) + "/.tovrel-lock.s1";
    const std::string asks = payload("s1", R"(,"hook_event_name":"PermissionRequest")");
    const std::string end = payload("s1", R"(,"tool_use_id":"A")"), idle = payload("s1", R"(,"hook_event_name":"Stop")");
    std::mt19937 random{std::random_device{}()};
    auto leaveKilledLock = [&] { leaveLock(lock, gonePid() + (random() % 2 ? ".done" : "")); };
    hook("turn-start", payload("s1"));
    constexpr int kRounds = 15, kEnds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Tools' ends without an id, each taking any one tool in flight.
        Files::createDirectories(tools, 0700);
        for (int i = 0; i < kEnds; ++i) Files::writeAtomically(tools + "/t" + std::to_string(i), "");
        leaveKilledLock();
        std::vector<platform::Process> hooks;
        for (int i = 0; i < kEnds; ++i) hooks.push_back(startHook("tool-end", payload("s1")));
        for (auto& h : hooks) waitHook(h);
        ASSERT_EQ(ActivitySourceMonitor::toolCount(r), 0);
        // An approved tool's end and the turn's end, in either order.
        Files::createDirectories(tools, 0700);
        Files::writeAtomically(tools + "/A", "");
        hook("waiting", asks);
        leaveKilledLock();
        const bool endFirst = random() % 2;
        auto a = startHook(endFirst ? "tool-end" : "waiting", endFirst ? end : idle);
        auto b = startHook(endFirst ? "waiting" : "tool-end", endFirst ? idle : end);
        waitHook(a);
        waitHook(b);
        auto m = ActivitySourceMonitor::readMarker(r);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->state, "waiting") << read(r);
        ASSERT_EQ(m->toolCount, 0);
        ASSERT_FALSE(Files::exists(lock));
    }
}

// A hook that stalls while it holds the lock (stopped, or starved on a busy machine) has it taken
// over after a few seconds; once it runs again it writes nothing and says so, and the turn's end
// written meanwhile stands. Each run is caught at a moment of its own.
TEST_F(HookScriptTest, AStalledHolderWritesNothingOnceItsLockIsTakenOver) {
    const std::string r = active() + "/s1", lock = Files::dirName(active()) + "/.tovrel-lock.s1";
    const std::string asks = payload("s1", R"(,"hook_event_name":"PermissionRequest")");
    const std::string end = payload("s1", R"(,"tool_use_id":"A")"), idle = payload("s1", R"(,"hook_event_name":"Stop")");
    hook("tool-begin", end);
    bool caught = false;
    for (int attempt = 0; attempt < 100 && !caught; ++attempt) {
        Files::createDirectories(r + ".tools", 0700);
        Files::writeAtomically(r + ".tools/A", "");
        hook("waiting", asks);
        auto a = startHook("tool-end", end);
        // Stopped while it holds the lock and has not committed (its token named by its pid alone)
        // and runs a process of its plan (the question's awk, or the mv of its commit), with the
        // processes it started.
        std::vector<pid_t> frozen;
        while (frozen.empty() && a.isRunning()) {
            for (const auto& token : Files::list(lock, true)) {
                if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) continue;
                if (platform::ProcessInfo::children(std::stoi(token)).empty()) break;
                frozen = stopTree(std::stoi(token));
                caught = Files::exists(lock + "/" + token);
                if (!caught)
                    for (pid_t p : frozen) ::kill(p, SIGCONT);
                break;
            }
        }
        if (!caught) {
            waitHook(a);
            continue;
        }
        auto b = startHook("waiting", idle);
        waitHook(b);
        EXPECT_EQ(ActivitySourceMonitor::readMarker(r)->state, "waiting");
        for (pid_t p : frozen) ::kill(p, SIGCONT);
        std::string err;
        a.readToEnd(nullptr, &err);
        EXPECT_EQ(a.waitFor(30).value_or(-1), 1);
        EXPECT_NE(err.find("taken over"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        auto m = ActivitySourceMonitor::readMarker(r);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->state, "waiting") << read(r);
        EXPECT_FALSE(Files::exists(lock));
    }
    EXPECT_TRUE(caught) << "no tool's end was caught holding the lock before it committed";
}

// Where no lock can be had (a folder at its name holding what no lock holds), the hook writes
// nothing, says why in one line, and fails with a status that no tool takes for a veto.
TEST_F(HookScriptTest, NoLockToBeHadFailsTheHookClearly) {
    const std::string r = active() + "/s1", lock = Files::dirName(active()) + "/.tovrel-lock.s1";
    hook("turn-start", payload("s1"));
    Files::createDirectories(lock + "/mine", 0700);
    auto result = hookResult("waiting", payload("s1"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(lock), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(ActivitySourceMonitor::readMarker(r)->state, "active");
    EXPECT_TRUE(Files::isDirectory(lock + "/mine"));
}

// What killed hooks left in the source's folder (their temporary files, their sessions' locks)
// goes at the next hook of the source; what a running hook holds stays.
TEST_F(HookScriptTest, WhatKilledHooksLeftGoesAtTheNextHook) {
    const std::string dir = Files::dirName(active()), gone = gonePid(), live = std::to_string(::getpid());
    hook("turn-start", payload("s1"));
    const std::vector<std::string> left = {".tovrel-tmp." + gone, ".tovrel-tmp." + gone + ".Ab3dEf9h",
                                           ".tovrel-turn." + gone, ".tovrel-lock.s2", ".tovrel-lock.s3"};
    const std::vector<std::string> kept = {".tovrel-tmp." + live, ".tovrel-lock.s4"};
    for (const auto& name : {left[0], left[1], left[2], kept[0]}) Files::writeAtomically(dir + "/" + name, "");
    leaveLock(dir + "/.tovrel-lock.s2", gone);
    leaveLock(dir + "/.tovrel-lock.s3", gone + ".done");
    leaveLock(dir + "/.tovrel-lock.s4", live);
    hook("waiting", payload("s1"));
    for (const auto& name : left) EXPECT_FALSE(Files::exists(dir + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(Files::exists(dir + "/" + name)) << name;
}

// Gemini fires AfterTool for a tool cancelled at Ctrl+C or Escape and no AfterAgent; its chat log
// writes "Request cancelled." a moment before that AfterTool reaches the hook. An approved tool's end
// that does not say it was cancelled carries on the question's turn, so the log's cancel after the
// question still ends it; a cancel from before the question does not.
TEST_F(HookScriptTest, GeminisCancelInItsLogEndsTheApprovedToolsTurn) {
    trust("Gemini");
    const std::string via = wrapperFor("Gemini", "gemini-cli", home() + "/.gemini/");
    const std::string log = home() + "/.gemini/tmp/w/chats/session-g1.jsonl";
    Files::createDirectories(Files::dirName(log), 0700);
    auto gemini = [&](const std::string& action, const std::string& extra = "") {
        const std::string input = R"({"session_id":"g1","transcript_path":")" + log + R"(","cwd":"/Users/me/app")" + extra + "}";
        EXPECT_EQ(hook(action, input, {}, via), 0) << action;
    };
    auto cancelRecord = [&] {
        const std::string stamp = logStamp();
        std::ofstream(log, std::ios::app) << R"({"id":"x","timestamp":")" << stamp
                                          << R"(","type":"info","content":"Request cancelled."})" << "\n";
        ::usleep(20 * 1000);  // the next write is later by the log's milliseconds
    };
    const std::string asks = R"(,"hook_event_name":"Notification","notification_type":"ToolPermission")";
    const std::string ends = R"(,"hook_event_name":"AfterTool","tool_response":{"returnDisplay":"done"})";
    struct Case {
        const char* what;
        bool cancelBeforeQuestion;
        bool working;
    } cases[] = {
        {"cancelled after the question, written before the tool's end", false, false},
        {"a cancel from before the question", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Files::writeAtomically(log, R"({"sessionId":"g1","startTime":"2026-12-16T17:15:33.820Z","kind":"main"})" "\n");
        gemini("stop");
        gemini("turn-start");
        gemini("tool-begin");
        if (c.cancelBeforeQuestion) cancelRecord();
        gemini("waiting", asks);
        ::usleep(20 * 1000);
        if (!c.cancelBeforeQuestion) cancelRecord();
        gemini("tool-end", ends);
        ASSERT_EQ(ActivitySourceMonitor::readMarker(active("gemini-cli") + "/g1")->state, "active");
        ActivitySourceMonitor monitor;
        monitor.start();
        clock().advance(ActivitySourceMonitor::POLL_SECS);
        EXPECT_EQ(monitor.isAnySourceWorking(), c.working);
        monitor.stop();
        monitor.isAnySourceWorking();
    }
}

// A transcript outside the source's folders belongs to another tool and is not reported.
TEST_F(HookScriptTest, TranscriptOutsideThePrefixesIsIgnored) {
    struct Case {
        std::string transcript;
        bool reported;
    } cases[] = {
        {home() + "/.claude/projects/p/a.jsonl", true},
        {home() + "/.codex/sessions/a.jsonl", false},
        {home() + "/.claude/../.codex/a.jsonl", false},
        {home() + "/.claudex/a.jsonl", false},
        {home() + "/.claude/", false},
        {"", true},  // no transcript to judge by
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "t" + std::to_string(++n);
        std::string p = R"({"session_id":")" + id + "\"";
        if (!c.transcript.empty()) p += R"(,"transcript_path":")" + c.transcript + "\"";
        hook("turn-start", p + "}");
        EXPECT_EQ(Files::exists(active() + "/" + id), c.reported) << c.transcript;
    }
    // An empty entry of the list names no folder and admits nothing.
    for (const char* list : {"/nowhere/::", ":/nowhere/"}) {
        const std::string id = "t" + std::to_string(++n);
        hook("turn-start", R"({"session_id":")" + id + R"(","transcript_path":")" + home() + R"(/.codex/a.jsonl"})", {},
             wrapperFor("Claude", "claude-code-cli", list));
        EXPECT_FALSE(Files::exists(active() + "/" + id)) << list;
    }
}

// First run writes the recipe in the system's own layout; an existing recipe is never touched.
TEST_F(HookScriptTest, FirstRunWritesTheRecipe) {
    hook("waiting", payload("s1"), {}, wrapperFor("My \"Tool\"/X", "my-tool", ""));
    const std::string file = sourcesDir() + "/my-tool/source.json";
    platform::Json expected = {{"schema", "app.gettovrel.activity-source.v1"}, {"name", "My \"Tool\"/X"},
                               {"displayName", "My \"Tool\"/X"}, {"type", "reported"}, {"method", "reported"}};
    EXPECT_EQ(read(file), platform::writeJson(expected, {.pretty = true}));
    auto rec = SourceCatalog::record(sourcesDir() + "/my-tool");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->name, "My \"Tool\"/X");
    EXPECT_TRUE(rec->isReported());

    Files::writeAtomically(file, R"({"name":"Mine"})");
    hook("turn-start", payload("s1"), {}, wrapperFor("Other", "my-tool", ""));
    EXPECT_EQ(read(file), R"({"name":"Mine"})");

    // Bytes that are not UTF-8 are dropped from the names, so the recipe stays valid JSON.
    const std::string bad = std::string("Caf\xc3\xa9 \xff\xc3(\xed\xa0\x80") + "\xf0\x9f\x98\x80" + "\xe2\x80\xa8" "end";
    hook("waiting", payload("s1"),
         {"TOVREL_SOURCE_SLUG=odd-bytes", "TOVREL_SOURCE_DISPLAY=" + bad, "TOVREL_SOURCE_KEY=" + bad}, script);
    auto odd = SourceCatalog::record(sourcesDir() + "/odd-bytes");
    ASSERT_TRUE(odd) << read(sourcesDir() + "/odd-bytes/source.json");
    EXPECT_EQ(odd->name, "Caf\xc3\xa9 (\xf0\x9f\x98\x80" "end");
    EXPECT_EQ(odd->displayName, odd->name);
}

// Outside text never leaves the sources folder, never becomes a hidden or special name, and is never run.
TEST_F(HookScriptTest, HostileNamesStayInsideTheSourcesFolder) {
    const std::string canary = home_dir() + "/pwned";
    const std::string hostile[] = {
        "", ".", "..", "../../escape", "/etc/x", "a/b", ".hidden", "x.tools", "..\\..", "a\tb",
        "$(touch " + canary + ")", "`touch " + canary + "`", "'; touch " + canary + "; '", std::string(300, 'n'),
        std::string(114, 'n') + ".toolsXYZ",  // ends in ".tools" once cut to length
    };
    int n = 0;
    for (const auto& name : hostile) {
        SCOPED_TRACE(name);
        std::string escaped;
        for (char ch : name) {
            if (ch == '"' || ch == '\\') escaped += '\\';
            escaped += ch == '\t' ? std::string("\\t") : std::string(1, ch);
        }
        // Through the environment (a user's own hook) and through the payload (a tool's).
        hook("tool-begin", R"({"session_id":")" + escaped + R"(","tool_use_id":")" + escaped + "\"}",
             {"TOVREL_SOURCE_SLUG=" + name}, script);
        hook("active", "{}", {"TOVREL_SESSION_ID=" + name, "TOVREL_SOURCE_SLUG=s" + std::to_string(++n)}, script);
    }
    EXPECT_FALSE(Files::exists(canary));
    // Everything written lies in a visible source folder's active folder, one name deep.
    for (const auto& entry : Files::list(home_dir(), true)) {
        const bool ours = entry == "home" || entry == "simmac" || entry == "defaults.json" || entry.rfind("payload-", 0) == 0;
        EXPECT_TRUE(ours) << "written outside HOME: " << entry;
    }
    EXPECT_EQ(Files::list(home(), true), (std::vector<std::string>{".tovrel"}));
    EXPECT_EQ(Files::list(home() + "/.tovrel", true), (std::vector<std::string>{"bin", "sources"}));
    ActivitySourceMonitor monitor;
    size_t receipts = 0;
    for (const auto& slug : Files::list(sourcesDir(), true)) {
        SCOPED_TRACE(slug);
        EXPECT_NE(slug.front(), '.');
        EXPECT_LE(slug.size(), 120u);
        for (const auto& entry : Files::list(sourcesDir() + "/" + slug, true))
            EXPECT_TRUE(entry == "active" || entry == "source.json") << entry;
        for (const auto& id : Files::list(sourcesDir() + "/" + slug + "/active", true)) {
            EXPECT_NE(id.front(), '.') << id;
            const std::string path = sourcesDir() + "/" + slug + "/active/" + id;
            if (Files::isDirectory(path)) {
                EXPECT_TRUE(id.size() > 6 && id.substr(id.size() - 6) == ".tools") << id;
                for (const auto& tool : Files::list(path, true)) EXPECT_NE(tool.front(), '.') << tool;
            } else {
                ++receipts;
                EXPECT_FALSE(id.size() >= 6 && id.substr(id.size() - 6) == ".tools") << id;
                EXPECT_TRUE(ActivitySourceMonitor::readMarker(path)) << id;
            }
        }
    }
    EXPECT_GT(receipts, 0u);
}

// Names the monitor reads as an observed source's are never a session's receipt.
TEST_F(HookScriptTest, ReservedSessionNamesAreRewritten) {
    struct Case {
        const char* id;
        const char* receipt;
    } cases[] = {
        {"state", "_state"}, {"State", "_State"}, {"ext-1", "_ext-1"}, {"ext-", "_ext-"},
        {"states", "states"}, {"next-1", "next-1"}, {"Ext-1", "Ext-1"},
    };
    for (const auto& c : cases) {
        hook("turn-start", payload(c.id));
        EXPECT_TRUE(Files::exists(active() + "/" + c.receipt)) << c.id;
        if (std::string(c.id) != c.receipt) {
            EXPECT_FALSE(Files::exists(active() + "/" + c.id)) << c.id;
        }
    }
    hook("waiting", "{}", {"TOVREL_SESSION_ID=state"});
    auto m = ActivitySourceMonitor::readMarker(active() + "/_state");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, "waiting");
}

// ~/.tovrel and ~/.tovrel/sources may be links (a dotfiles setup); a source's own folder, its
// active folder and its tools folder never are, and nothing is written or removed through them.
TEST_F(HookScriptTest, LinksAreFollowedOnlyAboveTheSourcesOwnFolder) {
    const std::string dotfiles = home_dir() + "/dotfiles";
    Files::createDirectories(dotfiles + "/tovrel/sources", 0700);
    Files::removeItem(home() + "/.tovrel/sources");
    Files::createDirectories(dotfiles + "/tovrel/bin", 0700);
    for (const auto& name : Files::list(home() + "/.tovrel/bin"))  // the script, its programs, the wrapper
        Files::copyFile(home() + "/.tovrel/bin/" + name, dotfiles + "/tovrel/bin/" + name);
    Files::removeItem(home() + "/.tovrel");
    ASSERT_EQ(::symlink((dotfiles + "/tovrel").c_str(), (home() + "/.tovrel").c_str()), 0);
    hook("turn-start", payload("s1"));
    EXPECT_TRUE(Files::exists(dotfiles + "/tovrel/sources/claude-code-cli/active/s1")) << "a linked ~/.tovrel works";

    // A linked sources folder as well.
    Files::createDirectories(dotfiles + "/sources", 0700);
    Files::removeItem(dotfiles + "/tovrel/sources");
    ASSERT_EQ(::symlink((dotfiles + "/sources").c_str(), (dotfiles + "/tovrel/sources").c_str()), 0);
    hook("turn-start", payload("s2"));
    EXPECT_TRUE(Files::exists(dotfiles + "/sources/claude-code-cli/active/s2"));

    // A linked source folder or active folder: nothing is written there.
    const std::string elsewhere = home_dir() + "/elsewhere";
    Files::createDirectories(elsewhere + "/active", 0700);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (sourcesDir() + "/linked-source").c_str()), 0);
    hook("turn-start", payload("s3"), {}, wrapperFor("Linked", "linked-source", ""));
    Files::createDirectories(sourcesDir() + "/linked-active", 0700);
    ASSERT_EQ(::symlink((elsewhere + "/active").c_str(), (sourcesDir() + "/linked-active/active").c_str()), 0);
    hook("turn-start", payload("s3"), {}, wrapperFor("Linked", "linked-active", ""));
    EXPECT_TRUE(Files::list(elsewhere, true) == std::vector<std::string>{"active"});
    EXPECT_TRUE(Files::list(elsewhere + "/active", true).empty());
}

// A tools folder linked to the user's own folder: neither tool-end branch removes anything there.
TEST_F(HookScriptTest, LinkedToolsFolderIsNeverEntered) {
    const std::string elsewhere = home_dir() + "/elsewhere";
    hook("turn-start", payload("s2"));
    Files::createDirectories(elsewhere, 0700);
    Files::writeAtomically(elsewhere + "/toolu_A", "mine");
    Files::writeAtomically(elsewhere + "/other", "mine too");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (active() + "/s2.tools").c_str()), 0);
    hook("tool-end", payload("s2", R"(,"tool_use_id":"toolu_A")"));
    hook("tool-end", payload("s2"));
    EXPECT_EQ(read(elsewhere + "/toolu_A"), "mine");
    EXPECT_EQ(read(elsewhere + "/other"), "mine too");
    hook("tool-begin", payload("s2", R"(,"tool_use_id":"new")"));
    EXPECT_FALSE(Files::exists(elsewhere + "/new"));
}

// Files the script writes are made new, never opened through a link someone put at their name.
TEST_F(HookScriptTest, WritesNeverGoThroughAPlantedLink) {
    const std::string victim = home_dir() + "/victim";
    Files::writeAtomically(victim, "precious");
    hook("turn-start", payload("s1"));  // makes the folders
    // The temporary file of a write and a tool's entry, at every name they could be given next.
    long next = 0;
    if (auto last = Files::read("/proc/sys/kernel/ns_last_pid")) next = std::stol(*last);
    const std::string dir = sourcesDir() + "/claude-code-cli";
    for (long p = next; p < next + 3000; ++p)
        ::symlink(victim.c_str(), (dir + "/.tovrel-tmp." + std::to_string(p)).c_str());
    Files::createDirectories(active() + "/s1.tools", 0700);
    ASSERT_EQ(::symlink(victim.c_str(), (active() + "/s1.tools/toolu_X").c_str()), 0);
    hook("tool-begin", payload("s1", R"(,"tool_use_id":"toolu_X")"));
    hook("waiting", payload("s1"));
    EXPECT_EQ(read(victim), "precious");
    auto m = ActivitySourceMonitor::readMarker(active() + "/s1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, "waiting");
}

// Calls of one session that run at once: every tool counts while it runs, the receipt stays whole.
TEST_F(HookScriptTest, ConcurrentToolCallsOfOneSession) {
    constexpr int kTools = 8;
    auto together = [&](const std::string& action) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kTools; ++i) threads.emplace_back([&] { hook(action, payload("s1")); });
        for (auto& t : threads) t.join();
    };
    hook("turn-start", payload("s1"));
    together("tool-begin");
    EXPECT_EQ(ActivitySourceMonitor::toolCount(active() + "/s1"), kTools);
    together("tool-end");
    EXPECT_EQ(ActivitySourceMonitor::toolCount(active() + "/s1"), 0);
    auto m = ActivitySourceMonitor::readMarker(active() + "/s1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, "active");
    EXPECT_EQ(m->pid, ::getpid());
    EXPECT_EQ(Files::list(active(), true), (std::vector<std::string>{"s1", "s1.tools"}));
}

// A tool's hook may begin before the turn's own has ended (a tool calls one event's hook while the
// last one's still runs): the turn's start removes the tools an interrupted turn left, and never
// the one that began with the turn, whichever hook writes last.
TEST_F(HookScriptTest, ATurnsStartKeepsTheToolThatBeganWithIt) {
    // Sessions of their own, a few at a time, each with a tool an interrupted turn left.
    constexpr int kRuns = 100, kAtOnce = 10;
    for (int first = 0; first < kRuns; first += kAtOnce) {
        std::vector<platform::Process> hooks;
        for (int run = first; run < first + kAtOnce; ++run) {
            const std::string s = "s" + std::to_string(run), tools = active() + "/" + s + ".tools";
            Files::createDirectories(tools, 0700);
            Files::writeAtomically(tools + "/toolu_left", "");
            setAge(tools + "/toolu_left", 30);
            hooks.push_back(startHook("turn-start", payload(s)));
            hooks.push_back(startHook("tool-begin", payload(s, R"(,"tool_use_id":"toolu_new")")));
        }
        for (auto& h : hooks) waitHook(h);
        for (int run = first; run < first + kAtOnce; ++run) {
            const std::string r = active() + "/s" + std::to_string(run);
            ASSERT_EQ(Files::list(r + ".tools", true), std::vector<std::string>{"toolu_new"}) << "run " << run;
            ASSERT_EQ(ActivitySourceMonitor::readMarker(r)->state, "active") << "run " << run;
        }
    }
}

// End to end: the monitor's flag follows what the real script writes.
TEST_F(HookScriptTest, MonitorFollowsTheHook) {
    trust("Claude");
    ActivitySourceMonitor monitor;
    std::vector<bool> changes;
    monitor.onChange = [&](bool on) { changes.push_back(on); };
    monitor.start();
    EXPECT_FALSE(monitor.isAnySourceWorking());

    auto tick = [&] {
        clock().advance(ActivitySourceMonitor::POLL_SECS);
        return monitor.isAnySourceWorking();
    };
    hook("turn-start", payload("s1"));
    EXPECT_TRUE(tick());
    hook("waiting", payload("s1"));
    EXPECT_FALSE(tick());
    EXPECT_TRUE(Files::exists(active() + "/s1"));  // idle while its tool lives
    hook("turn-start", payload("s1"));
    EXPECT_TRUE(tick());
    hook("stop", payload("s1"));
    EXPECT_FALSE(tick());
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
    monitor.stop();
    monitor.isAnySourceWorking();
}


// End to end with Copilot's own session log: what the real script writes and what the log adds
// after it. A cancelled turn fires no hook, and its tools' late ends are heartbeats only, which never
// make the session working again, however soon they come; an aborted tool that never ends no longer
// counts, so a later hook that is no turn's start keeps the Mac awake only while its receipt is fresh.
TEST_F(HookScriptTest, CopilotsLogRefinesWhatTheScriptWrites) {
    trust("Copilot");
    const std::string via = wrapperFor("Copilot", "copilot-cli", home() + "/.copilot/");
    const std::string log = home() + "/.copilot/session-state/c1/events.jsonl";
    Files::createDirectories(Files::dirName(log), 0700);
    Files::writeAtomically(log, "");
    auto copilot = [&](const std::string& action, const std::string& tool = "") {
        const std::string input = R"({"sessionId":"c1","transcriptPath":")" + log + R"(","cwd":"/Users/me/app")" +
                                  (tool.empty() ? "" : R"(,"toolUseId":")" + tool + "\"") + "}";
        EXPECT_EQ(hook(action, input, {}, via), 0) << action;
    };
    auto record = [&](const std::string& type) {
        const std::string stamp = logStamp();
        std::ofstream(log, std::ios::app) << R"({"type":")" << type << R"(","data":{},"id":"x","timestamp":")" << stamp
                                          << "\"}\n";
    };
    ActivitySourceMonitor monitor;
    monitor.start();
    auto tick = [&] {
        clock().advance(ActivitySourceMonitor::POLL_SECS);
        return monitor.isAnySourceWorking();
    };
    auto toolsShown = [&] {
        auto sessions = monitor.snapshotSessions();
        return sessions.size() == 1 ? sessions.front().toolsInFlight : -1;
    };

    copilot("turn-start");
    copilot("tool-begin", "call_A");
    copilot("tool-begin", "call_B");
    EXPECT_TRUE(tick());
    EXPECT_EQ(toolsShown(), 2);

    record("abort");
    EXPECT_FALSE(tick()) << "Ctrl+C: the turn's work is over";
    copilot("tool-end", "call_A");
    EXPECT_FALSE(tick()) << "a tool's end after the abort is a heartbeat, no change of state";
    EXPECT_TRUE(Files::exists(active("copilot-cli") + "/c1.tools/call_B"));

    copilot("active");  // a subagent's end, after the abort
    EXPECT_TRUE(tick());
    EXPECT_EQ(toolsShown(), 0) << "the aborted tool is no longer in flight";
    clock().advance(ActivitySourceMonitor::STALE_CEILING);
    EXPECT_FALSE(tick()) << "without a tool in flight, a receipt no hook refreshes goes stale";
    monitor.stop();
    monitor.isAnySourceWorking();
}

// Copilot hands its log's path to agentStop alone, but every hook names the session, whose folder
// holds the log; a session id that is more than one plain name gives no path. A hook whose payload
// names no transcript keeps the one the receipt has.
TEST_F(HookScriptTest, CopilotsLogIsKnownFromTheSessionId) {
    const std::string via = wrapperFor("Copilot", "copilot-cli", home() + "/.copilot/");
    const std::string logOf = home() + "/.copilot/session-state/";
    struct Case {
        const char* what;
        std::string payload;
        const char* receipt;
        std::string tx;
    } cases[] = {
        {"a plain id", R"({"sessionId":"3f2a-c1_b","cwd":"/w"})", "3f2a-c1_b", logOf + "3f2a-c1_b/events.jsonl"},
        {"agentStop's own path", R"({"sessionId":"c2","transcriptPath":")" + logOf + R"(c2/events.jsonl"})", "c2",
         logOf + "c2/events.jsonl"},
        {"an id that climbs", R"({"sessionId":"../c3"})", "_._c3", ""},
        {"an id with a dot", R"({"sessionId":"c.4"})", "c.4", ""},
        {"an id with a slash", R"({"sessionId":"a/c5"})", "a_c5", ""},
        {"a hidden id", R"({"sessionId":".c6"})", "_c6", ""},
        {"no id", R"({"cwd":"/w"})", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hook("waiting", c.payload, {"TOVREL_SOURCE_PID=4242"}, via), 0);
        std::string name = c.receipt ? c.receipt : "pid-4242";
        auto m = ActivitySourceMonitor::readMarker(active("copilot-cli") + "/" + name);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->fields.contains("tx") ? m->fields.at("tx") : "", c.tx);
    }

    // The path a hook gave stays through the hooks after it that give none.
    const std::string given = logOf + "c.4/events.jsonl";
    hook("waiting", R"({"sessionId":"c.4","transcriptPath":")" + given + "\"}", {}, via);
    for (const char* action : {"turn-start", "tool-begin", "tool-end", "waiting"}) {
        hook(action, R"({"sessionId":"c.4"})", {}, via);
        EXPECT_EQ(ActivitySourceMonitor::readMarker(active("copilot-cli") + "/c.4")->fields["tx"], given) << action;
    }
    hook("waiting", payload("s1"));
    hook("turn-start", R"({"session_id":"s1"})");
    EXPECT_EQ(ActivitySourceMonitor::readMarker(active() + "/s1")->fields["tx"], home() + "/.claude/projects/p/s1.jsonl")
        << "any tool's";
}

// Nothing a hook starts outlives it: not its payload watchdog's nap, whether the payload came at once
// or the watchdog gave up on it.
TEST_F(HookScriptTest, NoProcessOutlivesItsHook) {
    // Every process of this test's HOME but the test itself: what hooks started.
    auto left = [&] {
        std::vector<std::string> found;
        for (const auto& name : Files::list("/proc")) {
            if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
            auto env = Files::read("/proc/" + name + "/environ");
            if (env && env->find("HOME=" + home() + '\0') != std::string::npos &&
                !platform::ProcessInfo::isZombie(std::stoi(name)))
                found.push_back(name + " " + Files::read("/proc/" + name + "/cmdline").value_or(""));
        }
        return found;
    };
    // What a hook leaves ends at once or never: a watchdog ending within the moment after its hook.
    auto noneLeft = [&] {
        std::vector<std::string> found;
        for (int i = 0; i < 100; ++i) {
            found = left();
            if (found.empty()) break;
            ::usleep(20 * 1000);
        }
        return found;
    };
    for (int i = 0; i < 5; ++i)
        for (const char* action : {"turn-start", "tool-begin", "tool-end", "waiting"})
            hook(action, payload("s1", R"(,"tool_use_id":"t)" + std::to_string(i) + "\""));
    EXPECT_EQ(noneLeft(), std::vector<std::string>{});

    const std::string fifo = homeDir() + "/stdin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fd = ::open(fifo.c_str(), O_RDWR);  // never ends: the watchdog ends the reader
    ASSERT_GE(fd, 0);
    const std::string open = payload("s2");
    ASSERT_EQ(::write(fd, open.data(), open.size()), ssize_t(open.size()));
    hookFrom("waiting", fifo, {}, "", 60);
    ::close(fd);
    EXPECT_EQ(noneLeft(), std::vector<std::string>{});
}

// No tool fires a hook when the user approves a tool it asked about; the tool then runs as a new
// process of the client, in a session of its own. A client that asked about a tool (its hooks begin
// the tool, then wait) and later starts such a child, with no hook: the session works while the child
// lives, and the grace starts when it ends. A shell the client had before the question does not
// count, nor do the processes it starts after it (a background job's loop), nor a hook of the
// user's that the tool's configuration names, slow as it may be: only a new process tree of the
// client that runs no hook is the tool.
TEST_F(HookScriptTest, AnApprovedToolRunsAsTheClientsNewProcess) {
    trust("Claude");
    Files::createDirectories(Files::homeDirectory() + "/.claude", 0700);
    Files::writeAtomically(Files::homeDirectory() + "/.claude/settings.json",
                           R"({"hooks": {"Notification": [{"hooks": [{"type": "command", "command": "sleep 61"}]}]}})");
    const std::string control = homeDir() + "/control", hold = homeDir() + "/hold";
    ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    const std::string input = homeDir() + "/question";
    // The question's hook names it so, as the tools do; the tool's begin ignores the name.
    Files::writeAtomically(input, R"({"session_id":"q1","cwd":"/Users/me/app","hook_event_name":"PermissionRequest"})");
    // The client is the process the receipt names; each command is one line through the control FIFO,
    // which it holds open for reading and writing, so that no writer's close can end its loop.
    auto client = platform::Process::launch(
        {.path = "/usr/bin/dash",
         .args = {"-c", R"sh(TOVREL_SOURCE_PID=$$; export TOVREL_SOURCE_PID
sh -c 'read -r x < "$0"; sleep 60' "$3" &
"$1" tool-begin < "$2"
"$1" waiting < "$2"
exec 4<> "$0"
while IFS= read -r cmd <&4; do
    case $cmd in
        child) setsid sleep 60 & echo $! > "$0.child" ;;
        end-child) kill "$(cat "$0.child")" ;;
        hook) setsid sh -c 'sleep 61' & echo $! > "$0.hook" ;;
        end-hook) kill "$(cat "$0.hook")" ;;
        quit) break ;;
    esac
done
)sh", control, wrapper, input, hold}});
    // One line to the FIFO's reader once it has one, within 20 s: a reader that is gone stalls nothing.
    auto say = [](const std::string& fifo, const std::string& line) {
        const double end = platform::systemClock().wallNow() + 20;
        int fd;
        while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
               platform::systemClock().wallNow() < end)
            ::usleep(10 * 1000);
        ASSERT_GE(fd, 0) << "no reader of " << fifo;
        EXPECT_EQ(::write(fd, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1));
        ::close(fd);
    };
    // The monitor starts once the question stands: a first poll between the hooks would see the tool
    // at work before it was asked about.
    const double asked = platform::systemClock().wallNow() + 20;
    auto receipt = [&] { return ActivitySourceMonitor::readMarker(active() + "/q1"); };
    while ((!receipt() || receipt()->state != "waiting") && platform::systemClock().wallNow() < asked) ::usleep(10 * 1000);
    ASSERT_TRUE(receipt() && receipt()->state == "waiting");

    // The monitor's clock keeps up with the real one, which the processes' start times and the
    // files' times are read on.
    auto follow = [&] {
        ::usleep(50 * 1000);
        const double behind = platform::systemClock().wallNow() - clock().wallNow();
        clock().advance(std::max(0.0, behind));
    };
    follow();
    ActivitySourceMonitor monitor;
    std::vector<bool> changes;
    monitor.onChange = [&](bool on) { changes.push_back(on); };
    monitor.start();
    auto shown = [&] {
        auto sessions = monitor.snapshotSessions();
        if (sessions.size() != 1) return std::string("sessions: ") + std::to_string(sessions.size());
        const auto& s = sessions.front();
        return std::string(monitor.isAnySourceWorking() ? "on " : "off ") + (s.working ? "working " : "idle ") +
               s.state + " " + std::to_string(s.toolsInFlight);
    };
    auto until = [&](const std::string& wanted, double seconds) {
        const double end = platform::systemClock().wallNow() + seconds;
        std::string saw;
        while ((saw = shown()) != wanted && platform::systemClock().wallNow() < end) follow();
        return saw;
    };
    // For as long as an approved tool would need to show, it does not.
    auto stays = [&](const std::string& wanted) {
        const double end = platform::systemClock().wallNow() + ActivitySourceMonitor::APPROVED_TOOL_MIN_SECS + 1.5;
        std::string saw;
        while ((saw = shown()) == wanted && platform::systemClock().wallNow() < end) follow();
        return saw;
    };
    const std::string asking = "off idle waiting 0", approved = "on working active 1";
    EXPECT_EQ(until(asking, 20), asking);
    EXPECT_EQ(stays(asking), asking) << "its shell from before the question is no approved tool";

    say(control, "child");
    EXPECT_EQ(until(approved, 20), approved);
    say(control, "end-child");
    EXPECT_EQ(until(asking, 20), asking) << "the grace starts once the tool has ended";
    say(control, "hook");
    EXPECT_EQ(stays(asking), asking) << "a user's hook started after the question is no approved tool";
    say(control, "end-hook");

    say(hold, "go");  // the old shell starts a child of its own
    EXPECT_EQ(stays(asking), asking) << "a new child of a shell from before the question is no approved tool";
    say(control, "child");
    EXPECT_EQ(until(approved, 20), approved) << "beside it, a new child of the client is";
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));

    for (const auto& d : platform::ProcessInfo::descendants(client.pid())) ::kill(d.pid, SIGKILL);
    say(control, "quit");
    client.waitFor(10);
    monitor.stop();
    monitor.isAnySourceWorking();
}

}  // namespace
