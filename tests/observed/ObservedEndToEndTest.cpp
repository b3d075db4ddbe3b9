// Each kind of observed source end to end on this machine: a real file, a real log, a real busy
// process and a real process with an established loopback TCP connection are probed by the
// watcher (real /bin/ps and lsof), its heartbeat receipt appears, the receipt monitor counts it as
// a trusted source working (what Auto engages on), and both go once the activity stops.

#include "sources/ActivitySourceMonitor.h"
#include "sources/ExternalSourceWatcher.h"

#include "platform/Files.h"
#include "tests/observed/support/ObservedFixture.h"
#include "tests/observed/support/ObservedProcess.h"

namespace Files = platform::Files;
using platform::Json;

namespace {

class EndToEndTest : public ObservedFixture {
protected:
    void SetUp() override { autoSources(true); }
    void TearDown() override {
        if (watcher.isRunning()) watcher.stop();
        monitor.stop();
        monitor.isAnySourceWorking();
    }
    // Trusts the recipe's source and starts both watchers, as starting source detection does.
    void startDetection(const std::string& slug, const Json& json) {
        recipe(slug, json);
        trust(json["name"].get<std::string>());
        monitor.start();
        monitor.isAnySourceWorking();
        watcher.start();
    }
    // Lets the monitor evaluate once more and answers what Auto would see.
    bool autoSeesWork() {
        clock().advance(ActivitySourceMonitor::POLL_SECS);
        return monitor.isAnySourceWorking();
    }
    void expectWorking(const std::string& slug) {
        auto text = heartbeat(slug);
        ASSERT_TRUE(text) << "no heartbeat";
        EXPECT_TRUE(text->starts_with("active\n")) << *text;
        EXPECT_TRUE(autoSeesWork()) << "the monitor does not count the heartbeat";
        auto sessions = monitor.snapshotSessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_TRUE(sessions[0].isExternal);
        EXPECT_TRUE(sessions[0].working);
    }
    void expectIdle(const std::string& slug) {
        EXPECT_FALSE(heartbeat(slug)) << "the heartbeat stayed";
        EXPECT_FALSE(autoSeesWork());
    }

    ActivitySourceMonitor monitor;
    ExternalSourceWatcher watcher;
};

TEST_F(EndToEndTest, FileTouched) {
    const std::string watched = scratch() + "/build/output.bin";
    touch(watched);
    startDetection("builder", {{"name", "Builder"}, {"type", "file"}, {"path", scratch() + "/build/*.bin"},
                               {"freshSecs", 12}});
    expectWorking("builder");
    // Nothing touches the file any more: within freshSecs and one poll it is stale.
    for (int i = 0; i < 3; ++i) poll();
    expectIdle("builder");
}

TEST_F(EndToEndTest, LogMarkersAppended) {
    const std::string log = home() + "/.server/logs/today/run.log";
    touch(log, "server started\n");
    startDetection("server", {{"name", "Server"}, {"type", "logPattern"}, {"path", "~/.server/logs/*/*.log"},
                              {"activePattern", "processing task|n_decoded"}, {"idlePattern", "all slots are idle"}});
    expectIdle("server");
    touch(log, "server started\nslot 0: processing task\n");
    poll();
    expectWorking("server");
    touch(log, "server started\nslot 0: processing task\nall slots are idle\n");
    poll();
    expectIdle("server");
}

TEST_F(EndToEndTest, BusyProcess) {
    const std::string marker = uniqueMarker("busy");
    ObservedProcess busy(ObservedProcess::Mode::busy, marker, scratch());
    // A process just started may not yet show its share of the processor: wait, in real time,
    // until the process list does. On a machine kept busy by others a spinning process gets far
    // less than a processor of its own, so the level is low; an idle process shows none.
    ASSERT_TRUE(testenv::waitFor([&] {
        return ExternalSourceWatcher::processBusy({.name = "Cruncher", .type = "process", .match = marker, .minCpu = 5});
    }));
    startDetection("cruncher", {{"name", "Cruncher"}, {"type", "process"}, {"match", marker}, {"minCpu", 5}});
    expectWorking("cruncher");
    EXPECT_NE(heartbeat("cruncher").value_or("").find("detail=cpu >= 5%\nmatch=" + marker + "\n"), std::string::npos);
    busy.end();
    poll();
    expectIdle("cruncher");
}

TEST_F(EndToEndTest, EstablishedLoopbackConnection) {
    const std::string marker = uniqueMarker("sock");
    ObservedProcess holder(ObservedProcess::Mode::connect, marker, scratch());
    startDetection("link", {{"name", "Link"}, {"type", "socket"}, {"match", marker}});
    expectWorking("link");
    EXPECT_NE(heartbeat("link").value_or("").find("detail=established tcp socket\n"), std::string::npos);
    holder.end();
    poll();
    expectIdle("link");
}

}  // namespace
