// A tool's session log: which records count and what they mean, how the log is followed as it
// grows, the logs that say nothing, and how a receipt is refined by what its log says.
#include "sources/SessionLog.h"

#include "platform/Files.h"
#include "sources/ActivitySourceMonitor.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

namespace Files = platform::Files;
using SessionLog::Meaning;
using Marker = ActivitySourceMonitor::Marker;

constexpr double kT = 1797441353.354;  // 2026-12-16T17:15:53.354Z

std::string at(const std::string& type, const std::string& data = "{}", const char* stamp = "2026-12-16T17:15:53.354Z") {
    return R"({"type":")" + type + R"(","data":)" + data + R"(,"id":"x","timestamp":")" + stamp + "\"}\n";
}

class SessionLogTest : public ::testing::Test {
protected:
    void append(const std::string& text) {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << text;
    }
    std::optional<SessionLog::Said> read(const std::string& slug = "copilot-cli") { return reader.read(slug, log); }

    testenv::TempDir dir;
    std::string log = dir.file("events.jsonl");
    SessionLog::Reader reader;
};

// What each record of the table means, for its own tool only; everything else in a log says nothing.
TEST_F(SessionLogTest, RecordsThatCount) {
    struct Case {
        const char* slug;
        std::string line;
        std::optional<Meaning> meaning;
    } cases[] = {
        {"copilot-cli", at("permission.requested", R"({"requestId":"r"})"), Meaning::waiting},
        {"copilot-cli", at("permission.completed", R"({"result":{"kind":"approved"}})"), Meaning::working},
        // A denied tool never runs; a note to the model starts a new turn, which is work.
        {"copilot-cli", at("permission.completed", R"({"result":{"kind":"denied-interactively-by-user"}})"), Meaning::ended},
        {"copilot-cli", at("permission.completed", R"({"result":{"kind":"denied"}})"), Meaning::ended},
        {"copilot-cli", at("assistant.turn_start", R"({"turnId":"1"})"), Meaning::working},
        {"copilot-cli", at("permission.completed", R"({"result":{"kind":"cancelled"}})"), Meaning::waiting},
        {"copilot-cli", at("permission.completed", R"({"result":{"kind":"later"}})"), std::nullopt},
        {"copilot-cli", at("permission.completed", R"({"result":"approved"})"), std::nullopt},
        {"copilot-cli", at("abort", R"({"reason":"user_initiated"})"), Meaning::ended},
        // It also ends each model turn inside one prompt's work.
        {"copilot-cli", at("assistant.turn_end", R"({"turnId":"0"})"), std::nullopt},
        {"copilot-cli", at("tool.execution_start", R"({"note":"abort"})"), std::nullopt},
        {"copilot-cli", at("abort", "{}", "2026-12-16 17:15:53"), std::nullopt},  // no zone: no instant
        {"copilot-cli", R"({"type":"abort","data":{}})" "\n", std::nullopt},
        {"gemini-cli", R"({"id":"i","timestamp":"2026-12-16T17:15:53.354Z","type":"info","content":"Request cancelled."})" "\n",
         Meaning::ended},
        {"gemini-cli", R"({"id":"i","timestamp":"2026-12-16T17:15:53.354Z","type":"info","content":"Something else."})" "\n",
         std::nullopt},
        {"gemini-cli", at("abort"), std::nullopt},
        {"claude-code-cli", at("abort"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.slug) + ": " + c.line);
        Files::writeAtomically(log, c.line);  // another file: read from its start
        auto said = read(c.slug);
        ASSERT_EQ(said.has_value(), c.meaning.has_value());
        if (!said) continue;
        EXPECT_EQ(said->last, *c.meaning);
        EXPECT_NEAR(said->lastAt, kT, 1e-6);
        EXPECT_EQ(said->endedAt.has_value(), *c.meaning == Meaning::ended);
    }
    EXPECT_TRUE(SessionLog::follows("copilot-cli"));
    EXPECT_TRUE(SessionLog::follows("gemini-cli"));
    EXPECT_FALSE(SessionLog::follows("claude-code-cli"));
    EXPECT_FALSE(SessionLog::follows("Copilot"));
}

TEST(SessionLogTimestamp, Forms) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"2026-12-16T17:15:53.354Z", kT},
        {"2026-12-16T17:15:53Z", 1797441353.0},
        {"2026-12-16T18:15:53.354+01:00", kT},
        {"2026-12-16T16:45:53.354-0030", kT},
        {"1970-01-01T00:00:00Z", 0.0},
        {"2000-02-29T12:00:00.5z", 951825600.5},
        {"2026-12-16T17:15:53", std::nullopt},
        {"2026-12-16T17:15:53.Z", std::nullopt},
        {"2026-13-16T17:15:53Z", std::nullopt},
        {"2026-12-16T17:15:53Zjunk", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = SessionLog::parseTimestamp(c.text);
        ASSERT_EQ(v.has_value(), c.value.has_value());
        if (v) {
            EXPECT_NEAR(*v, *c.value, 1e-6);
        }
    }
}

// The last record that counts decides; the last that ended the work is kept beside it. A line
// counts once it is ended, and each byte is read once: what was read is never read again.
TEST_F(SessionLogTest, FollowsTheLogAsItGrows) {
    append(at("abort", "{}", "2026-12-16T17:15:50Z"));
    append(at("permission.requested", "{}", "2026-12-16T17:15:51Z"));
    auto said = read();
    ASSERT_TRUE(said);
    EXPECT_EQ(said->last, Meaning::waiting);
    EXPECT_EQ(said->lastAt, 1797441351.0);
    EXPECT_EQ(said->endedAt, 1797441350.0);

    // Half a line: it waits for its end.
    const std::string approved = at("permission.completed", R"({"result":{"kind":"approved"}})", "2026-12-16T17:15:52Z");
    append(approved.substr(0, 40));
    EXPECT_EQ(read()->last, Meaning::waiting);
    append(approved.substr(40));
    EXPECT_EQ(read()->last, Meaning::working);

    // The bytes already read are spoiled in place: they are not read again.
    const auto size = Files::attributes(log)->size;
    std::string bytes = *Files::read(log);
    bytes.replace(0, 5, "xxxxx");
    testenv::rewriteInPlace(log, bytes);
    ASSERT_EQ(Files::attributes(log)->size, size);
    EXPECT_EQ(read()->last, Meaning::working);

    // Another file at the path is read from its start, and so is one that shrank.
    Files::writeAtomically(log, at("abort", "{}", "2026-12-16T17:15:55Z"));
    said = read();
    ASSERT_TRUE(said);
    EXPECT_EQ(said->last, Meaning::ended);
    EXPECT_EQ(said->endedAt, 1797441355.0);
    testenv::rewriteInPlace(log, "{}\n");
    EXPECT_FALSE(read()) << "a shorter file is a new log, which says nothing yet";

    EXPECT_EQ(reader.followedCount(), 1u);
    reader.sweep();
    reader.sweep();
    EXPECT_EQ(reader.followedCount(), 0u) << "a log not read between two sweeps is forgotten";
}

// A log says nothing when it is missing, no regular file, or not JSON lines; a FIFO never blocks.
TEST_F(SessionLogTest, LogsThatSayNothing) {
    EXPECT_FALSE(read()) << "missing";

    append(at("abort"));
    append("not json\n");
    append(at("permission.requested"));
    EXPECT_FALSE(read()) << "a line that is no JSON object spoils the log";
    Files::writeAtomically(log, at("abort") + "{\"type\":\"abort\", broken}\n");
    EXPECT_FALSE(read()) << "a record that does not parse";
    Files::writeAtomically(log, "{\n  \"type\": \"abort\"\n}\n");
    EXPECT_FALSE(read()) << "a pretty-printed JSON file is no log of lines";

    // Blank lines and long lines of other records are taken as they come.
    Files::writeAtomically(log, "\n  \r\n{\"type\":\"tool\",\"out\":\"" + std::string(SessionLog::Reader::maxRecordBytes + 10, 'a') +
                                    "\"}\n" + at("abort"));
    ASSERT_TRUE(read());
    EXPECT_EQ(read()->last, Meaning::ended);

    Files::removeItem(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_TRUE(testenv::returnsWithin(10, [&] { EXPECT_FALSE(read()); }, [&] { testenv::releaseFifo(log); }));
    Files::removeItem(log);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), log.c_str()), 0);
    Files::writeAtomically(dir.file("elsewhere"), at("abort"));
    EXPECT_FALSE(read()) << "never through a final link";
}

Marker receipt(const std::string& state, double mtime, std::optional<long long> since) {
    Marker m;
    m.url = "/x/active/s1";
    m.state = state;
    m.mtime = mtime;
    if (since) m.fields["since"] = std::to_string(*since);
    return m;
}

// The receipt's last change of state: its write's own time, unless a heartbeat came after it; then
// the start of the second `since` names. Whichever is later, that or the log's record, decides.
TEST(ReceiptRefinement, LaterOfReceiptAndLog) {
    EXPECT_EQ(ActivitySourceMonitor::stateChangedAt(receipt("active", 100.4, 100)), 100.4);
    EXPECT_EQ(ActivitySourceMonitor::stateChangedAt(receipt("active", 131.0, 107)), 107.0) << "a heartbeat since";
    EXPECT_EQ(ActivitySourceMonitor::stateChangedAt(receipt("active", 100.0, 100)), 100.0) << "a heartbeat in its second";
    EXPECT_EQ(ActivitySourceMonitor::stateChangedAt(receipt("active", 101.02, 100)), 101.02)
        << "a write that crossed into the next second";
    EXPECT_EQ(ActivitySourceMonitor::stateChangedAt(receipt("active", 131.2, 107)), 107.0)
        << "a heartbeat of a script that set no whole second";
    EXPECT_EQ(ActivitySourceMonitor::stateChangedAt(receipt("active", 131.2, std::nullopt)), 131.2);
    // Where the script's clock tells fractions, `since` is the change's moment, whatever the heartbeat.
    struct Since {
        const char* since;
        double mtime;
        double changed;
    } sinces[] = {
        {"10x", 131.2, 131.2},
        {"107.25", 131.0, 107.25},
        {"107.250000001", 107.3, 107.250000001},
        {"107.", 131.0, 131.0},
        {".5", 131.0, 131.0},
        {"107.2.5", 131.0, 131.0},
    };
    for (const auto& c : sinces) {
        Marker m = receipt("active", c.mtime, std::nullopt);
        m.fields["since"] = c.since;
        EXPECT_DOUBLE_EQ(ActivitySourceMonitor::stateChangedAt(m), c.changed) << c.since;
    }

    using S = SessionLog::Said;
    struct Case {
        const char* what;
        Marker marker;
        S said;
        std::optional<std::string> state;
        std::optional<double> toolsSince;
    } cases[] = {
        {"approved after the receipt's waiting", receipt("waiting", 52.9, 52), S{Meaning::working, 53.3, {}}, "active", {}},
        {"the receipt's waiting after the approval", receipt("waiting", 53.8, 53), S{Meaning::working, 53.3, {}}, "waiting", {}},
        {"an abort after the turn", receipt("active", 1.5, 1), S{Meaning::ended, 13.2, 13.2}, "waiting", 13.2},
        {"a new turn after the abort", receipt("active", 31.8, 31), S{Meaning::ended, 13.2, 13.2}, "active", 13.2},
        {"a cancel before the tool's end's heartbeat", receipt("active", 31.0, 7), S{Meaning::ended, 29.3, 29.3}, "waiting", 29.3},
        {"asked in the heartbeat's second", receipt("active", 31.0, 29), S{Meaning::waiting, 29.3, {}}, "waiting", {}},
        {"asked, after an older abort", receipt("active", 2.0, 2), S{Meaning::waiting, 5.0, 1.0}, "waiting", 1.0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActivitySourceMonitor::refine(c.marker, c.said);
        EXPECT_EQ(c.marker.state, c.state);
        EXPECT_EQ(c.marker.toolsSince, c.toolsSince);
    }
    // Neither a receipt the reader does not know nor an observed one is changed.
    Marker unknown = receipt("active", 1, 1);
    unknown.state.reset();
    ActivitySourceMonitor::refine(unknown, S{Meaning::working, 5, {}});
    EXPECT_FALSE(unknown.state);
    Marker observed = receipt("active", 1, 1);
    observed.fields["signal"] = "process";
    ActivitySourceMonitor::refine(observed, S{Meaning::ended, 5, 5});
    EXPECT_EQ(observed.state, "active");
    EXPECT_FALSE(observed.toolsSince);
}

// An approved tool the poll saw answers the question of the receipt's change it was seen for only.
TEST(ReceiptRefinement, ApprovedToolAnswersItsOwnQuestion) {
    using R = ActivitySourceMonitor::Refinement;
    struct Case {
        const char* what;
        Marker marker;
        R found;
        std::string state;
        bool toolRunning;
    } cases[] = {
        {"waiting on the question", receipt("waiting", 52.9, 52), R{{}, 52.9}, "active", true},
        {"a later change of state", receipt("waiting", 60.1, 60), R{{}, 52.9}, "waiting", false},
        {"working already", receipt("active", 52.9, 52), R{{}, 52.9}, "active", false},
        {"the log's abort after the question", receipt("waiting", 52.9, 52), R{SessionLog::Said{Meaning::ended, 55, 55}, 52.9},
         "active", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActivitySourceMonitor::applyRefinement(c.marker, c.found);
        EXPECT_EQ(c.marker.state, c.state);
        EXPECT_EQ(c.marker.toolRunning, c.toolRunning);
    }
}

// Of a log larger than a transcript may be, only the tail is read: a record before it says nothing,
// and the line the cut falls in is passed over whole, also while it has not ended.
TEST_F(SessionLogTest, OnlyTheTailOfAHugeLogIsRead) {
    const off_t tail = SessionLog::Reader::maxTailBytes;
    {
        std::ofstream out(log, std::ios::binary);
        out << at("abort", "{}", "2026-12-16T17:15:50Z");
        // One record reaching into the tail: the cut falls inside it.
        out << R"({"type":"tool","out":")" << std::string(static_cast<size_t>(tail), 'a') << "\"}\n";
    }
    EXPECT_FALSE(read()) << "the abort lies before the tail";
    append(at("permission.requested", "{}", "2026-12-16T17:15:51Z"));
    ASSERT_TRUE(read());
    EXPECT_EQ(read()->last, Meaning::waiting);

    // A cut into a line that has not ended: nothing of it is taken, however it goes on.
    Files::writeAtomically(log, R"({"type":"tool","out":")" + std::string(static_cast<size_t>(tail) + 10, 'b'));
    EXPECT_FALSE(read());
    append(R"(b", "type":"abort","timestamp":"2026-12-16T17:15:52Z"})" "\n");
    EXPECT_FALSE(read()) << "the end of the line the cut fell in";
    append(at("abort", "{}", "2026-12-16T17:15:53Z"));
    ASSERT_TRUE(read());
    EXPECT_EQ(read()->lastAt, 1797441353.0);

    // A cut that falls on a line's start: that line is the tail's first, and read.
    const std::string first = at("abort", "{}", "2026-12-16T17:15:54Z");
    const std::string head = R"({"type":"tool","out":")", end = "\"}\n";
    Files::writeAtomically(log, at("permission.requested", "{}", "2026-12-16T17:15:50Z") + first + head +
                                    std::string(static_cast<size_t>(tail) - first.size() - head.size() - end.size(), 'c') + end);
    ASSERT_TRUE(read()) << "the line at the cut";
    EXPECT_EQ(read()->lastAt, 1797441354.0);
    EXPECT_EQ(read()->last, Meaning::ended);
}

// Tools begun before the work ended no longer count; later ones do.
TEST(ReceiptRefinement, ToolsBeforeTheEndNoLongerCount) {
    testenv::TempDir dir;
    const std::string r = dir.file("s1");
    Files::writeAtomically(r, "active\n");
    Files::createDirectories(r + ".tools", 0700);
    Files::writeAtomically(r + ".tools/old", "");
    Files::setModificationTime(r + ".tools/old", 100);
    Files::writeAtomically(r + ".tools/new", "");
    Files::setModificationTime(r + ".tools/new", 200);
    EXPECT_EQ(ActivitySourceMonitor::toolCount(r), 2);
    EXPECT_EQ(ActivitySourceMonitor::toolCount(r, 150.0), 1);
    EXPECT_EQ(ActivitySourceMonitor::toolCount(r, 200.0), 1);
    EXPECT_EQ(ActivitySourceMonitor::toolCount(r, 250.0), 0);
}

}  // namespace
