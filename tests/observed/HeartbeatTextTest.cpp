// The heartbeat receipt's lines: the field cleaner, the clue text and the marker test.

#include "sources/ExternalSourceWatcher.h"

#include "platform/Files.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Source = ExternalSourceWatcher::Source;
using W = ExternalSourceWatcher;

namespace {

// Checks how a heartbeat's text is built and recognised: values are cleaned and cut, the clue is
// worded by source type, the lines are joined in a fixed order, and a file is searched for its
// signal line. The tests are mostly tables of inputs beside the wanted result, and only the marker
// test touches the disk. One rule ties them together: a recipe's value must not start a line, or
// it could pass for a field of the receipt.
TEST(HeartbeatText, FieldKeepsEveryValueOnItsLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\tb\nc\rd", "abcd"},
        {"x\u2028y\u2029z", "xyz"},              // line and paragraph separators
        {"n\u0085e\u000bf\u000cg", "nefg"},      // NEL, vertical tab, form feed
        {"zw\u200bj\u200ed\ufeff", "zwjd"},      // format characters
        {std::string(200, 'a'), std::string(160, 'a')},
        {std::string(159, 'a') + "e\u0301x", std::string(159, 'a') + "e\u0301"},  // a cluster counts once
        {"", ""},
    };
    // Unwanted characters are dropped, not replaced by spaces. The limit is 160 visible
    // characters, not bytes: after 159 letters, "e" with its combining accent is the 160th and
    // stays whole, while the "x" after it is cut.
    for (const auto& c : cases) EXPECT_EQ(W::field(c.in), c.out) << c.in;
}

// Fractions are cut toward zero, so 7.5 shows as 7 and -3.7 as -3, and -0.5 shows as 0 without a
// minus sign. A type with no wording of its own shows its name. 1e20 does not fit a 64-bit
// integer, so a plain cast would be undefined.
TEST(HeartbeatText, SignalDetailShowsWholeNumbers) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string type;
        double minCpu, freshSecs;
        std::string detail;
    } cases[] = {
        {"file", 0, 45, "file fresh < 45s"},
        {"file", 0, 45.9, "file fresh < 45s"},
        {"logPattern", 0, 45, "log marker fresh < 45s"},
        {"process", 8, 0, "cpu >= 8%"},
        {"process", 7.5, 0, "cpu >= 7%"},
        {"process", 0, 0, "cpu >= 0%"},
        {"process", -0.5, 0, "cpu >= 0%"},
        {"process", -3.7, 0, "cpu >= -3%"},
        {"socket", 0, 0, "established tcp socket"},
        {"custom", 0, 0, "custom"},
        // Out of every integer's range, and not finite: shown, never undefined.
        {"file", 0, 1e20, "file fresh < 100000000000000000000s"},
        {"process", inf, 0, "cpu >= inf%"},
        {"process", std::nan(""), 0, "cpu >= nan%"},
    };
    for (const auto& c : cases) {
        // Both numbers are set for each type, though "file" and "logPattern" show only freshSecs
        // and "process" only minCpu.
        Source s{.name = "S", .type = c.type, .minCpu = c.minCpu, .freshSecs = c.freshSecs};
        EXPECT_EQ(W::signalDetail(s), c.detail) << c.type << " " << c.minCpu << " " << c.freshSecs;
    }
}

TEST(HeartbeatText, LinesOfTheBuiltInSourcesAndOfAHostileRecipe) {
    Source ollama{.name = "Ollama", .type = "process", .match = "ollama", .minCpu = 8, .freshSecs = 0};
    EXPECT_EQ(W::heartbeatText(ollama), "active\nterm=Ollama\npid=0\nsignal=process\ndetail=cpu >= 8%\nmatch=ollama\n");
    // freshSecs is left out, so the 45 in the detail is the default. The two patterns do not
    // appear in the text.
    Source lm{.name = "LM Studio", .type = "logPattern", .path = "~/.lmstudio/server-logs/*/*.log",
              .activePattern = "processing task|n_decoded|print_timing", .idlePattern = "all slots are idle"};
    EXPECT_EQ(W::heartbeatText(lm), "active\nterm=LM Studio\npid=0\nsignal=logPattern\ndetail=log marker fresh < 45s\n"
                                    "path=~/.lmstudio/server-logs/*/*.log\n");
    // Present but empty values keep their line; no value can add a line of its own.
    Source hostile{.name = "Evil\nstate=waiting", .type = "file", .path = "", .match = "a\u2028pid=1"};
    // Removing the line breaks joins the pieces: "Evil\nstate=waiting" becomes "Evilstate=waiting"
    // on the term line. An empty path still gives "path=", whereas the Ollama source above, with
    // no path set, has no such line.
    EXPECT_EQ(W::heartbeatText(hostile),
              "active\nterm=Evilstate=waiting\npid=0\nsignal=file\ndetail=file fresh < 45s\npath=\nmatch=apid=1\n");
}

// "signal=" must open a line, in lower case and without a leading space. U+2028 ends a line here
// just as a newline does, which is why the field cleaner has to strip it from values.
TEST(HeartbeatText, ObservedMarkerWantsASignalLineAtTheStart) {
    testenv::TempDir dir;
    struct Case {
        std::string text;
        bool marker;
    } cases[] = {
        {"active\nsignal=process\n", true},
        {"active\r\nterm=x\r\nsignal=file", true},
        {"active\u2028signal=file", true},
        {"active\n signal=file\n", false},
        {"active\nSIGNAL=file\n", false},
        {"active\nterm=x\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // One file is rewritten for each case, so the check must follow its write directly.
        platform::Files::writeAtomically(dir.file("state"), c.text);
        EXPECT_EQ(W::observedMarker(dir.file("state")), c.marker) << c.text;
    }
    EXPECT_FALSE(W::observedMarker(dir.file("missing")));
    EXPECT_FALSE(W::observedMarker(dir.path())) << "a folder is no heartbeat";
}

}  // namespace
