// The receipt monitor on the virtual clock: when it evaluates, what it reports, what it prunes.
#include "sources/ActivitySourceMonitor.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/RunLoop.h"
#include "tests/receipts/support/ReceiptFixture.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace Files = platform::Files;

class MonitorTest : public ReceiptFixture {
protected:
    void SetUp() override { make(); }
    void TearDown() override {
        if (monitor) monitor->stop();
        monitor.reset();
    }

    void make(std::optional<std::string> dir = std::nullopt) {
        monitor = std::make_unique<ActivitySourceMonitor>(dir);
        // Files here are written a moment before the tick that reads them: carry them all the same,
        // so every scenario also runs through the checks of what a poll takes over from the last.
        monitor->settleNs = 0;
        monitor->onEvaluate = [this] { events.push_back("eval"); };
        monitor->onChange = [this](bool on) { events.push_back(on ? "on" : "off"); };
    }
    // Starts and delivers the notices of the immediate evaluation.
    void start() {
        monitor->start();
        monitor->isAnySourceWorking();  // waits for the start work item
        clock().runDue();
    }
    void stop() {
        monitor->stop();
        monitor->isAnySourceWorking();
        clock().runDue();
    }
    void tick() { clock().advance(ActivitySourceMonitor::POLL_SECS); }
    std::vector<std::string> take() { return std::exchange(events, {}); }
    // Starts once `folder` has stood unchanged for the settle margin, the least for its listing to be
    // kept, and ticks once over the listing kept.
    void startWithListingKept(const std::string& folder) {
        auto status = OpenFolder::statPath(folder);
        ASSERT_TRUE(status);
        while (!status->version.settledBefore(FileVersion::wallNowNs())) ::usleep(20'000);
        start();
        EXPECT_EQ(take(), std::vector<std::string>{"eval"});
        tick();
        EXPECT_EQ(take(), std::vector<std::string>{"eval"});
    }

    std::unique_ptr<ActivitySourceMonitor> monitor;
    std::vector<std::string> events;
};

using V = std::vector<std::string>;

// No folder at start: it is made 0700 and the first evaluation reports without a change.
TEST_F(MonitorTest, StartMakesTheFolderAndEvaluatesAtOnce) {
    start();
    struct stat st {};
    ASSERT_EQ(::stat(sourcesDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(take(), V{"eval"});
    EXPECT_FALSE(monitor->isAnySourceWorking());
}

// A trusted working receipt flips the flag once; the last one going idle flips it back.
TEST_F(MonitorTest, FlagFlipsOnceEachWay) {
    recipe("claude-code-cli", "Claude");
    trust("Claude");
    start();
    take();
    const std::string r = receipt("claude-code-cli", "s1", "active\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    EXPECT_TRUE(monitor->isAnySourceWorking());
    tick();
    EXPECT_EQ(take(), V{"eval"});

    Files::writeAtomically(r, "waiting\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    EXPECT_TRUE(Files::exists(r));  // idle, not dead

    Files::writeAtomically(r, "active\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    setAge(r, ActivitySourceMonitor::STALE_CEILING);  // dies of age and is pruned
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    EXPECT_FALSE(Files::exists(r));
}

// Trust is by the recipe's name when there is one, else by the folder's name, exactly.
TEST_F(MonitorTest, TrustFollowsTheRecipeName) {
    struct Case {
        bool withRecipe;
        const char* trusted;
        bool working;
    } cases[] = {
        {true, "Claude", true},
        {true, "claude-code-cli", false},
        {true, "claude", false},
        {false, "claude-code-cli", true},
        {false, "Claude", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.trusted) + (c.withRecipe ? " with recipe" : " without recipe"));
        Files::removeItem(sourcesDir());
        Settings::setEnabledSources({});
        if (c.withRecipe) recipe("claude-code-cli", "Claude");
        receipt("claude-code-cli", "s1", "active\n");
        trust(c.trusted);
        make();
        start();
        EXPECT_EQ(monitor->isAnySourceWorking(), c.working);
        EXPECT_EQ(monitor->snapshotSessions().size(), c.working ? 1u : 0u);
        stop();
    }
}

// An untrusted source never sets the flag, but its dead receipts are pruned all the same.
TEST_F(MonitorTest, PrunesDeadReceiptsOfEverySource) {
    const std::string live = receipt("other", "live", "active\n");
    const std::string dead = receipt("other", "dead", "nonsense\n");
    Files::createDirectories(dead + ".tools/inner", 0700);
    const std::string hiddenLive = receipt("mine", ".h1", "active\n");
    const std::string hiddenDead = receipt("mine", ".h2", "active\n", 901);
    trust("mine");
    start();
    EXPECT_FALSE(monitor->isAnySourceWorking());  // a hidden receipt never counts
    EXPECT_TRUE(Files::exists(live));
    EXPECT_FALSE(Files::exists(dead));
    EXPECT_FALSE(Files::exists(dead + ".tools"));
    EXPECT_TRUE(Files::exists(hiddenLive));
    EXPECT_FALSE(Files::exists(hiddenDead));
}

// What pruning does to each kind of entry it meets in an active folder.
TEST_F(MonitorTest, PruningLeavesOnlyWhatQualifies) {
    const std::string active = sourcesDir() + "/src/active";
    const std::string live = receipt("src", "live", "active\n");
    // A live receipt's tools folder loses its folders and links but keeps its tools.
    Files::createDirectories(live + ".tools/sub", 0700);
    Files::writeAtomically(live + ".tools/tool1", "");
    Files::writeAtomically(live + ".tools/.DS_Store", "");
    ASSERT_EQ(::symlink("/tmp", (live + ".tools/link").c_str()), 0);
    // A tools folder whose receipt lives but that holds nothing else goes.
    const std::string quiet = receipt("src", "quiet", "active\n");
    Files::createDirectories(quiet + ".tools/sub", 0700);
    // A tools folder without its receipt goes with its contents.
    Files::createDirectories(active + "/orphan.tools", 0700);
    Files::writeAtomically(active + "/orphan.tools/tool", "");
    // Left alone: another folder, a link, a regular file named like a tools folder that is alive.
    Files::createDirectories(active + "/folder", 0700);
    ASSERT_EQ(::symlink("/nonexistent", (active + "/link").c_str()), 0);
    const std::string fileNamedTools = receipt("src", "y.tools", "active\n");
    const std::string deadFileNamedTools = receipt("src", "z.tools", "bogus\n");
    // .DS_Store goes from an active folder only.
    Files::writeAtomically(active + "/.DS_Store", "");
    Files::writeAtomically(sourcesDir() + "/.DS_Store", "");
    Files::writeAtomically(sourcesDir() + "/src/.DS_Store", "");
    // A hidden source folder is neither pruned nor read.
    const std::string hiddenSource = receipt(".hidden", "dead", "bogus\n");

    start();
    EXPECT_TRUE(Files::exists(live + ".tools/tool1"));
    EXPECT_TRUE(Files::exists(live + ".tools/.DS_Store"));
    EXPECT_FALSE(Files::exists(live + ".tools/sub"));
    EXPECT_FALSE(Files::exists(live + ".tools/link"));
    EXPECT_TRUE(Files::exists(quiet));
    EXPECT_FALSE(Files::exists(quiet + ".tools"));
    EXPECT_FALSE(Files::exists(active + "/orphan.tools"));
    EXPECT_TRUE(Files::exists(active + "/folder"));
    EXPECT_TRUE(Files::exists(active + "/link"));
    EXPECT_TRUE(Files::exists(fileNamedTools));
    EXPECT_FALSE(Files::exists(deadFileNamedTools));
    EXPECT_FALSE(Files::exists(active + "/.DS_Store"));
    EXPECT_TRUE(Files::exists(sourcesDir() + "/.DS_Store"));
    EXPECT_TRUE(Files::exists(sourcesDir() + "/src/.DS_Store"));
    EXPECT_TRUE(Files::exists(hiddenSource));

    Files::writeAtomically(active + "/.DS_Store", "");
    tick();
    EXPECT_FALSE(Files::exists(active + "/.DS_Store"));  // at every tick it is there
}

// A source or active folder that is a link leads to the user's own files: never counted, never pruned.
TEST_F(MonitorTest, LinkedSourceOrActiveFolderIsLeftAlone) {
    testenv::TempDir outside;
    const std::string notes = outside.file("notes/notes.txt"), todo = outside.file("notes/todo.md");
    Files::createDirectories(outside.file("notes"), 0700);
    Files::writeAtomically(notes, "buy milk\n");  // a first line that is no receipt state: dead
    Files::writeAtomically(todo, "- ship it\n");
    Files::createDirectories(outside.file("notes/x.tools/sub"), 0700);
    Files::createDirectories(sourcesDir() + "/mytool", 0700);
    ASSERT_EQ(::symlink(outside.file("notes").c_str(), (sourcesDir() + "/mytool/active").c_str()), 0);

    // A whole source folder linked elsewhere, with a working receipt of a trusted name.
    Files::createDirectories(outside.file("tool/active"), 0700);
    Files::writeAtomically(outside.file("tool/source.json"), R"({"name":"Linked","type":"reported"})");
    Files::writeAtomically(outside.file("tool/active/s1"), "active\n");
    Files::writeAtomically(outside.file("tool/active/old"), "active\n");
    Files::setModificationTime(outside.file("tool/active/old"), clock().wallNow() - 2000);
    ASSERT_EQ(::symlink(outside.file("tool").c_str(), (sourcesDir() + "/linked").c_str()), 0);
    trust("mytool");
    trust("Linked");
    trust("linked");

    start();
    tick();
    EXPECT_FALSE(monitor->isAnySourceWorking());
    EXPECT_TRUE(monitor->snapshotSessions().empty());
    for (const auto& kept : {notes, todo, outside.file("notes/x.tools/sub"), outside.file("tool/active/old")})
        EXPECT_TRUE(Files::exists(kept)) << kept;
}

// An active folder is held open from one poll to the next, and its listing kept while the folder is
// unchanged; what the path names is looked at every poll: a receipt added later, another folder put
// in its place and a link put there are each seen as they are at the next poll.
TEST_F(MonitorTest, HeldActiveFolderFollowsWhatItsPathNames) {
    trust("tool");
    receipt("tool", "idle", "waiting\n");
    const std::string active = sourcesDir() + "/tool/active";
    startWithListingKept(active);

    receipt("tool", "s1", "active\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));

    Files::removeItem(active + "/s1");
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));

    ASSERT_EQ(::rename(active.c_str(), (active + ".old").c_str()), 0);
    receipt("tool", "s2", "active\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));

    testenv::TempDir outside;
    ASSERT_EQ(::rename(active.c_str(), outside.file("active").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("active").c_str(), active.c_str()), 0);
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    EXPECT_TRUE(Files::exists(outside.file("active/s2")));
}

// The sources folder is held with its listing in the same way, through the link it may be: a source
// added later, one taken away, and another folder the link is turned to are each seen at the next poll.
TEST_F(MonitorTest, HeldSourcesFolderFollowsWhatItsPathNames) {
    testenv::TempDir outside;
    const std::string first = outside.file("first"), second = outside.file("second");
    Files::createDirectories(first + "/tool/active", 0700);
    Files::createDirectories(second + "/tool/active", 0700);
    Files::writeAtomically(second + "/tool/active/s1", "active\n");
    Files::createDirectories(home() + "/.tovrel", 0700);
    ASSERT_EQ(::symlink(first.c_str(), sourcesDir().c_str()), 0);
    trust("tool");
    trust("new");
    startWithListingKept(first);

    Files::createDirectories(first + "/new/active", 0700);
    Files::writeAtomically(first + "/new/active/s1", "active\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    Files::removeItem(first + "/new");
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));

    ASSERT_EQ(::unlink(sourcesDir().c_str()), 0);
    ASSERT_EQ(::symlink(second.c_str(), sourcesDir().c_str()), 0);
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));
}

// A poll takes over what it read before only while the file is the same: a receipt rewritten in
// place to the same size with its old modification time put back, and a recipe that now names
// another source, are read again at the next tick.
TEST_F(MonitorTest, ChangedFilesAreReadAgain) {
    recipe("tool", "Mine");
    trust("Mine");
    const std::string r = receipt("tool", "s1", "active \ncwd=/a\n");
    start();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    tick();
    EXPECT_EQ(take(), V{"eval"});

    struct stat before {};
    ASSERT_EQ(::stat(r.c_str(), &before), 0);
    const int fd = ::open(r.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "waiting", 7, 0), 7);  // over "active ": as long as before
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, r.c_str(), times, 0), 0);
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    EXPECT_TRUE(Files::exists(r));  // waiting and fresh: idle

    Files::writeAtomically(r, "active\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    Files::writeAtomically(sourcesDir() + "/tool/source.json", R"({"name":"Other","type":"reported"})");
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    Files::removeItem(sourcesDir() + "/tool/source.json");  // the folder's own name stands in
    trust("tool");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));
}

// An old receipt with a live owner works while a tool is in flight and dies without one; a poll asks
// for each process's start time once, however many receipts name it.
TEST_F(MonitorTest, ToolsAndOwnersOfOldReceipts) {
    int lookups = 0;
    const double started = clock().wallNow() - 3000;
    monitor->procStartTime = [&](std::int32_t) -> std::optional<double> {
        ++lookups;
        return started;
    };
    trust("src");
    const std::string pid = "pid=" + std::to_string(::getpid()) + "\n";
    const std::string busy = receipt("src", "busy", "active\n" + pid, 2000);
    Files::createDirectories(busy + ".tools", 0700);
    Files::writeAtomically(busy + ".tools/t1", "");
    const std::string done = receipt("src", "done", "active\n" + pid, 2000);
    const std::string waiting = receipt("src", "waiting", "waiting\n" + pid, 2000);
    start();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    EXPECT_TRUE(Files::exists(busy));
    EXPECT_FALSE(Files::exists(done));
    EXPECT_TRUE(Files::exists(waiting));
    EXPECT_EQ(lookups, 1);

    Files::removeItem(busy + ".tools/t1");  // the tool ends: the old receipt is dead now
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    EXPECT_FALSE(Files::exists(busy));
    EXPECT_FALSE(Files::exists(busy + ".tools"));
    EXPECT_TRUE(Files::exists(waiting));
    EXPECT_EQ(lookups, 2);
}

// A turn that asks about a tool within a moment of its start may never be seen at work: a question
// whose tool began since the last poll, or that its hook marks so (before the tool's own hook ran),
// counts as work in the next one, so the grace starts at the question. A question older than the
// last poll, one read at a start's first poll (also after a stop), one of a source not trusted, the
// same question written again, and a turn that simply waits, are no work.
TEST_F(MonitorTest, AQuestionAskedBetweenTwoPollsWasWork) {
    recipe("claude-code-cli", "Claude");
    trust("Claude");
    const std::string pid = "pid=" + std::to_string(::getpid()) + "\n";
    auto ask = [&](const std::string& slug, const std::string& id, double toolAge) {
        const std::string r = receipt(slug, id, "waiting\n" + pid);
        Files::createDirectories(r + ".tools", 0700);
        Files::writeAtomically(r + ".tools/toolu_1", "");
        setAge(r + ".tools/toolu_1", toolAge);
        return r;
    };
    ask("claude-code-cli", "before-start", 0);
    start();
    EXPECT_EQ(take(), V{"eval"}) << "a start's first poll knows nothing of what came before it";

    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    ask("claude-code-cli", "s1", 0);
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    EXPECT_EQ(take(), (V{"eval", "on"}));
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"})) << "the grace runs from the question";
    tick();
    EXPECT_EQ(take(), V{"eval"});

    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    ask("claude-code-cli", "s2", 60);
    receipt("claude-code-cli", "s3", "waiting\n" + pid);
    ask("other", "s4", 0);
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    EXPECT_EQ(take(), V{"eval"});

    // Marked a question by its hook before the tool's own hook ran (no tools folder yet); the hooks
    // write it again as it stands, which is no new question.
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    receipt("claude-code-cli", "s6", "waiting\n" + pid + "asked=yes\n");
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    EXPECT_EQ(take(), (V{"eval", "on"}));
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    receipt("claude-code-cli", "s6", "waiting\n" + pid + "asked=yes\n");
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    EXPECT_EQ(take(), V{"eval"}) << "the same question written again";

    stop();
    take();
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    ask("claude-code-cli", "s5", 0);
    start();
    EXPECT_EQ(take(), V{"eval"});
}

// A turn can begin, ask about its tool, have it approved at once, run it and end, all between two
// polls: what is left of it is a receipt changed since and the tools folder its tool made, now empty.
// That was work, and the grace runs from it, for a session new since the last poll, one idle from an
// earlier turn, and one whose last turn the last poll saw end (and removed the folder its tool left).
// The end of a tool the last poll saw asked about (a question refused) is none.
TEST_F(MonitorTest, AWholeTurnBetweenTwoPollsWasWork) {
    const std::string slug = "claude-code-cli";
    recipe(slug, "Claude");
    trust("Claude");
    const std::string pid = "pid=" + std::to_string(::getpid()) + "\n";
    receipt(slug, "idle", "waiting\n" + pid, 30);
    start();
    EXPECT_EQ(take(), V{"eval"});
    for (const std::string id : {"idle", "new", "again"}) {
        SCOPED_TRACE(id);
        if (id == "again") {
            clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
            const std::string r = receipt(slug, id, "active\n" + pid);
            Files::createDirectories(r + ".tools", 0700);
            Files::writeAtomically(r + ".tools/toolu_0", "");
            clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
            EXPECT_EQ(take(), (V{"eval", "on"}));
            Files::removeItem(r + ".tools/toolu_0");
            receipt(slug, id, "waiting\n" + pid);
            tick();
            EXPECT_EQ(take(), (V{"eval", "off"}));
        }
        clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
        // As the hooks write it: the prompt, the tool's begin, the question, its answer at the
        // tool's end, the turn's end.
        const std::string r = receipt(slug, id, "active\n" + pid);
        Files::createDirectories(r + ".tools", 0700);
        Files::writeAtomically(r + ".tools/toolu_1", "");
        receipt(slug, id, "waiting\n" + pid + "asked=yes\n");
        receipt(slug, id, "active\n" + pid + "answered=1\n");
        Files::removeItem(r + ".tools/toolu_1");
        receipt(slug, id, "waiting\n" + pid);
        clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
        EXPECT_EQ(take(), (V{"eval", "on"}));
        tick();
        EXPECT_EQ(take(), (V{"eval", "off"}));
        tick();
        EXPECT_EQ(take(), V{"eval"}) << "the empty folder was removed";
    }

    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    const std::string r = receipt(slug, "refused", "active\n" + pid);
    Files::createDirectories(r + ".tools", 0700);
    Files::writeAtomically(r + ".tools/toolu_2", "");
    setAge(r + ".tools/toolu_2", 0);
    receipt(slug, "refused", "waiting\n" + pid + "asked=yes\n");
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    EXPECT_EQ(take(), (V{"eval", "on"})) << "a question asked since the last poll";
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    Files::removeItem(r + ".tools/toolu_2");
    receipt(slug, "refused", "waiting\n" + pid);
    clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
    EXPECT_EQ(take(), V{"eval"}) << "the end of the tool the last poll saw asked about";
}

// A tool's end moves only the heartbeat, never `since`: a receipt waiting since before the last poll
// whose heartbeat moved since, with a tool begun since, did no work that poll missed; the same
// receipt written with a `since` after that poll did.
TEST_F(MonitorTest, AHeartbeatSinceTheLastPollIsNoChangeOfState) {
    const std::string slug = "claude-code-cli";
    recipe(slug, "Claude");
    trust("Claude");
    start();
    take();
    struct Case {
        const char* id;
        double sinceAfterLastPoll;
        V seen;
    } cases[] = {
        {"heartbeat", -5.0, V{"eval"}},
        {"changed", 0.25, V{"eval", "on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const double lastPoll = clock().wallNow();
        clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
        char text[80];
        std::snprintf(text, sizeof text, "waiting\nsince=%.6f\n", lastPoll + c.sinceAfterLastPoll);
        const std::string r = receipt(slug, c.id, text);
        Files::createDirectories(r + ".tools", 0700);
        Files::writeAtomically(r + ".tools/toolu_1", "");
        setAge(r + ".tools/toolu_1", 0);
        clock().advance(ActivitySourceMonitor::POLL_SECS / 2);
        EXPECT_EQ(take(), c.seen);
        Files::removeItem(r);
        tick();
        take();
        EXPECT_FALSE(monitor->isAnySourceWorking());
    }
}

// What a poll takes over from the last is only what it read of files; the trusted set, the time and
// the owners' start times are asked afresh each tick, so a change in any of them shows at the next.
TEST_F(MonitorTest, CarriedReadsFollowTrustTimeAndOwners) {
    double started = clock().wallNow() - 10;
    monitor->procStartTime = [&](std::int32_t) -> std::optional<double> { return started; };
    recipe("tool", "Mine");
    trust("Mine");
    const std::string working = receipt("tool", "s1", "active\n");
    const std::string waiting = receipt("tool", "w", "waiting\npid=" + std::to_string(::getpid()) + "\n");
    start();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    tick();
    EXPECT_EQ(take(), V{"eval"});

    trust("Mine", false);
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    trust("Mine");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));

    started = clock().wallNow() + 100;  // the id now belongs to a newer process
    tick();
    EXPECT_EQ(take(), V{"eval"});
    EXPECT_FALSE(Files::exists(waiting));
    EXPECT_TRUE(Files::exists(working));

    clock().jumpWall(ActivitySourceMonitor::STALE_CEILING);  // the unchanged receipt has aged
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    EXPECT_FALSE(Files::exists(working));
}

// The trusted set is kept from one poll to the next only while the preferences store is unchanged:
// a store put in place of the one read, trusting nothing, shows at the next poll, and so does the
// first one put back.
TEST_F(MonitorTest, TrustFollowsAStorePutInPlace) {
    trust("tool");
    receipt("tool", "s1", "active\n");
    start();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    auto other = platform::UserDefaults::atPath(home() + "/other-defaults.json");
    platform::UserDefaults* first = Settings::setD(other.get());
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    Settings::setD(first);
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));
}

// The boot time is read at every poll, not once: the kernel moves it by each step of the wall clock.
// After the clock is set back a minute, a tool started since and a tool seen before the step both
// own the receipts they write, which stay, and the flag holds.
TEST_F(MonitorTest, AStepOfTheWallClockKeepsTheReceiptsOfLiveTools) {
    struct Unshift {
        ~Unshift() { platform::ProcessInfo::setBootTimeShiftForTesting(0); }
    } unshift;
    auto tool = [] { return platform::Process::launch({.path = "/bin/sleep", .args = {"60"}}); };
    auto pidLine = [](const platform::Process& p) { return "active\npid=" + std::to_string(p.pid()) + "\n"; };
    trust("tool");
    // Before the step the wall clock, and with it the boot time, read a minute later.
    platform::ProcessInfo::setBootTimeShiftForTesting(60);
    clock().jumpWall(60);
    auto before = tool();
    receipt("tool", "before", pidLine(before));
    start();
    EXPECT_EQ(take(), (V{"eval", "on"}));

    platform::ProcessInfo::setBootTimeShiftForTesting(0);
    clock().jumpWall(-60);
    auto since = tool();
    receipt("tool", "since", pidLine(since));
    receipt("tool", "before", pidLine(before));  // rewritten after the step
    tick();
    EXPECT_EQ(take(), V{"eval"});
    EXPECT_TRUE(Files::exists(sourcesDir() + "/tool/active/since")) << "a tool started after the step";
    EXPECT_TRUE(Files::exists(sourcesDir() + "/tool/active/before")) << "a tool seen before the step";
    for (auto* p : {&before, &since}) {
        p->terminate();
        p->waitUntilExit();
    }
}

// A session waiting on a question works while the approved tool runs: a child the client started
// after the question. Which processes started after it is told after boot, from the moment the hook
// wrote beside `since`: once the wall clock (and with it the boot time) has stepped ten minutes
// forward, a child started before the question still does not count, and a child started since does.
TEST_F(MonitorTest, AStepOfTheWallClockLetsNoOlderChildCountAsTheApprovedTool) {
    namespace PI = platform::ProcessInfo;
    struct Unshift {
        ~Unshift() { PI::setBootTimeShiftForTesting(0); }
    } unshift;
    // The receipt's owner is this test's process whatever the step does to its start time.
    monitor->procStartTime = [this](std::int32_t) -> std::optional<double> { return clock().wallNow() - 3600; };
    // In a session of its own, as the tools start a command.
    auto child = [] { return platform::Process::launch({.path = "/usr/bin/setsid", .args = {"/bin/sleep", "60"}}); };
    auto ranFor = [](const platform::Process& p, double secs) {
        auto start = PI::runningStartTimeAfterBoot(p.pid());
        return start && testenv::waitFor([&] { return PI::timeAfterBoot() > *start + secs; });
    };
    trust("tool");
    auto older = child();
    ASSERT_TRUE(ranFor(older, 0.05));
    char text[160];
    std::snprintf(text, sizeof text, "waiting\npid=%d\nsince=%.6f\nuptime=%.2f\nasked=yes\n", int(::getpid()),
                  platform::systemClock().wallNow(), PI::timeAfterBoot());
    const std::string r = receipt("tool", "s1", text);
    Files::createDirectories(r + ".tools", 0700);
    Files::writeAtomically(r + ".tools/t1", "");
    ASSERT_TRUE(ranFor(older, ActivitySourceMonitor::APPROVED_TOOL_MIN_SECS + 0.2)) << "long enough to count, were it new";
    PI::setBootTimeShiftForTesting(600);
    clock().jumpWall(600);
    start();
    EXPECT_EQ(take(), V{"eval"}) << "a child from before the question";

    auto newer = child();
    ASSERT_TRUE(ranFor(newer, ActivitySourceMonitor::APPROVED_TOOL_MIN_SECS + 0.05));
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"})) << "a child started since";
    for (auto* p : {&older, &newer}) {
        p->terminate();
        p->waitUntilExit();
    }
}

// The approved tool counts once it has run APPROVED_TOOL_MIN_SECS, which a tool's hooks and checks
// do not: a poll within a new child's first second does not count it, one after does. (A poll that
// came later than that second, on a busy machine, tells nothing, and is tried again.)
TEST_F(MonitorTest, AnApprovedToolCountsOnceItHasRunTheMinimum) {
    namespace PI = platform::ProcessInfo;
    const double minimum = ActivitySourceMonitor::APPROVED_TOOL_MIN_SECS;
    monitor->procStartTime = [this](std::int32_t) -> std::optional<double> { return clock().wallNow() - 3600; };
    auto child = [] { return platform::Process::launch({.path = "/usr/bin/setsid", .args = {"/bin/sleep", "60"}}); };
    trust("tool");
    char text[160];
    // Asked a second before the monitor's first poll: no question of a moment ago that counts in that
    // poll, and every child started here is later by more than a clock tick of the start times.
    std::snprintf(text, sizeof text, "waiting\npid=%d\nsince=%.6f\nuptime=%.2f\nasked=yes\n", int(::getpid()),
                  clock().wallNow() - 1, PI::timeAfterBoot() - 1);
    const std::string r = receipt("tool", "s1", text);
    Files::createDirectories(r + ".tools", 0700);
    Files::writeAtomically(r + ".tools/t1", "");
    start();
    EXPECT_EQ(take(), V{"eval"});
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
        auto young = child();
        auto started = PI::runningStartTimeAfterBoot(young.pid());
        ASSERT_TRUE(started);
        tick();
        const double age = PI::timeAfterBoot() - *started;
        const V seen = take();
        young.terminate();
        young.waitUntilExit();
        if (age < minimum) {
            EXPECT_EQ(seen, V{"eval"}) << "a child " << age << " s old";
            judged = true;
        } else {
            tick();
            take();
        }
    }
    EXPECT_TRUE(judged) << "no poll came within a child's first second";

    auto tool = child();
    auto started = PI::runningStartTimeAfterBoot(tool.pid());
    ASSERT_TRUE(started && testenv::waitFor([&] { return PI::timeAfterBoot() > *started + minimum + 0.05; }));
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"})) << "the same child once it has run the minimum";
    tool.terminate();
    tool.waitUntilExit();
}

// A tool that an interrupt left in flight is waited on by nobody: the tool fires only its
// interrupt's hook, and what its client runs then (a status line a few seconds long, run again and
// again) approves nothing. The same receipt marked as asking is a question, and the child its tool.
TEST_F(MonitorTest, OnlyAQuestionAskedIsWaitedOnByAnApprovedTool) {
    namespace PI = platform::ProcessInfo;
    monitor->procStartTime = [this](std::int32_t) -> std::optional<double> { return clock().wallNow() - 3600; };
    trust("tool");
    char text[160];
    std::snprintf(text, sizeof text, "waiting\npid=%d\nsince=%.6f\nuptime=%.2f\n", int(::getpid()),
                  clock().wallNow() - 1, PI::timeAfterBoot() - 1);
    const std::string r = receipt("tool", "s1", text);
    Files::createDirectories(r + ".tools", 0700);
    Files::writeAtomically(r + ".tools/t1", "");
    auto child = platform::Process::launch({.path = "/usr/bin/setsid", .args = {"/bin/sleep", "60"}});
    auto started = PI::runningStartTimeAfterBoot(child.pid());
    ASSERT_TRUE(started && testenv::waitFor([&] {
        return PI::timeAfterBoot() > *started + ActivitySourceMonitor::APPROVED_TOOL_MIN_SECS + 0.05;
    }));
    start();
    EXPECT_EQ(take(), V{"eval"}) << "after an interrupt";
    receipt("tool", "s1", std::string(text) + "asked=yes\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"})) << "at a question";
    child.terminate();
    child.waitUntilExit();
}

// A hook the user configured for the turn's end, which the tool runs and waits for, is part of the
// turn: the session that went waiting at its Stop works while the hook runs as the client's child,
// and no longer once it ended, or once it has run past the time-out the configuration gives it.
TEST_F(MonitorTest, AUsersTurnEndHookStillRunningIsPartOfTheTurn) {
    namespace PI = platform::ProcessInfo;
    monitor->procStartTime = [this](std::int32_t) -> std::optional<double> { return clock().wallNow() - 3600; };
    recipe("claude-code-cli", "Claude");
    trust("Claude");
    const std::string script = home() + "/stop-hook.sh";
    Files::writeAtomically(script, "sleep 60\n");
    Files::createDirectories(home() + "/.claude", 0700);
    auto settings = [&](const char* timeout) {
        Files::writeAtomically(home() + "/.claude/settings.json",
                               std::string(R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "sh ~/stop-hook.sh")") +
                                   timeout + "}]}]}}");
    };
    auto stopped = [&] {
        char text[160];
        std::snprintf(text, sizeof text, "waiting\npid=%d\nsince=%.6f\nuptime=%.2f\n", int(::getpid()),
                      platform::systemClock().wallNow(), PI::timeAfterBoot());
        receipt("claude-code-cli", "s1", text);
    };
    auto hook = [&] { return platform::Process::launch({.path = "/bin/sh", .args = {script}}); };
    settings(R"(, "timeout": 600)");
    stopped();
    auto running = hook();
    ASSERT_TRUE(testenv::waitFor([&] { return PI::runningStartTimeAfterBoot(running.pid()).has_value(); }));
    start();
    EXPECT_EQ(take(), (V{"eval", "on"})) << "while the Stop hook runs";
    running.terminate();
    running.waitUntilExit();
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"})) << "once it ended";

    settings(R"(, "timeout": 1)");
    stopped();
    auto late = hook();
    auto started = PI::runningStartTimeAfterBoot(late.pid());
    ASSERT_TRUE(started && testenv::waitFor([&] { return PI::timeAfterBoot() > *started + 1.05; }));
    tick();
    EXPECT_EQ(take(), V{"eval"}) << "past its time-out";
    late.terminate();
    late.waitUntilExit();
}

// A receipt's process that has exited but is not yet reaped (a zombie) has ended, though signal 0
// still reaches it: its waiting receipt, and its working one with a tool in flight, are dead.
TEST_F(MonitorTest, AZombieOwnsNoReceipt) {
    trust("tool");
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    ASSERT_TRUE(testenv::waitFor([&] { return platform::ProcessInfo::isZombie(zombie); }));
    const std::string pid = "pid=" + std::to_string(zombie) + "\n";
    const std::string waiting = receipt("tool", "waiting", "waiting\n" + pid);
    const std::string busy = receipt("tool", "busy", "active\n" + pid);
    Files::createDirectories(busy + ".tools", 0700);
    Files::writeAtomically(busy + ".tools/t1", "");
    start();
    EXPECT_EQ(take(), V{"eval"});
    EXPECT_FALSE(Files::exists(waiting));
    EXPECT_FALSE(Files::exists(busy));
    EXPECT_FALSE(ActivitySourceMonitor::pidAlive(zombie));
    EXPECT_FALSE(ActivitySourceMonitor::processStartTime(zombie));
    ::waitpid(zombie, nullptr, 0);
}

// A receipt whose read fails (the process out of descriptors for a moment) counts as the reader's
// default for that poll, an "active" receipt without fields; it is not carried to the next poll,
// which reads it again and finds it waiting.
TEST_F(MonitorTest, AReadThatFailedIsNotCarriedToTheNextPoll) {
    trust("tool");
    receipt("tool", "s1", "waiting\n");
    start();
    EXPECT_EQ(take(), V{"eval"});
    receipt("tool", "s1", "waiting\n");  // written again: the next poll must read it
    {
        // The sources and active folders are held from the last poll; the receipt cannot be opened.
        testenv::ScarceDescriptors scarce(0);
        tick();
    }
    EXPECT_EQ(take(), (V{"eval", "on"}));
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
    tick();
    EXPECT_EQ(take(), V{"eval"});
}

// Beyond the active folders held from one poll to the next, a poll opens, lists and closes one at a
// time: with more sources than descriptors to spare, the working receipt of the last source is seen
// at every poll, and the process keeps descriptors for its other work.
TEST_F(MonitorTest, MoreSourcesThanSpareDescriptors) {
    constexpr int kSources = 300;
    for (int i = 0; i < kSources; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "src-%03d", i);
        Files::createDirectories(sourcesDir() + "/" + name + "/active", 0700);
    }
    trust("zz-tool");
    receipt("zz-tool", "s1", "active\n");
    {
        testenv::ScarceDescriptors scarce(200);
        start();
        EXPECT_EQ(take(), (V{"eval", "on"}));
        for (int i = 0; i < 2; ++i) {
            tick();
            EXPECT_EQ(take(), V{"eval"}) << "poll " << i + 2;
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0) << "descriptors to spare between polls";
            if (fd >= 0) ::close(fd);
        }
    }
}

// Sources that come and go between polls, before, between and after the ones a poll keeps: each
// receipt is judged by its own source's trust, and the newcomers' dead receipts are pruned.
TEST_F(MonitorTest, SourcesComeAndGoBesideTheKeptOnes) {
    trust("b");
    const std::string trusted = receipt("b", "s", "waiting\n");
    receipt("d", "s", "active\n");
    start();
    EXPECT_EQ(take(), V{"eval"});
    tick();  // both sources kept
    EXPECT_EQ(take(), V{"eval"});

    // Untrusted newcomers on either side of "b", one of them working; "d" goes.
    receipt("a", "s", "active\n");
    const std::string deadBeforeB = receipt("a", "dead", "bogus\n");
    receipt("c", "s", "active\n");
    const std::string deadAfterB = receipt("c", "dead", "bogus\n");
    Files::removeItem(sourcesDir() + "/d");
    tick();
    EXPECT_EQ(take(), V{"eval"});
    EXPECT_FALSE(Files::exists(deadBeforeB));
    EXPECT_FALSE(Files::exists(deadAfterB));

    Files::writeAtomically(trusted, "active\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    trust("b", false);
    trust("c");
    receipt("aa", "s", "waiting\n");  // one more between the kept ones, before the trusted one
    tick();
    EXPECT_EQ(take(), V{"eval"});  // still on: "c" works now
    Files::removeItem(sourcesDir() + "/c");
    tick();
    EXPECT_EQ(take(), (V{"eval", "off"}));
}

// What was read of a file is kept for its version only when the file had last changed a margin before
// the read began: a change within the file system's timestamp granularity could leave the version as
// it was.
TEST(CarriedReads, OnlyFilesThatHadSettled) {
    constexpr long long second = 1'000'000'000, readAt = 1'800'000'000 * second;
    struct Case {
        const char* what;
        long long changedNs, margin;
        bool settled;
    } cases[] = {
        {"changed long before", readAt - 60 * second, FileVersion::settleNs, true},
        {"changed exactly the margin before", readAt - FileVersion::settleNs, FileVersion::settleNs, true},
        {"changed within the margin", readAt - FileVersion::settleNs + 1, FileVersion::settleNs, false},
        {"changed as the read began", readAt, FileVersion::settleNs, false},
        {"changed after the read began", readAt + second, FileVersion::settleNs, false},
        {"no margin: changed before", readAt - 1, 0, true},
        {"no margin: changed after", readAt + 1, 0, false},
    };
    for (const auto& c : cases) {
        FileVersion v;
        v.changedNs = c.changedNs;
        EXPECT_EQ(v.settledBefore(readAt, c.margin), c.settled) << c.what;
    }
}

TEST_F(MonitorTest, StartAndStopFollowTheStateTable) {
    trust("src");
    start();
    monitor->start();  // already running: no second evaluation, no second timer
    monitor->isAnySourceWorking();
    clock().runDue();
    EXPECT_EQ(take(), V{"eval"});
    tick();
    EXPECT_EQ(take(), V{"eval"});

    receipt("src", "s", "active\n");
    tick();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    stop();
    stop();  // stop while stopped: nothing
    tick();
    tick();
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(monitor->isAnySourceWorking());  // the last answer survives stop

    // A restart evaluates at once and reports a change only against the kept value.
    start();
    EXPECT_EQ(take(), V{"eval"});
    Files::removeItem(sourcesDir() + "/src/active/s");
    stop();
    start();
    EXPECT_EQ(take(), (V{"eval", "off"}));

    // start then stop at once: exactly one evaluation, whose notices still arrive.
    stop();
    take();
    monitor->start();
    monitor->stop();
    monitor->isAnySourceWorking();
    clock().runDue();
    tick();
    EXPECT_EQ(take(), V{"eval"});
}

// The folder deleted while running is back within a tick, and a true flag drops with one change.
TEST_F(MonitorTest, SourcesFolderDeletedWhileRunning) {
    trust("src");
    receipt("src", "s", "active\n");
    start();
    EXPECT_EQ(take(), (V{"eval", "on"}));
    Files::removeItem(sourcesDir());
    tick();
    EXPECT_TRUE(Files::isDirectory(sourcesDir()));
    EXPECT_EQ(take(), (V{"eval", "off"}));
}

TEST_F(MonitorTest, WatchesOnlyTheFolderItWasGiven) {
    testenv::TempDir other;
    make(other.path() + "/sources");
    trust("src");
    receipt("src", "s", "active\n");  // in ~/.tovrel/sources, which this monitor never sees
    start();
    EXPECT_FALSE(monitor->isAnySourceWorking());
    EXPECT_TRUE(Files::isDirectory(other.path() + "/sources"));
    Files::createDirectories(other.path() + "/sources/src/active", 0700);
    Files::writeAtomically(other.path() + "/sources/src/active/s", "active\n");
    tick();
    EXPECT_TRUE(monitor->isAnySourceWorking());
    EXPECT_TRUE(Files::exists(sourcesDir() + "/src/active/s"));
}

// Notices still queued when the monitor goes do nothing.
TEST_F(MonitorTest, NoticesAfterDestructionDoNothing) {
    trust("src");
    receipt("src", "s", "active\n");
    monitor->start();
    monitor->isAnySourceWorking();
    monitor.reset();  // without stop: destruction cancels the timer too
    clock().runDue();
    tick();
    EXPECT_TRUE(events.empty());
}

}  // namespace
