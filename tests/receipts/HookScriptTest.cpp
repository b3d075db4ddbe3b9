// The shared hook script, run for real under dash in a temporary HOME through a wrapper as the
// system installs it, with the tool's payload on standard input.
#include "sources/ActivitySourceMonitor.h"
#include "sources/SourceCatalog.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "tests/receipts/support/ReceiptFixture.h"

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace Files = platform::Files;

class HookScriptTest : public ReceiptFixture {
protected:
    void SetUp() override {
        const std::string bundled = testenv::binPath("Resources/tovrel-source-hook.sh");
        ASSERT_TRUE(Files::exists(bundled)) << bundled;
        script = home() + "/.tovrel/bin/tovrel-source-hook.sh";
        Files::createDirectories(home() + "/.tovrel/bin", 0700);
        Files::copyFile(bundled, script);
        Files::setMode(script, 0755);
        wrapper = wrapperFor("Claude", "claude-code-cli", home() + "/.claude/");
    }

    // A wrapper in the installed form, except that it runs the script under dash explicitly.
    std::string wrapperFor(const std::string& key, const std::string& slug, const std::string& prefixes) {
        std::string text = "#!/bin/sh\nTOVREL_SOURCE_NAME='" + key + "'\nTOVREL_SOURCE_SLUG='" + slug +
                           "'\nTOVREL_SOURCE_DISPLAY='" + key + "'\nTOVREL_SOURCE_KEY='" + key + "'\n";
        std::string exports = "export TOVREL_SOURCE_NAME TOVREL_SOURCE_SLUG TOVREL_SOURCE_DISPLAY TOVREL_SOURCE_KEY";
        if (!prefixes.empty()) {
            text += "TOVREL_SOURCE_TRANSCRIPT_PREFIXES='" + prefixes + "'\n";
            exports += " TOVREL_SOURCE_TRANSCRIPT_PREFIXES";
        }
        text += exports + "\nexec /usr/bin/dash '" + script + "' \"$@\"\n";
        const std::string path = home() + "/.tovrel/bin/tovrel-source-hook-" + slug + ".sh";
        Files::writeAtomically(path, text, 0755);
        return path;
    }

    // The tool's hook: a short-lived dash running the wrapper with the payload on standard input.
    int hook(const std::string& action, const std::string& payload, std::vector<std::string> env = {},
             const std::string& via = "") {
        static int n = 0;
        const std::string input = home_dir() + "/payload-" + std::to_string(++n);
        Files::writeAtomically(input, payload);
        auto r = platform::runToCompletion(
            {.path = "/usr/bin/dash",
             .args = {"-c", "\"$0\" \"$1\" < \"$2\"", via.empty() ? wrapper : via, action, input},
             .err = platform::Output::Pipe,
             .extraEnv = std::move(env)},
            30.0);
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.err, "");
        return r.status;
    }
    std::string home_dir() { return Files::dirName(home()); }

    std::string active(const std::string& slug = "claude-code-cli") { return sourcesDir() + "/" + slug + "/active"; }
    std::string read(const std::string& path) { return Files::read(path).value_or("(missing)"); }
    std::string payload(const std::string& session, const std::string& extra = "") {
        return R"({"session_id":")" + session + R"(","transcript_path":")" + home() +
               R"(/.claude/projects/p/)" + session + R"(.jsonl","cwd":"/Users/me/app")" + extra + "}";
    }

    std::string script, wrapper;
};

// The receipt each action leaves, as the monitor reads it.
TEST_F(HookScriptTest, ActionsLeaveTheirReceipts) {
    const std::string r = active() + "/s1";
    const std::string pidLine = "pid=" + std::to_string(::getpid()) + "\n";
    EXPECT_EQ(hook("turn-start", payload("s1")), 0);
    // The hook's parent is a short-lived shell; the pid is the long-lived tool's: this test.
    EXPECT_EQ(read(r), "active\n" + pidLine + "cwd=/Users/me/app\nterm=Claude\ntx=" + home() +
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

    hook("turn-start", payload("s1"));  // a new turn clears tools an interrupted one left
    EXPECT_FALSE(Files::exists(r + ".tools"));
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
    EXPECT_EQ(read(active("opencode") + "/ses_9"), "active\npid=4321\ncwd=/Users/me/web\nterm=OpenCode\n");
    // Cursor's shape: a conversation id and workspace roots, and the terminal from TERM_PROGRAM.
    hook("turn-start", R"({"conversation_id":"c-1","workspace_roots":["/Users/me/proj"],"hook_event_name":"x"})",
         {"TERM_PROGRAM=vscode"}, wrapperFor("Cursor", "cursor", home() + "/.cursor/"));
    EXPECT_EQ(read(active("cursor") + "/c-1"), "active\npid=" + std::to_string(::getpid()) +
                                                  "\ncwd=/Users/me/proj\nterm=vscode\n");
    // No session id anywhere: one receipt per tool process.
    hook("turn-start", "{}", {}, wrapperFor("Gemini", "gemini-cli", home() + "/.gemini/"));
    EXPECT_TRUE(Files::exists(active("gemini-cli") + "/pid-" + std::to_string(::getpid())));
    // A pretty-printed payload reads the same.
    hook("turn-start", "{\n  \"session_id\" : \"pretty\",\n  \"cwd\" : \"/a\"\n}");
    EXPECT_EQ(ActivitySourceMonitor::readMarker(active() + "/pretty")->fields.at("cwd"), "/a");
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

}  // namespace
