// The texts that present a session: state words, dot colours, detail pieces, token counts and
// durations, each as a table.

#include "sources/SessionPresenter.h"

#include "platform/Files.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Dot = SessionPresenter::DotColor;

// Every session gets mtime 1000, so a test that takes 1012 as now reads an age of exactly 12
// seconds. Signal, detail and transcriptPath stay unset here; tests that need them fill them in
// afterwards.
ActivitySourceSession session(bool external, bool working, int tools, const std::string& state) {
    ActivitySourceSession s;
    s.id = "s1";
    s.state = state;
    s.isExternal = external;
    s.working = working;
    s.toolsInFlight = tools;
    s.mtime = 1000;
    return s;
}

// The rows pin which input wins. External is decided first and ignores the state text; then
// working outranks the state, so a working session marked "waiting" still reads "active". A tool
// count above zero turns "active" into "running", while 0 and -1 do not. Only a session that is
// not working has its state compared, and exactly: "Waiting" with a capital falls through to
// "idle" and a gray dot.
TEST(SessionPresenter, WordsAndDots) {
    struct Case {
        bool external, working;
        int tools;
        std::string state, word;
        Dot dot;
    } cases[] = {
        {true, true, 0, "active", "activity seen", Dot::systemGreen},
        {true, false, 0, "waiting", "idle", Dot::systemGray},  // an external dot is never orange
        {false, true, 1, "active", "running", Dot::systemGreen},
        {false, true, 3, "active", "running", Dot::systemGreen},
        {false, true, 0, "active", "active", Dot::systemGreen},
        {false, true, -1, "active", "active", Dot::systemGreen},
        {false, true, 0, "waiting", "active", Dot::systemGreen},
        {false, false, 0, "waiting", "waiting", Dot::systemOrange},
        {false, false, 0, "Waiting", "idle", Dot::systemGray},
        {false, false, 2, "active", "idle", Dot::systemGray},
    };
    for (const auto& c : cases) {
        auto s = session(c.external, c.working, c.tools, c.state);
        EXPECT_EQ(SessionPresenter::word(s), c.word) << c.external << c.working << c.tools << c.state;
        EXPECT_EQ(SessionPresenter::dotColor(s), c.dot) << c.external << c.working << c.tools << c.state;
    }
}

// Checks which pieces appear and in what order: state word, age, tools, tokens. The transcript
// holds 2000 input and 500 output tokens, whose sum of 2500 shows as "2.5K tok". A transcript
// outside the projects folder adds no token piece, and the external row shows neither its 4 tools
// nor the tokens.
TEST(SessionPresenter, DetailBits) {
    testenv::TempHome home;
    // A transcript the token counter reads: under ~/.claude/projects.
    const std::string transcript = home.home() + "/.claude/projects/p/t.jsonl";
    platform::Files::createDirectories(platform::Files::dirName(transcript));
    platform::Files::writeAtomically(transcript, "{\"usage\":{\"input_tokens\":2000,\"output_tokens\":500}}\n");
    const double now = 1012;
    using V = std::vector<std::string>;
    // The transcript path sits beside the session because session() does not set it; the loop
    // copies it in, which is why it iterates over mutable rows.
    struct Case {
        const char* what;
        ActivitySourceSession s;
        std::optional<std::string> transcriptPath;
        V bits;
    } cases[] = {
        {"working, one tool", session(false, true, 1, "active"), std::nullopt, V{"running", "heartbeat 12s ago", "1 tool"}},
        {"working, two tools, tokens", session(false, true, 2, "active"), transcript,
         V{"running", "heartbeat 12s ago", "2 tools", "2.5K tok"}},
        {"waiting keeps tokens, drops tools", session(false, false, 2, "waiting"), transcript,
         V{"waiting", "heartbeat 12s ago", "2.5K tok"}},
        {"uncounted transcript", session(false, true, 0, "active"), home.dir() + "/elsewhere.jsonl",
         V{"active", "heartbeat 12s ago"}},
        {"external: estimate only", session(true, true, 4, "active"), transcript,
         V{"activity seen", "process \u00b7 cpu >= 8% \u00b7 seen 12s ago", "estimate"}},
    };
    for (auto& c : cases) {
        c.s.transcriptPath = c.transcriptPath;
        // Only external rows carry a signal and detail, which the proof text joins ahead of "seen
        // 12s ago".
        if (c.s.isExternal) {
            c.s.signal = "process";
            c.s.detail = "cpu >= 8%";
        }
        EXPECT_EQ(SessionPresenter::detailBits(c.s, now), c.bits) << c.what;
    }
}

// A detail too long for its line leaves out whole fields, the receipt's age first, then the tool
// count, then the figures; the state word stays; each run left out is one "…" in its place. The
// line's room is counted in characters here.
TEST(SessionPresenter, ADetailTooLongLeavesOutWholeFieldsOfLeastWorth) {
    testenv::TempHome home;
    const std::string transcript = home.home() + "/.claude/projects/p/t.jsonl";
    platform::Files::createDirectories(platform::Files::dirName(transcript));
    platform::Files::writeAtomically(transcript, "{\"usage\":{\"input_tokens\":2000,\"output_tokens\":500}}\n");
    const double now = 1012;
    // The full line for this session is 47 characters. Swapping the 17-character heartbeat for one
    // "…" gives 31, so a room of 46 already drops to that form. At 30 the tool count goes too and
    // merges into the same "…", leaving 22; at 21 the tokens go as well.
    auto working = session(false, true, 1, "active");
    working.transcriptPath = transcript;
    auto observed = session(true, true, 0, "active");
    observed.signal = "process";
    observed.detail = "cpu >= 8%";
    auto characters = [](const std::string& line) {
        // Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. The
        // two-byte "·" and three-byte "…" therefore each count as one; a plain byte count would
        // make the rooms in the table wrong.
        return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    struct Case {
        const ActivitySourceSession* s;
        size_t room;
        const char* line;
    } cases[] = {
        {&working, 47, "running · heartbeat 12s ago · 1 tool · 2.5K tok"},
        {&working, 46, "running · … · 1 tool · 2.5K tok"},
        {&working, 31, "running · … · 1 tool · 2.5K tok"},
        {&working, 30, "running · … · 2.5K tok"},
        {&working, 21, "running · …"},
        {&working, 0, "running · …"},  // nothing shorter: the caller cuts it at its tail
        {&observed, 30, "activity seen · … · estimate"},
    };
    for (const Case& c : cases) {
        // The width test is passed in as a predicate, so the fitting does not depend on how a line
        // is measured.
        const std::string line = SessionPresenter::fitDetail(
            SessionPresenter::detailFields(*c.s, now), " · ", [&](const std::string& l) { return characters(l) <= c.room; });
        EXPECT_EQ(line, c.line) << c.room;
    }
}

// Token counts under 1000, negatives included, print as they are. The unit is chosen before
// rounding, so 999999 stays in thousands and reads "1000.0K" rather than "1.0M".
TEST(SessionPresenter, TokenCountsAndDurations) {
    struct Tokens {
        long long n;
        std::string text;
    } tokens[] = {{-5, "-5"},          {0, "0"},           {999, "999"},         {1000, "1.0K"},
                  {2500, "2.5K"},      {999999, "1000.0K"}, {1000000, "1.0M"},   {1500000, "1.5M"}};
    for (const auto& c : tokens) EXPECT_EQ(SessionPresenter::abbrevTokens(c.n), c.text) << c.n;

    // Negative durations clamp to "0:00". Hours appear from 3600 seconds on and never roll into
    // days: 90000 seconds is "25:00:00".
    struct Duration {
        long long secs;
        std::string text;
    } durations[] = {{-7, "0:00"},      {0, "0:00"},       {59, "0:59"},         {61, "1:01"},
                     {3599, "59:59"},   {3600, "1:00:00"}, {3661, "1:01:01"},    {90000, "25:00:00"}};
    for (const auto& c : durations) EXPECT_EQ(SessionPresenter::mmss(c.secs), c.text) << c.secs;
}

}  // namespace
