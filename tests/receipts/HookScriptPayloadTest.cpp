// How the shared hook script reads the tool's payload: only the object's own top-level keys, their
// values decoded; large payloads in bounded memory; a tool that never closes standard input.
#include "sources/ActivitySourceMonitor.h"

#include "platform/Files.h"
#include "tests/receipts/support/HookScriptFixture.h"

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace Files = platform::Files;

class HookPayloadTest : public HookScriptFixture {
protected:
    // Where a payload without a working folder leaves the receipt's: the hook's own folder.
    static std::string here() {
        char buf[4096];
        return ::getcwd(buf, sizeof buf) ? buf : "";
    }
    std::string field(const std::string& receipt, const std::string& key) {
        auto m = ActivitySourceMonitor::readMarker(receipt);
        if (!m) return "(no receipt)";
        auto it = m->fields.find(key);
        return it == m->fields.end() ? "(none)" : it->second;
    }
    // A wrapper that runs `wrapper` with each process's address space capped at `kib`.
    std::string limitedTo(int kib) {
        const std::string path = homeDir() + "/limited.sh";
        Files::writeAtomically(path, "#!/bin/sh\nulimit -v " + std::to_string(kib) + "\nexec '" + wrapper + "' \"$@\"\n",
                               0755);
        return path;
    }
};

// Keys nested in other values are not the payload's own; escapes of the values are decoded.
TEST_F(HookPayloadTest, TopLevelKeysOnlyWithTheirEscapesDecoded) {
    const std::string tx = home() + "/.claude/projects/p/t.jsonl";
    struct Case {
        const char* what;
        std::string payload;
        const char* receipt;  // the session's receipt name
        std::string cwd;      // its cwd field
        const char* tool;     // the tools entry tool-begin made ("" for the id-less one)
    } cases[] = {
        {"nested keys", R"({"tool_input":{"session_id":"inner","tool_use_id":"inner","cwd":"/in"},"session_id":"outer",)"
                        R"("tool_response":[{"tool_use_id":"x"}],"cwd":"/out","tool_use_id":"toolu_1"})",
         "outer", "/out", "toolu_1"},
        {"only nested", R"({"tool_input":{"session_id":"inner","tool_use_id":"t"},"sessionId":"top"})", "top",
         here(), ""},
        {"escapes", R"({"session_id":"s\u0031\/x","cwd":"\/Users\/me\/a \"b\" \\c\\ caf\u00e9 \ud83d\ude00\tend"})",
         "s1_x", "/Users/me/a \"b\" \\c\\ caf\xc3\xa9 \xf0\x9f\x98\x80" "end", ""},
        {"escaped quote ends nothing", R"({"cwd":"a\",\"session_id\":\"fake","session_id":"real"})", "real",
         "a\",\"session_id\":\"fake", ""},
        {"line breaks dropped", R"({"session_id":"n","cwd":"/a\nb\u2028c\u0085d\r"})", "n", "/abcd", ""},
        {"lone surrogate", R"({"session_id":"u","cwd":"x\ud800y"})", "u", "x\xef\xbf\xbd" "y", ""},
        {"first of a key wins", R"({"session_id":"one","session_id":"two"})", "one", here(), ""},
        {"workspace roots", R"({"conversation_id":"c","workspace_roots":[["/nested"],"/late"]})", "c", here(), ""},
        {"pretty printed", "{\n  \"session_id\" : \"pp\",\n  \"tool_use_id\" : \"tp\",\n  \"cwd\" : \"/p\"\n}\n", "pp", "/p",
         "tp"},
        {"not an object", R"(["session_id","arr"])", nullptr, "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pid = "TOVREL_SOURCE_PID=" + std::to_string(1000 + ++n);
        Files::removeItem(sourcesDir());
        hook("tool-begin", c.payload, {pid});
        if (!c.receipt) {
            // No session in the payload: the receipt is the tool process's.
            EXPECT_TRUE(Files::exists(active() + "/pid-" + std::to_string(1000 + n)));
            continue;
        }
        const std::string r = active() + "/" + c.receipt;
        ASSERT_TRUE(Files::exists(r)) << Files::list(active()).size();
        EXPECT_EQ(field(r, "cwd"), c.cwd);
        auto tools = Files::list(r + ".tools");
        ASSERT_EQ(tools.size(), 1u);
        if (*c.tool) EXPECT_EQ(tools.front(), c.tool);
        else EXPECT_EQ(tools.front().rfind("tool-", 0), 0u) << tools.front();
    }
    // The tool that began is the one that ends, not one named inside its input.
    Files::removeItem(sourcesDir());
    const std::string outer = R"({"session_id":"s","transcript_path":")" + tx + R"(","tool_use_id":"real")";
    hook("tool-begin", outer + R"(,"tool_input":{"tool_use_id":"other"}})");
    hook("tool-begin", outer + "}");
    hook("tool-end", R"({"tool_input":{"tool_use_id":"real"},"session_id":"s","tool_use_id":"other","transcript_path":")" +
                         tx + "\"}");
    EXPECT_EQ(Files::list(active() + "/s.tools"), std::vector<std::string>{"real"});
    EXPECT_EQ(field(active() + "/s", "tx"), tx);
}

// A payload larger than what any one process of the hook may hold, with long values full of
// escapes before the keys that matter: read in one pass, in bounded memory.
TEST_F(HookPayloadTest, LargePayloadInBoundedMemory) {
    std::string big = R"({"session_id":"big","transcript_path":")" + home() + R"(/.claude/projects/p/big.jsonl",)";
    big += R"("tool_input":{"command":")";
    for (int i = 0; i < 1024 * 1024; ++i) big += "\\\"\\\\\\n\\u00e9ab";  // 14 MiB of escapes
    big += R"(","tool_use_id":"nested"},"tool_response":")";
    big.append(size_t(16) * 1024 * 1024, 'x');
    big += R"(","cwd":"/end","tool_use_id":"toolu_big"})";
    const std::string limited = limitedTo(24 * 1024);
    hook("tool-begin", big, {"TOVREL_SOURCE_PID=77"}, limited, 240);
    EXPECT_EQ(Files::list(active() + "/big.tools"), std::vector<std::string>{"toolu_big"});
    EXPECT_EQ(field(active() + "/big", "cwd"), "/end");
}

// A tool that never closes standard input: the hook gives up waiting after a bound and reports
// what it has, a whole payload or a part of one.
TEST_F(HookPayloadTest, StandardInputLeftOpen) {
    const std::string fifo = homeDir() + "/stdin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string written;
        const char* receipt;
    } cases[] = {
        {"whole object", R"({"session_id":"whole","cwd":"/w"})" "\n", "whole"},
        {"part of one", R"({"session_id":"part","cwd":"/p","tool_response":"still com)", "part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Held open for reading and writing: the hook's open does not wait, and no end of file comes.
        int fd = ::open(fifo.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, c.written.data(), c.written.size()), ssize_t(c.written.size()));
        hookFrom("turn-start", fifo, {"TOVREL_SOURCE_PID=55"}, "", 60);
        ::close(fd);
        auto m = ActivitySourceMonitor::readMarker(active() + "/" + c.receipt);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->state, "active");
    }
}

}  // namespace

namespace {

// The script's awk programs, each run alone as the script runs it, on the installed files.
class HookProgramsTest : public HookScriptFixture {
protected:
    std::string run(const std::vector<std::string>& awkArgs, const std::string& input = "",
                    std::vector<std::string> env = {}) {
        const std::string in = homeDir() + "/program-input";
        Files::writeAtomically(in, input);
        std::vector<std::string> args = {"-c", "exec awk \"$@\" < \"$0\"", in};
        for (const auto& a : awkArgs) args.push_back(a);
        env.push_back("LC_ALL=C");
        auto r = platform::runToCompletion({.path = "/usr/bin/dash", .args = args, .out = platform::Output::Pipe, .err = platform::Output::Pipe,
                                            .extraEnv = std::move(env)},
                                           30.0);
        EXPECT_EQ(r.err, "");
        return r.status == 0 ? r.out : "(status " + std::to_string(r.status) + ")";
    }
    std::string program(const std::string& part) const { return home() + "/.tovrel/bin/tovrel-source-hook-" + part + ".awk"; }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    return lines;
}

TEST_F(HookProgramsTest, TheCallsProgramTellsEachMarksPlan) {
    // Each action's plan over one payload: the names, the steps, the receipt's text with room left
    // for what the shell reads (the receipt's transcript where the hook names none, the clock, the
    // question's moment).
    const std::string gemini = R"({"session_id":"s-1","cwd":"\/a\u00e9","tool_use_id":"t 1","transcript_path":"/h/.gemini/t"})";
    const std::string beat = "touch \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
    struct Case {
        const char* action;
        std::string payload;
        std::vector<std::string> plan;  // a line that starts with "touch " is matched as the heartbeat's step
    } cases[] = {
        {"tool-begin", gemini, {"gemini", "s-1", "entry t_1", "write", "active", "pid=77", "cwd=/a\xc3\xa9", "term=term", "tx=/h/.gemini/t", "@clock since uptime"}},
        {"tool-begin", R"({"session_id":"s-1","cwd":"/w"})", {"gemini", "s-1", "entry tool-42", "write", "active", "pid=77", "cwd=/w", "term=term", "@keep tx", "@clock since uptime"}},
        {"tool-end", gemini, {"gemini", "s-1", "gone entry t_1", "question", "touch ", "answer", "active", "pid=77", "cwd=/a\xc3\xa9", "term=term", "tx=/h/.gemini/t", "@clock since uptime", "@answered answered"}},
        // The user cancelled the tool (Gemini says so in what its shell tool shows): it answers no question.
        {"tool-end", R"({"session_id":"s-1","cwd":"/w","tool_response":{"returnDisplay":"Command cancelled by user.\nout"}})",
         {"gemini", "s-1", "gone entry ", "touch ", "answer", "active", "pid=77", "cwd=/w", "term=term", "@keep tx", "@clock since uptime", "@answered answered"}},
        {"waiting", R"({"session_id":"s-1","cwd":"/w","hook_event_name":"PermissionRequest"})", {"gemini", "s-1", "write", "waiting", "pid=77", "cwd=/w", "term=term", "@keep tx", "@clock since uptime", "asked=yes"}},
        {"working", R"({"session_id":"s-1","cwd":"/w","hook_event_name":"PermissionRequest"})", {"gemini", "s-1", "write", "active", "pid=77", "cwd=/w", "term=term", "@keep tx", "@clock since uptime"}},
        {"turn-start", R"({"sessionId":"s-1","workspace_roots":["/w","/x"]})", {"gemini", "s-1", "prune", "write", "active", "pid=77", "cwd=/w", "term=term", "@keep tx", "@clock since uptime"}},
        {"stop", R"({"session_id":"s-1"})", {"gemini", "s-1", "gone receipt", "gone tools"}},
    };
    for (const auto& c : cases) {
        auto told = linesOf(run({"-v", std::string("action=") + c.action, "-v", "ppid=1", "-v", "self=42", "-f", program("lib"), "-f", program("plan")},
                                c.payload, {"HOME=/h", "TOVREL_SOURCE_KEY=Gemini", "TOVREL_SOURCE_PID=77", "TERM_PROGRAM=term"}));
        for (size_t i = 0; i < told.size() && i < c.plan.size(); ++i)
            if (c.plan[i] == "touch ") EXPECT_TRUE(std::regex_match(told[i], std::regex(beat))) << told[i] << ": the start of this second, as touch -d takes it";
            else EXPECT_EQ(told[i], c.plan[i]) << c.action << " " << c.payload << " line " << i;
        EXPECT_EQ(told.size(), c.plan.size()) << c.action << " " << c.payload;
    }

    // A terminal's name of control characters alone is no name: the receipt gets no term line.
    EXPECT_EQ(run({"-v", "action=working", "-v", "ppid=1", "-f", program("lib"), "-f", program("plan")}, R"({"session_id":"s-1","cwd":"/w"})",
                  {"HOME=/h", "TOVREL_SOURCE_KEY=Gemini", "TOVREL_SOURCE_PID=77", "TERM_PROGRAM=\x01\x02"}),
              "gemini\ns-1\nwrite\nactive\npid=77\ncwd=/w\n@keep tx\n@clock since uptime\n");

    // What reports nothing: an unknown action, a transcript outside the source's folders or one
    // that climbs out of them, no home.
    struct Silent {
        const char* action;
        const char* transcript;
        const char* home;
    } silent[] = {
        {"sleep", "/h/.claude/t.jsonl", "HOME=/h"},
        {"working", "/h/.codex/t.jsonl", "HOME=/h"},
        {"working", "/h/.claude/../.codex/t.jsonl", "HOME=/h"},
        {"working", "/h/.claude/t.jsonl", "HOME="},
    };
    for (const auto& c : silent)
        EXPECT_EQ(run({"-v", std::string("action=") + c.action, "-v", "ppid=1", "-f", program("lib"), "-f", program("plan")},
                      std::string(R"({"session_id":"s","transcript_path":")") + c.transcript + "\"}",
                      {c.home, "TOVREL_SOURCE_KEY=Claude", "TOVREL_SOURCE_TRANSCRIPT_PREFIXES=::/h/.claude/:"}),
                  "")
            << c.action << " " << c.transcript << " " << c.home;

    // The recipe as Tovrel writes JSON: "/" escaped, control characters and bytes that are no UTF-8 dropped.
    EXPECT_EQ(run({"-f", program("recipe")}, "", {"TOVREL_SOURCE_KEY=Gemini", "TOVREL_SOURCE_DISPLAY=a/b \"q\" \\ \x01\xc3\xa9\xff\xe2\x80\xa8z"}),
              "{\n  \"displayName\" : \"a\\/b \\\"q\\\" \\\\ \xc3\xa9z\",\n  \"method\" : \"reported\",\n  \"name\" : \"Gemini\",\n"
              "  \"schema\" : \"app.gettovrel.activity-source.v1\",\n  \"type\" : \"reported\"\n}");
    EXPECT_EQ(run({"-f", program("recipe")}, "", {"TOVREL_SOURCE_KEY=", "TOVREL_SOURCE_NAME="}), "") << "a source without a name has none";
}

TEST_F(HookProgramsTest, TheReceiptsProgramDecidesWhatTheReceiptTells) {
    // A tool's end answers the question the receipt waits on only where it is the last tool in flight.
    const std::string receipt = homeDir() + "/receipt";
    struct Case {
        const char* what;
        const char* standing;  // the receipt as it stands, or null for none
        std::vector<std::string> facts;
        const char* said;
    } cases[] = {
        {"the approved tool's end", "waiting\nasked=yes\nsince=100.5\ntx=/t\n", {"ending=t1", "entry=t1"}, "answered 100.5\n"},
        {"a question without its moment", "waiting\nasked=yes\n", {"ending=t1", "entry=t1"}, "answered \n"},
        {"another tool still in flight", "waiting\nasked=yes\nsince=100.5\n", {"ending=t1", "entry=t0", "entry=t1"}, ""},
        {"a plain waiting receipt", "waiting\nsince=100.5\n", {"ending=t9", "entry=t9"}, ""},
        {"a working receipt marked asked", "active\nasked=yes\nsince=100.5\n", {"ending=t9", "entry=t9"}, ""},
        {"no tool ends", "waiting\nasked=yes\nsince=100.5\n", {"ending="}, ""},
        {"no receipt", nullptr, {"ending=t1", "entry=t1"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-f", program("lib"), "-f", program("receipt"), "mark=end"};
        if (c.standing) {
            Files::writeAtomically(receipt, c.standing);
            args.push_back("receipt=" + receipt);
        }
        for (const auto& f : c.facts) args.push_back(f);
        EXPECT_EQ(run(args), c.said) << c.what;
        Files::removeItem(receipt);
    }
    EXPECT_EQ(run({"-f", program("lib"), "-f", program("receipt"), "mark=turn", "since=", "started=5"}), "")
        << "without a clock, no moment: nothing is removed on a guess";

    // A turn's start from the clock's reading alone (no process start, no elapsed time): two seconds
    // before it, in UTC across the calendar's edges.
    struct Date {
        const char* started;
        const char* utc;
    } dates[] = {
        {"2", "1970-01-01T00:00:00Z"},
        {"951782402", "2000-02-29T00:00:00Z"},  // a leap day of a century's leap year
        {"4107542401", "2100-02-28T23:59:59Z"},  // a century that is no leap year
        {"1797465601", "2026-12-16T23:59:59Z"},
    };
    for (const auto& d : dates)
        EXPECT_EQ(run({"-f", program("lib"), "-f", program("receipt"), "mark=turn", "since=1797465601.5", "self=0",
                       std::string("started=") + d.started}),
                  std::string("prune ") + d.utc + "\n")
            << d.started;
}

}  // namespace
