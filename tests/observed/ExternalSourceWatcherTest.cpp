// The watcher's poll on the virtual clock: which sources get a heartbeat, when it is rewritten and
// when it goes. File recipes stand in for every probe here; the probes have tests of their own.

#include "sources/ExternalSourceWatcher.h"

#include "platform/Files.h"
#include "platform/RunLoop.h"
#include "sources/SourceRecord.h"
#include "tests/observed/support/ObservedFixture.h"

#include <algorithm>
#include <unistd.h>

namespace Files = platform::Files;
using platform::Json;
using W = ExternalSourceWatcher;

namespace {

class WatcherTest : public ObservedFixture {
protected:
    void TearDown() override {
        if (watcher.isRunning()) watcher.stop();
    }
    // A "file" recipe named `key` in folder `slug`, watching <scratch>/<slug>.txt.
    std::string fileRecipe(const std::string& slug, const std::string& key) {
        const std::string watched = scratch() + "/" + slug + ".txt";
        recipe(slug, {{"name", key}, {"type", "file"}, {"path", watched}, {"freshSecs", 20}});
        return watched;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : watcher.sources()) out.push_back(s.name);
        return out;
    }

    W watcher;
};

// The heartbeat appears at start, is rewritten by every 5 s poll (also while a menu is open, as the
// timer runs in the common modes) and goes at the first poll that finds the file stale.
TEST_F(WatcherTest, BusySourceKeepsAFreshHeartbeatUntilItGoesIdle) {
    autoSources(true);
    trust("Notes");
    const std::string watched = fileRecipe("notes", "Notes");
    touch(watched);
    watcher.start();
    EXPECT_EQ(heartbeat("notes"), "active\nterm=Notes\npid=0\nsignal=file\ndetail=file fresh < 20s\npath=" + watched + "\n");

    Files::removeItem(heartbeatPath("notes"));
    platform::RunLoop::main().runInMode(platform::RunLoopMode::EventTracking, W::POLL);
    EXPECT_TRUE(heartbeat("notes")) << "the poll waited for the menu to close";
    Files::setModificationTime(heartbeatPath("notes"), clock().wallNow() - 100);
    poll();
    auto attrs = Files::attributes(heartbeatPath("notes"));
    ASSERT_TRUE(attrs);
    EXPECT_GT(attrs->modificationTime, clock().wallNow() - 50) << "rewritten although unchanged";

    // The file was touched once; 20 s of polling later it is stale.
    for (int i = 0; i < 3; ++i) poll();
    EXPECT_FALSE(heartbeat("notes"));
    touch(watched);
    poll();
    EXPECT_TRUE(heartbeat("notes"));
}

TEST_F(WatcherTest, OnlyTickedObservedSourcesGetAHeartbeat) {
    autoSources(true);
    touch(fileRecipe("mine", "Mine"));
    touch(fileRecipe("claude-code-cli", "Claude"));  // a built-in reported key never gets one
    trust("Claude");
    touch(heartbeatPath("claude-code-cli"), "active\nterm=stale\n");
    recipe("odd", {{"name", "Odd"}, {"type", "reported"}});
    trust("Odd");
    touch(heartbeatPath("odd"), "active\n");
    watcher.start();
    EXPECT_FALSE(heartbeat("mine")) << "not ticked";
    EXPECT_FALSE(heartbeat("claude-code-cli"));
    EXPECT_FALSE(heartbeat("odd")) << "a type without a probe is never busy; its state goes";
    trust("Mine");
    poll();
    EXPECT_TRUE(heartbeat("mine"));
    trust("Mine", false);
    poll();
    EXPECT_FALSE(heartbeat("mine"));
}

TEST_F(WatcherTest, TwoRecipesOfOneNameEachKeepTheirOwnHeartbeat) {
    autoSources(true);
    trust("Twin");
    touch(fileRecipe("twin-a", "Twin"));
    touch(fileRecipe("twin-b", "Twin"));
    watcher.start();
    EXPECT_TRUE(heartbeat("twin-a"));
    EXPECT_TRUE(heartbeat("twin-b"));
}

// With Auto off every poll clears the heartbeats of the listed sources and any "state" with a
// signal line, and leaves other receipts alone.
TEST_F(WatcherTest, AutoOffAndStopClearEveryObservedHeartbeat) {
    autoSources(true);
    trust("Mine");
    const std::string watched = fileRecipe("mine", "Mine");
    touch(watched);
    watcher.start();
    ASSERT_TRUE(heartbeat("mine"));
    touch(heartbeatPath("gone-recipe"), "active\nterm=Old\nsignal=file\n");  // its recipe was deleted
    touch(heartbeatPath("plain"), "active\nterm=x\n");                       // no signal line
    touch(sourcesDir() + "/mine/active/session-1", "active\nsignal=file\n");  // a session receipt
    autoSources(false);
    poll();
    EXPECT_FALSE(heartbeat("mine"));
    EXPECT_FALSE(heartbeat("gone-recipe"));
    EXPECT_TRUE(heartbeat("plain"));
    EXPECT_TRUE(Files::exists(sourcesDir() + "/mine/active/session-1"));
    EXPECT_TRUE(watcher.isRunning()) << "the timer runs on until stop";

    autoSources(true);
    poll();
    ASSERT_TRUE(heartbeat("mine"));
    watcher.stop();
    EXPECT_FALSE(heartbeat("mine"));
    EXPECT_FALSE(watcher.isRunning());
    touch(watched);
    poll();
    EXPECT_FALSE(heartbeat("mine")) << "no poll after stop";

    touch(heartbeatPath("left"), "active\nsignal=process\n");
    W never;
    never.stop();
    EXPECT_FALSE(heartbeat("left")) << "stop on a watcher never started still sweeps";
}

// A heartbeat never goes through a linked source or active folder, neither written nor deleted.
TEST_F(WatcherTest, LinkedFoldersGetNoHeartbeat) {
    autoSources(true);
    trust("Mine");
    trust("Whole");
    touch(fileRecipe("mine", "Mine"));
    const std::string elsewhere = scratch() + "/elsewhere";
    touch(elsewhere + "/state", "active\nsignal=file\nmy own notes\n");
    Files::createDirectories(sourcesDir() + "/mine");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (sourcesDir() + "/mine/active").c_str()), 0);
    // A whole source folder linked elsewhere, its recipe read through the link.
    const std::string tool = scratch() + "/tool";
    touch(scratch() + "/whole.txt");
    touch(tool + "/source.json", platform::writeJson({{"name", "Whole"}, {"type", "file"},
                                                      {"path", scratch() + "/whole.txt"}}));
    touch(tool + "/active/state", "active\nsignal=file\n");
    ASSERT_EQ(::symlink(tool.c_str(), (sourcesDir() + "/whole").c_str()), 0);

    watcher.start();
    EXPECT_EQ(*Files::read(elsewhere + "/state"), "active\nsignal=file\nmy own notes\n");
    EXPECT_EQ(*Files::read(tool + "/active/state"), "active\nsignal=file\n");
    autoSources(false);
    poll();
    watcher.stop();
    EXPECT_TRUE(Files::exists(elsewhere + "/state"));
    EXPECT_TRUE(Files::exists(tool + "/active/state"));
}

TEST_F(WatcherTest, WithoutRecipesTheBuiltInsStandIn) {
    autoSources(true);
    touch(heartbeatPath("claude-code-cli"), "active\nterm=Claude\n");
    touch(heartbeatPath("lm-studio"), "active\nsignal=logPattern\n");
    recipe("untyped", {{"name", "Untyped"}});  // gives no source
    watcher.start();
    EXPECT_EQ(names(), (std::vector<std::string>{"Ollama", "LM Studio", "Claude", "Codex", "Gemini", "Qwen", "Cursor",
                                                 "Copilot", "OpenCode"}));
    EXPECT_FALSE(heartbeat("claude-code-cli"));
    EXPECT_FALSE(heartbeat("lm-studio")) << "LM Studio is not ticked";
    EXPECT_EQ(W::heartbeatURL(W::defaults()[1]), sourcesDir() + "/lm-studio/active/state");
}

TEST_F(WatcherTest, RetiredAliasFolderCountsOnlyUntilItsReplacementExists) {
    recipe("codex", {{"name", "Old Codex"}, {"type", "file"}});
    EXPECT_EQ(W::loadRecords().size(), 1u);
    Files::createDirectories(sourcesDir() + "/codex-cli");
    EXPECT_TRUE(W::loadRecords().empty());
    EXPECT_TRUE(W::isRetiredAliasFolder("codex"));
    EXPECT_FALSE(W::isRetiredAliasFolder("cursor-agent"));
    EXPECT_FALSE(W::isRetiredAliasFolder("mine"));
}

TEST_F(WatcherTest, SourceFromRecipeTakesValuesOfTheRightKindOnly) {
    auto make = [](Json raw) {
        SourceRecord r;
        r.name = raw.value("name", "");
        r.type = raw.contains("type") && raw["type"].is_string() ? raw["type"].get<std::string>() : "";
        r.folderSlug = "f";
        r.raw = std::move(raw);
        return W::source(r);
    };
    EXPECT_FALSE(make({{"name", "A"}}));
    auto s = make({{"name", "A"}, {"type", "process"}, {"match", " Ollama "}, {"minCpu", true}, {"path", 5},
                   {"freshSecs", "10"}, {"activePattern", nullptr}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->match, " Ollama ") << "taken as it stands";
    EXPECT_EQ(s->minCpu, 1);
    EXPECT_EQ(s->freshSecs, 45);
    EXPECT_FALSE(s->path);
    EXPECT_FALSE(s->activePattern);
    EXPECT_EQ(s->folderSlug, "f");
    s = make({{"name", "B"}, {"type", "anything"}, {"minCpu", -2.5}, {"freshSecs", 0}, {"path", "~/x/*.log"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->minCpu, -2.5);
    EXPECT_EQ(s->freshSecs, 0);
    EXPECT_EQ(s->path, "~/x/*.log");
}

TEST_F(WatcherTest, ReleasedWatcherLeavesNoTimerBehind) {
    autoSources(true);
    trust("Mine");
    touch(fileRecipe("mine", "Mine"));
    {
        W shortLived;
        shortLived.start();
    }
    Files::removeItem(heartbeatPath("mine"));
    poll();
    EXPECT_FALSE(heartbeat("mine"));
}

}  // namespace
