// The session list and the texts that label a session.
#include "sources/ActivitySourceMonitor.h"

#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "sources/OpenFolder.h"
#include "tests/receipts/support/ReceiptFixture.h"

#include <csignal>
#include <unistd.h>

namespace {

namespace Files = platform::Files;

using SessionsTest = ReceiptFixture;

// Working sessions first, newest first within each group; untrusted and dead ones are left out.
TEST_F(SessionsTest, SnapshotListsLiveTrustedSessionsInOrder) {
    trust("src");
    receipt("src", "old-working", "active\nterm=iTerm.app\ncwd=/Users/me/app\ntx=/t.jsonl", 300);
    receipt("src", "new-idle", "waiting\n", 10);
    const std::string tools = receipt("src", "new-working", "active\n", 20);
    for (const char* t : {"a", "b", "c"}) {
        Files::createDirectories(tools + ".tools", 0700);
        Files::writeAtomically(tools + ".tools/" + t, "");
    }
    const std::string waitingTools = receipt("src", "idle-with-tools", "waiting\n", 50);
    Files::createDirectories(waitingTools + ".tools", 0700);
    Files::writeAtomically(waitingTools + ".tools/a", "");
    receipt("src", "dead", "bogus\n");
    receipt("untrusted", "working", "active\n");

    ActivitySourceMonitor monitor;
    auto sessions = monitor.snapshotSessions();
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"new-working", "old-working", "new-idle", "idle-with-tools"}));
    EXPECT_EQ(sessions[0].toolsInFlight, 3);
    EXPECT_TRUE(sessions[0].working);
    EXPECT_EQ(sessions[1].terminal, "iTerm.app");
    EXPECT_EQ(sessions[1].cwd, "/Users/me/app");
    EXPECT_EQ(sessions[1].transcriptPath, "/t.jsonl");
    EXPECT_EQ(sessions[1].state, "active");
    EXPECT_EQ(sessions[2].state, "waiting");
    EXPECT_FALSE(sessions[2].working);
    EXPECT_EQ(sessions[3].toolsInFlight, 0);
    EXPECT_TRUE(Files::exists(sourcesDir() + "/src/active/dead"));  // the snapshot deletes nothing
}

// What one snapshot read is used by the next only for a file or folder as it was. A receipt
// rewritten in place a moment after it was read keeps its size and may keep its times: it reads
// afresh, and so do a receipt and a tools folder added to a folder listed a moment ago. Once all
// has settled and is carried over, every change is still seen at the next snapshot.
TEST_F(SessionsTest, SnapshotsCarryOverNothingThatChangedSince) {
    trust("src");
    const std::string a = sourcesDir() + "/src/active/a";
    Files::createDirectories(Files::dirName(a), 0700);
    Files::writeAtomically(a, "active\nterm=AAAA\n");
    ActivitySourceMonitor monitor;
    auto shown = [&] {
        std::vector<std::string> out;
        for (const auto& s : monitor.snapshotSessions())
            out.push_back(s.id + " " + s.terminal.value_or("-") + " " + std::to_string(s.toolsInFlight));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(shown(), V{"a AAAA 0"});
    testenv::rewriteInPlace(a, "active\nterm=BBBB\n");
    receipt("src", "b", "active\nterm=CCCC\n", 5);
    Files::createDirectories(a + ".tools", 0700);
    Files::writeAtomically(a + ".tools/t", "");
    EXPECT_EQ(shown(), (V{"a BBBB 1", "b CCCC 0"}));

    // Settled: the next snapshot carries the receipts and the listing over.
    const long long written = FileVersion::wallNowNs();
    ASSERT_TRUE(testenv::waitFor([&] { return FileVersion::wallNowNs() > written + FileVersion::settleNs; }));
    EXPECT_EQ(shown(), (V{"a BBBB 1", "b CCCC 0"}));
    testenv::rewriteInPlace(a, "active\nterm=DDDD\n");
    Files::removeItem(sourcesDir() + "/src/active/b");
    receipt("src", "c", "waiting\n", 10);
    EXPECT_EQ(shown(), (V{"a DDDD 1", "c - 0"}));
}

// The snapshot keeps what it learnt of a receipt's process while that process lives: the process
// ending between two snapshots (a zombie not yet reaped, which signal 0 still reaches) ends its
// session at the next one, and so does the pid taken by a process started after the receipt.
TEST_F(SessionsTest, ASessionEndsWithItsProcessBetweenSnapshots) {
    trust("src");
    auto client = platform::Process::launch({.path = "/bin/sleep", .args = {"60"}});
    const std::string written = receipt("src", "s", "waiting\npid=" + std::to_string(client.pid()) + "\n");
    ActivitySourceMonitor monitor;
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& s : monitor.snapshotSessions()) out.push_back(s.id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(), V{"s"});
    EXPECT_EQ(ids(), V{"s"}) << "held while it runs";
    ::kill(client.pid(), SIGKILL);
    ASSERT_TRUE(testenv::waitFor([&] { return platform::ProcessInfo::isZombie(client.pid()); }));
    EXPECT_EQ(ids(), V{}) << "a zombie has ended";
    client.waitUntilExit();

    // A receipt older than its pid's process, by more than the slack, names another process.
    receipt("src", "s", "waiting\npid=" + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(ids(), V{"s"});
    Files::setModificationTime(written, platform::ProcessInfo::startTime(::getpid()).value_or(0) -
                                            ActivitySourceMonitor::PID_START_SLACK - 10);
    EXPECT_EQ(ids(), V{}) << "the pid is taken by a newer process";
}

TEST(SessionLabels, TerminalLabel) {
    struct Case {
        std::optional<std::string> terminal, cwd;
        std::string label;
    } cases[] = {
        {"iTerm.app", "/Users/me/app", "iTerm \u00b7 ~/app"},
        {"Apple_Terminal", "/Users/me/app/", "Terminal \u00b7 ~/app"},
        {"vscode", std::nullopt, "VS Code"},
        {"Claude Code CLI", "relative/dir", "Claude \u00b7 ~/dir"},
        {"Codex CLI", "/", "Codex"},
        {"LM Studio", "//", "LM Studio"},
        {std::nullopt, "/", "Local app"},
        {"", std::nullopt, "Local app"},
        {"iterm.app", std::nullopt, "iterm.app"},  // the table is exact
        {"My\tTerm", "/x/a\u200Db", "MyTerm \u00b7 ~/ab"},
        {std::string(41, 'x'), std::nullopt, std::string(40, 'x') + "\u2026"},
        {std::string(40, 'x'), std::nullopt, std::string(40, 'x')},
        {"\t" + std::string(40, 'y'), std::nullopt, std::string(40, 'y')},  // the tab goes before counting
    };
    for (const auto& c : cases) {
        ActivitySourceSession s;
        s.terminal = c.terminal;
        s.cwd = c.cwd;
        EXPECT_EQ(s.terminalLabel(), c.label) << c.terminal.value_or("(none)") << " " << c.cwd.value_or("(none)");
    }
    // Characters are user-perceived ones: 41 flags are 82 code points and are still cut to 40.
    std::string flags;
    for (int i = 0; i < 41; ++i) flags += "\U0001F1E9\U0001F1EA";
    ActivitySourceSession s;
    s.terminal = flags;
    EXPECT_EQ(s.terminalLabel(), flags.substr(0, flags.size() / 41 * 40) + "\u2026");
}

TEST(SessionLabels, ProofLabelAndAge) {
    const double now = 2'000'000'000.0;
    struct Case {
        double age;
        bool external;
        std::optional<std::string> signal, detail;
        std::string label;
    } cases[] = {
        {59.4, false, {}, {}, "heartbeat 59s ago"},
        {59.5, false, {}, {}, "heartbeat 1m ago"},
        {3599, false, {}, {}, "heartbeat 59m ago"},
        {3600, false, {}, {}, "heartbeat 1h ago"},
        {7300, false, {}, {}, "heartbeat 2h ago"},
        {-30, false, {}, {}, "heartbeat 0s ago"},
        {5, true, "process", {}, "process \u00b7 seen 5s ago"},
        {5, true, "process", "", "process \u00b7 seen 5s ago"},
        {5, true, "logPattern", "log marker fresh < 45s", "logPattern \u00b7 log marker fresh < 45s \u00b7 seen 5s ago"},
        {90, true, {}, {}, "observed clue \u00b7 seen 1m ago"},
    };
    for (const auto& c : cases) {
        ActivitySourceSession s;
        s.mtime = now - c.age;
        s.isExternal = c.external;
        s.signal = c.signal;
        s.detail = c.detail;
        EXPECT_EQ(s.proofLabel(now), c.label) << c.age;
    }
    EXPECT_EQ(ActivitySourceSession::ago(std::nan("")), "0s ago");
    EXPECT_EQ(ActivitySourceSession::ago(1e300), std::to_string(9'000'000'000'000'000ll / 3600) + "h ago");
}

}  // namespace
