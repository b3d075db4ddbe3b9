// Receipts as the monitor reads them: the text format, the tools folder, and the classification
// table with an injected clock and process start times.
#include "sources/ActivitySourceMonitor.h"

#include "platform/Files.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using Marker = ActivitySourceMonitor::Marker;
using MarkerClass = ActivitySourceMonitor::MarkerClass;

// Spells a class as a word, so that a failed row of the table prints "idle" against "dead" instead
// of two enum values.
const char* name(MarkerClass c) {
    switch (c) {
        case MarkerClass::working: return "working";
        case MarkerClass::idle: return "idle";
        case MarkerClass::dead: return "dead";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, so a
    // compiler that warns about unhandled enumerators can point here when a class is added.
    return "?";
}

// An empty line is skipped, but a line of spaces counts as the status line and reads as active.
// Whatever stands on the status line is used up there: in "pid=7\ncwd=/x" the pid is neither a
// field nor a number, and the state is absent. An unknown word also leaves the state absent, yet
// the fields after it are still read.
TEST(ReceiptFormat, ParsesStatusLineAndFields) {
    struct Case {
        const char* what;
        std::string text;
        const char* state;  // nullptr: absent
        std::map<std::string, std::string> fields;
        // Kept apart from the text in `fields`: "12a" and "2147483648" stay there as written while
        // the number is absent, and " \t 7 \t" keeps its spaces while the number is 7.
        std::optional<std::int32_t> pid;
    } cases[] = {
        {"empty file", "", "active", {}, {}},
        {"only line breaks", "\n\r\n\n", "active", {}, {}},
        {"blank status line", "   \npid=7", "active", {{"pid", "7"}}, 7},
        {"waiting in capitals between spaces", "  WAITING \t\n", "waiting", {}, {}},
        {"active in capitals", "ACTIVE", "active", {}, {}},
        {"other word", "busy\npid=7", nullptr, {{"pid", "7"}}, 7},
        {"field line as status line", "pid=7\ncwd=/x", nullptr, {{"cwd", "/x"}}, {}},
        {"byte-order mark", "\xEF\xBB\xBF" "active", nullptr, {}, {}},
        {"blank lines skipped, CR LF", "\r\n\r\nactive\r\n\r\npid=42\r\ncwd=/a=b\r\n", "active",
         {{"pid", "42"}, {"cwd", "/a=b"}}, 42},
        {"every newline character splits", "active\x0bterm=T\x0c" "cwd=/c\xC2\x85tx=/t\xE2\x80\xA8signal=s\xE2\x80\xA9" "detail=d",
         "active", {{"term", "T"}, {"cwd", "/c"}, {"tx", "/t"}, {"signal", "s"}, {"detail", "d"}}, {}},
        {"space before = makes another key", "active\npid =7", "active", {{"pid ", "7"}}, {}},
        {"spaces around the pid value", "active\npid= \t 7 \t", "active", {{"pid", " \t 7 \t"}}, 7},
        {"plus sign", "active\npid=+7", "active", {{"pid", "+7"}}, 7},
        {"zero", "active\npid=0", "active", {{"pid", "0"}}, 0},
        {"negative", "active\npid=-3", "active", {{"pid", "-3"}}, -3},
        {"beyond 32 bits", "active\npid=2147483648", "active", {{"pid", "2147483648"}}, {}},
        {"largest 32-bit", "active\npid=2147483647", "active", {{"pid", "2147483647"}}, 2147483647},
        {"not a number", "active\npid=12a", "active", {{"pid", "12a"}}, {}},
        {"empty value ignored", "active\nsignal=\npid=", "active", {}, {}},
        {"leading = stripped", "active\n==key=v=w", "active", {{"key", "v=w"}}, {}},
        {"no = ignored", "active\njust text", "active", {}, {}},
        {"later line wins", "active\npid=1\npid=2", "active", {{"pid", "2"}}, 2},
        {"invalid UTF-8 kept as replacement", "active\nterm=a\xFF" "b", "active", {{"term", "a\xEF\xBF\xBD" "b"}}, {}},
    };
    testenv::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp.file("receipt");
        // Every row reuses the one path, and each write replaces the whole content, so no row sees
        // what an earlier one left.
        Files::writeAtomically(path, c.text);
        auto m = ActivitySourceMonitor::readMarker(path);
        // Even an empty file must give a marker. This ends the whole test when it fails, because
        // the lines below dereference `m`.
        ASSERT_TRUE(m);
        // Presence is compared before the value, so a row that expects no state never turns its
        // null pointer into a string.
        EXPECT_EQ(m->state.has_value(), c.state != nullptr);
        if (c.state && m->state) {
            EXPECT_EQ(*m->state, c.state);
        }
        // The whole map is compared, so a key too many fails the row just as a missing one does.
        EXPECT_EQ(m->fields, c.fields);
        EXPECT_EQ(m->pid, c.pid);
        EXPECT_EQ(m->url, path);
    }
}

// A folder, a link, a FIFO and a missing path must all give no marker at all, which differs from
// the marker without a state that an unknown word gives. Opening a FIFO for reading normally waits
// for a writer, so a reader that did so would hang here rather than fail.
TEST(ReceiptFormat, OnlyRegularFilesAreReceipts) {
    testenv::TempDir tmp;
    Files::createDirectories(tmp.file("folder.tools"), 0700);
    ASSERT_EQ(::symlink("/etc/hostname", tmp.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(ActivitySourceMonitor::readMarker(tmp.file("folder.tools")));
    EXPECT_FALSE(ActivitySourceMonitor::readMarker(tmp.file("link")));
    EXPECT_FALSE(ActivitySourceMonitor::readMarker(tmp.file("fifo")));
    EXPECT_FALSE(ActivitySourceMonitor::readMarker(tmp.file("missing")));

    // Readable attributes but unreadable contents: an "active" receipt without fields. Root reads
    // every file, so this part only shows when the suite runs as an ordinary user.
    Files::writeAtomically(tmp.file("locked"), "waiting\npid=9");
    // The mode is taken away after the write. The file's attributes can still be read, since that
    // needs search permission on the folder only.
    Files::setMode(tmp.file("locked"), 0);
    auto locked = ActivitySourceMonitor::readMarker(tmp.file("locked"));
    ASSERT_TRUE(locked);
    if (::geteuid() != 0) {
        // The content says waiting and names a pid, so "active" with no fields shows that none of
        // it was used.
        EXPECT_EQ(locked->state, "active");
        EXPECT_TRUE(locked->fields.empty());
    }
}

TEST(ReceiptFormat, CountsRegularVisibleFilesOfTheToolsFolder) {
    testenv::TempDir tmp;
    const std::string receipt = tmp.file("s1");
    Files::writeAtomically(receipt, "active");
    EXPECT_EQ(ActivitySourceMonitor::toolCount(receipt), 0);  // no tools folder
    const std::string tools = receipt + ".tools";
    // Creates the tools folder itself on the way to its subfolder.
    Files::createDirectories(tools + "/sub", 0700);
    Files::writeAtomically(tools + "/.hidden", "");
    ASSERT_EQ(::symlink("/etc/hostname", (tools + "/link").c_str()), 0);
    // The folder now holds a subfolder, a hidden file and a link, and none of them counts as a
    // tool.
    EXPECT_EQ(ActivitySourceMonitor::toolCount(receipt), 0);
    Files::writeAtomically(tools + "/a", "");
    Files::writeAtomically(tools + "/b", "");
    EXPECT_EQ(ActivitySourceMonitor::toolCount(receipt), 2);
    // The marker carries the same count, which is what classify() works from in the table below.
    EXPECT_EQ(ActivitySourceMonitor::readMarker(receipt)->toolCount, 2);
}

// The last part of the path must begin with "ext-" in small letters, or the signal field must say
// "process". The signal is set last because it would make the capitalised name external too.
TEST(ReceiptFormat, ExternalByNameOrSignal) {
    Marker m;
    m.url = "/s/active/ext-probe";
    EXPECT_TRUE(m.isExternal());
    m.url = "/s/active/Ext-probe";
    EXPECT_FALSE(m.isExternal());
    m.fields["signal"] = "process";
    EXPECT_TRUE(m.isExternal());
}

// One row per case: the receipt, its age at `now`, and the owning process as the fake table sees it.
TEST(ReceiptClassification, Table) {
    const double now = 2'000'000'000.0;
    // Above the largest pid the kernel hands out, so neither can be this test's own pid.
    constexpr std::int32_t kLive = 0x7ffffff0;    // started an hour before the receipt
    // The fake table recognises this pid by its value, so its rows leave `start` at the default.
    constexpr std::int32_t kReused = 0x7ffffff1;  // started after the receipt was written
    constexpr std::int32_t kGone = 999'999'999;  // no start time and no such process
    // When the owner started, relative to the receipt's modification time. With `none` the fake
    // has no answer, and the result rests on whether the real system has such a process.
    enum Start { hourBefore, slackExact, slackPast, none };
    struct Case {
        const char* what;
        const char* state;
        // Seconds before `now`; a negative age lies in the future. The limit is 900: at 899.9 a
        // receipt without a pid is still fresh, at 900 it is stale.
        double age;
        std::optional<std::int32_t> pid;
        int tools;
        bool external;
        MarkerClass expected;
        // Last and with a default, so that only rows about the start time need to name it.
        Start start = hourBefore;
    } cases[] = {
        {"absent state, fresh", nullptr, 1, kLive, 0, false, MarkerClass::dead},
        {"absent state, external", nullptr, 1, {}, 0, true, MarkerClass::dead},
        {"waiting, owned, hours old", "waiting", 36000, kLive, 0, false, MarkerClass::idle},
        {"waiting, owner gone", "waiting", 1, kGone, 0, false, MarkerClass::dead, none},
        {"waiting, id reused", "waiting", 1, kReused, 0, false, MarkerClass::dead},
        {"waiting, no pid, fresh", "waiting", 899.9, {}, 0, false, MarkerClass::idle},
        {"waiting, no pid, exactly stale", "waiting", 900, {}, 0, false, MarkerClass::dead},
        {"waiting, pid 0 counts as none", "waiting", 10, 0, 0, false, MarkerClass::idle},
        {"waiting, negative pid, stale", "waiting", 901, -5, 0, false, MarkerClass::dead},
        {"external active, fresh, dead pid", "active", 10, kGone, 3, true, MarkerClass::working, none},
        {"external active, stale, live pid", "active", 900, kLive, 3, true, MarkerClass::dead},
        {"external waiting follows the waiting rows", "waiting", 5000, kLive, 0, true, MarkerClass::idle},
        {"tool in flight, owned, hours old", "active", 36000, kLive, 1, false, MarkerClass::working},
        {"tool in flight, owner gone", "active", 1, kGone, 1, false, MarkerClass::dead, none},
        {"tool in flight, no pid, fresh", "active", 100, {}, 2, false, MarkerClass::working},
        {"tool in flight, no pid, stale", "active", 900, {}, 2, false, MarkerClass::dead},
        {"no tools, owned, fresh", "active", 899.9, kLive, 0, false, MarkerClass::working},
        {"no tools, owned, stale", "active", 900, kLive, 0, false, MarkerClass::dead},
        {"no tools, fresh, id reused", "active", 1, kReused, 0, false, MarkerClass::dead},
        {"start exactly 2 s after the receipt", "active", 1, kLive, 0, false, MarkerClass::working, slackExact},
        {"start 2.001 s after the receipt", "active", 1, kLive, 0, false, MarkerClass::dead, slackPast},
        {"no start time but alive (our own pid)", "active", 1, static_cast<std::int32_t>(::getpid()), 0, false,
         MarkerClass::working, none},
        {"no tools, no pid, fresh", "active", 0, {}, 0, false, MarkerClass::working},
        {"no tools, no pid, stale", "active", 900, {}, 0, false, MarkerClass::dead},
        {"modified in the future is fresh", "active", -60, {}, 0, false, MarkerClass::working},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Marker m;
        m.url = c.external ? "/s/active/ext-x" : "/s/active/x";
        m.mtime = now - c.age;
        // A null state leaves the optional empty, which is how a receipt with an unknown status
        // word looks.
        if (c.state) m.state = c.state;
        m.pid = c.pid;
        m.toolCount = c.tools;
        // Nothing is read from this path: the monitor is not started, and classify() gets its
        // marker and its time as arguments.
        ActivitySourceMonitor monitor(std::string("/nonexistent"));
        // Captures `m` and `c` by reference. Both outlive the monitor, since `m` is declared
        // before it in the same iteration.
        monitor.procStartTime = [&](std::int32_t pid) -> std::optional<double> {
            // Checked ahead of the row's start. A process that began 60 s after the write is well
            // past the 2 s allowed, so it cannot have written the receipt.
            if (pid == kReused) return m.mtime + 60;
            switch (c.start) {
                case hourBefore: return m.mtime - 3600;
                // The rows at this limit have an age of 1, so the times are whole seconds that a
                // double holds exactly: 1999999999 + 2 is not blurred by rounding.
                case slackExact: return m.mtime + 2.0;
                case slackPast: return m.mtime + 2.001;
                case none: return std::nullopt;
            }
            return std::nullopt;
        };
        EXPECT_STREQ(name(monitor.classify(m, now)), name(c.expected));
    }
}

TEST(ReceiptClassification, RealProcessTable) {
    // Our own process started before any receipt we write now: it owns it. A pid nobody has is not alive.
    ActivitySourceMonitor monitor(std::string("/nonexistent"));
    const double now = 2'000'000'000.0;
    auto start = ActivitySourceMonitor::processStartTime(::getpid());
    ASSERT_TRUE(start);
    // Both checks are relative to the real start time. A receipt from 10 s after it belongs to
    // this process; one from 10 s before it does not, being further off than the 2 s allowed.
    EXPECT_TRUE(monitor.pidOwnsMarker(::getpid(), *start + 10));
    EXPECT_FALSE(monitor.pidOwnsMarker(::getpid(), *start - 10));
    EXPECT_FALSE(ActivitySourceMonitor::processStartTime(0));
    EXPECT_FALSE(ActivitySourceMonitor::pidAlive(999'999'999));
    EXPECT_TRUE(ActivitySourceMonitor::pidAlive(::getpid()));
    Marker m;
    m.url = "/s/active/x";
    // Age 0, so the receipt cannot be stale. Without a pid it would be idle, so the dead result
    // below comes from the missing owner alone, here looked up without a fake start time.
    m.mtime = now;
    m.state = "waiting";
    m.pid = 999'999'999;
    EXPECT_EQ(monitor.classify(m, now), MarkerClass::dead);
}

}  // namespace
