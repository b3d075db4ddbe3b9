// The four probes against real files and real processes: /bin/ps and lsof run for real, and the
// processes they find are the observed_process helper with a marker unique to the test.

#include "sources/ExternalSourceWatcher.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/ProcessInfo.h"
#include "platform/Text.h"
#include "tests/common/TestEnv.h"
#include "tests/observed/support/ObservedProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace Files = platform::Files;
using Source = ExternalSourceWatcher::Source;
using W = ExternalSourceWatcher;

namespace {

Source make(const std::string& type) { return Source{.name = "Test", .type = type}; }

class ProbeTest : public ::testing::Test {
protected:
    std::string dir() const { return home_.dir(); }
    // Writes a file whose modification time lies `ageSecs` in the past.
    std::string file(const std::string& rel, const std::string& text = "", double ageSecs = 0) {
        const std::string path = dir() + "/" + rel;
        Files::createDirectories(Files::dirName(path));
        Files::writeAtomically(path, text);
        Files::setModificationTime(path, platform::Clock::current().wallNow() - ageSecs);
        return path;
    }
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    testenv::TempHome home_;
};

TEST_F(ProbeTest, MatchingFilesExpandsOnlyStarComponents) {
    file("logs/a/x.log");
    file("logs/.hidden/y.log");
    file("logs/b/z.LOG");
    file("logs/b/w.txt");
    file("plain/q?[1].log");
    const std::string d = dir();
    struct Case {
        std::string pattern;
        std::vector<std::string> want;
    } cases[] = {
        // "*" also matches a leading dot; matching is case-sensitive.
        {d + "/logs/*/*.log", {d + "/logs/.hidden/y.log", d + "/logs/a/x.log"}},
        {d + "//logs//*//*.log/", {d + "/logs/.hidden/y.log", d + "/logs/a/x.log"}},
        // Without "*" the pattern names one path, existing or not; "?" and "[" are plain.
        {d + "/plain/q?[1].log", {d + "/plain/q?[1].log"}},
        {d + "/missing.log", {d + "/missing.log"}},
        // A plain component after a wildcard level is appended without looking at the disk.
        {d + "/logs/*/x.log", {d + "/logs/.hidden/x.log", d + "/logs/a/x.log", d + "/logs/b/x.log"}},
        {d + "/nothing/*/*.log", {}},
        {"~/.lmstudio/*.log", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted(W::matchingFiles(c.pattern)), sorted(c.want)) << c.pattern;

    file("home/.lmstudio/server-logs/s1/run.log");
    EXPECT_EQ(W::matchingFiles("~"), std::vector<std::string>{home_.home()});
    EXPECT_EQ(W::matchingFiles("~/.lmstudio/server-logs/*/*.log"),
              std::vector<std::string>{home_.home() + "/.lmstudio/server-logs/s1/run.log"});
}

TEST_F(ProbeTest, FileFreshComparesStrictlyWithFreshSecs) {
    struct Case {
        double ageSecs;
        double freshSecs;
        bool fresh;
    } cases[] = {
        {10, 45, true}, {45, 45, false}, {100, 45, false}, {-30, 0, true} /* a future date */, {1, 0, false},
    };
    for (const auto& c : cases) {
        Source s = make("file");
        s.path = file("f.txt", "", c.ageSecs);
        s.freshSecs = c.freshSecs;
        EXPECT_EQ(W::fileFresh(s), c.fresh) << "age " << c.ageSecs << " fresh " << c.freshSecs;
    }
    Source none = make("file");
    EXPECT_FALSE(W::fileFresh(none));
    none.path = dir() + "/absent";
    EXPECT_FALSE(W::fileFresh(none));

    // A folder counts by its own date; a wildcard that reaches a missing name passes over it.
    Source folder = make("file");
    folder.path = dir() + "/folder";
    Files::createDirectories(*folder.path);
    Files::setModificationTime(*folder.path, platform::Clock::current().wallNow() - 5);
    EXPECT_TRUE(W::fileFresh(folder));
    Source wild = make("file");
    file("w/old/data", "", 500);
    file("w/new/data", "", 2);
    wild.path = dir() + "/w/*/data";
    EXPECT_TRUE(W::fileFresh(wild));
}

TEST_F(ProbeTest, MarkersSplitAndFindTheLatest) {
    EXPECT_EQ(W::splitPattern("processing task|n_decoded|print_timing"),
              (std::vector<std::string>{"processing task", "n_decoded", "print_timing"}));
    EXPECT_EQ(W::splitPattern(" Slots IDLE |\n|"), std::vector<std::string>{"slots idle"});
    EXPECT_TRUE(W::splitPattern("|").empty());
    EXPECT_TRUE(W::splitPattern(" | ").empty());
    EXPECT_EQ(W::lastIndex("a b a c", {"a", "c"}), 6u);
    EXPECT_EQ(W::lastIndex("a b a c", {"a"}), 4u);
    EXPECT_EQ(W::lastIndex("abc", {"x"}), std::nullopt);
    EXPECT_EQ(W::lastIndex("abc", {}), std::nullopt);
}

TEST_F(ProbeTest, LogPatternActiveReadsTheFreshNewestLogs) {
    const std::string work = "processing task|n_decoded|print_timing";
    const std::string idle = "all slots are idle";
    struct Log {
        std::string name;
        std::string text;
        double ageSecs;
    };
    struct Case {
        const char* what;
        std::vector<Log> logs;
        std::optional<std::string> idlePattern;
        bool active;
    } cases[] = {
        {"work after idle", {{"a.log", "all slots are idle\nprocessing task 3\n", 1}}, idle, true},
        {"idle after work", {{"a.log", "processing task 3\nall slots are idle\n", 1}}, idle, false},
        {"markers ignore case", {{"a.log", "PROCESSING Task 3\n", 1}}, idle, true},
        {"no idle pattern", {{"a.log", "processing task\nall slots are idle\n", 1}}, std::nullopt, true},
        {"older fresh log still works",
         {{"new.log", "processing task\nall slots are idle\n", 1}, {"old.log", "n_decoded = 5\n", 10}}, idle, true},
        {"stale log not read", {{"a.log", "processing task\n", 60}}, idle, false},
        {"no marker", {{"a.log", "hello\n", 1}}, idle, false},
        {"marker beyond the tail", {{"a.log", "processing task\n" + std::string(70000, 'x'), 1}}, idle, false},
        {"only the four newest",
         {{"1.log", "", 1}, {"2.log", "", 2}, {"3.log", "", 3}, {"4.log", "", 4}, {"5.log", "print_timing\n", 5}},
         idle, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string sub = "case" + std::to_string(n++);
        for (const auto& log : c.logs) file(sub + "/s/" + log.name, log.text, log.ageSecs);
        Source s = make("logPattern");
        s.path = dir() + "/" + sub + "/*/*.log";
        s.activePattern = work;
        s.idlePattern = c.idlePattern;
        s.freshSecs = 45;
        EXPECT_EQ(W::logPatternActive(s), c.active) << c.what;
    }

    Source s = make("logPattern");
    s.path = dir() + "/case0/*/*.log";
    EXPECT_FALSE(W::logPatternActive(s)) << "no active pattern";
    s.activePattern = " | ";
    EXPECT_FALSE(W::logPatternActive(s)) << "no usable work marker";
}

// The listing saw a regular file; by the read, a FIFO may stand at its name. Reading it must not
// hold the main thread: it gives nothing, as a log that cannot be read does.
TEST_F(ProbeTest, ATailIsReadOnlyFromARegularFile) {
    const std::string log = file("s/a.log", "processing task\n", 1);
    EXPECT_EQ(W::tailText(log, 7), "g task\n");
    EXPECT_EQ(W::tailText(log, 100), "processing task\n");
    const std::string fifo = dir() + "/s/b.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::optional<std::string> tail = "not read";
    EXPECT_TRUE(testenv::returnsWithin(10, [&] { tail = W::tailText(fifo, 100); }, [&] { testenv::releaseFifo(fifo); }));
    EXPECT_EQ(tail, std::nullopt);
}

TEST_F(ProbeTest, BusyProcessIsFoundByCommandLineAndCpu) {
    const std::string marker = uniqueMarker("busy");
    Source s = make("process");
    s.match = marker;
    for (auto& ch : *s.match) ch = char(std::toupper(static_cast<unsigned char>(ch)));  // case does not matter
    // Low, as a spinning process on a machine kept busy by others gets far less than a processor.
    s.minCpu = 5;
    EXPECT_FALSE(W::processBusy(s)) << "no such process yet";
    {
        ObservedProcess busy(ObservedProcess::Mode::busy, marker, dir());
        EXPECT_TRUE(testenv::waitFor([&] { return W::processBusy(s); }));
        Source tooMuch = s;
        tooMuch.minCpu = 1000;
        EXPECT_FALSE(W::processBusy(tooMuch));
        busy.end();
        EXPECT_FALSE(W::processBusy(s));
    }
    Source empty = make("process");
    empty.match = "";
    empty.minCpu = 0;
    EXPECT_FALSE(W::processBusy(empty));
}

TEST_F(ProbeTest, BusyProcessLeavesOutTheListingAndThisProcess) {
    // With minCpu 0 any command line holding the match counts, so these would always be busy if
    // the ps child's own line or this test (standing in for the application) were counted.
    Source s = make("process");
    s.minCpu = 0;
    s.match = "%cpu=,command=";
    EXPECT_FALSE(W::processBusy(s));
    const auto args = platform::ProcessInfo::arguments();
    ASSERT_FALSE(args.empty());
    // The full path: another build's copy of this test may be running at the same time.
    s.match = args[0];
    EXPECT_FALSE(W::processBusy(s));
    // The pid listing is not filtered: it finds this process.
    const auto ids = W::matchingProcessIDs(platform::Text::lowercased(args[0]));
    EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
}

TEST_F(ProbeTest, SocketProbeWantsAnEstablishedConnection) {
    Source s = make("socket");
    s.match = uniqueMarker("sock");
    EXPECT_FALSE(W::processHasEstablishedSocket(s)) << "no such process yet";
    {
        ObservedProcess listener(ObservedProcess::Mode::listen, *s.match, dir());
        EXPECT_FALSE(W::processHasEstablishedSocket(s)) << "listening only";
    }
    ObservedProcess holder(ObservedProcess::Mode::connect, *s.match, dir());
    EXPECT_TRUE(W::processHasEstablishedSocket(s));
    holder.end();
    EXPECT_FALSE(W::processHasEstablishedSocket(s));
    Source empty = make("socket");
    EXPECT_FALSE(W::processHasEstablishedSocket(empty));
}

TEST_F(ProbeTest, AHungToolIsEndedAtTheTimeLimit) {
    const std::string pidFile = dir() + "/hung.pid";
    auto r = W::runTool("/bin/sh", {"-c", "echo $$ > '" + pidFile + "'; exec sleep 60"});
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    auto pidText = Files::read(pidFile);
    ASSERT_TRUE(pidText);
    EXPECT_FALSE(platform::ProcessInfo::isAlive(pid_t(std::stoi(*pidText)))) << "the hung child was not ended";
}

TEST_F(ProbeTest, IsActiveDispatchesOnTheExactType) {
    Source s = make("File");  // not "file"
    s.path = file("f", "", 1);
    EXPECT_FALSE(W::isActive(s));
    s.type = "file";
    EXPECT_TRUE(W::isActive(s));
    s.type = "reported";
    EXPECT_FALSE(W::isActive(s));
}

}  // namespace
