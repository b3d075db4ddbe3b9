// The menu-bar controller's hot paths on a simulated Mac, with Auto on and 8 live sessions of a
// trusted source whose transcripts are already counted: the full refresh updateUI, one status-file
// publish, and the menu's opening (menuWillOpen); and the resident memory of the running
// application (build/bin/Tovrel, offscreen), read from /proc once it has set up.
//
// Goals: updateUI <= 1 ms, publishStatus <= 1 ms, menuWillOpen <= 10 ms, resident memory <= 40 MB;
// the report after the table shows the medians of the repetitions against them.
#include "app/MenuController.h"
#include "tests/app/support/OpenController.h"

#include "bench/GoalReport.h"
#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"
#include "sim/SimulatedMac.h"
#include "sources/OpenFolder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace Files = platform::Files;

namespace {

// The home and sim root the controller benchmarks share, with a trusted source of 8 working
// sessions whose transcripts are already counted. Made once, and waited on until what was written
// has settled: in a running application the receipts and recipes last changed a while ago, and what
// it reads of a file is carried from one read to the next only once the file has settled.
class Place {
public:
    static Place& shared() {
        static Place place;
        return place;
    }
    ~Place() { Files::removeItemQuietly(base_); }

    std::string newDefaultsPath() { return base_ + "/defaults-" + std::to_string(++made_) + ".json"; }
    // Once per program, after the first controller has set up (it writes the built-in recipes).
    void settle() {
        if (settled_) return;
        settled_ = true;
        std::this_thread::sleep_for(std::chrono::nanoseconds(FileVersion::settleNs) + std::chrono::milliseconds(100));
    }

private:
    Place() {
        char pattern[] = "/tmp/tovrel-bench-XXXXXX";
        base_ = ::mkdtemp(pattern);
        const std::string home = base_ + "/home";
        Files::createDirectories(home, 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("SIMMAC_ROOT", (base_ + "/sim").c_str(), 1);
        sim::installSimulatedMac();
        MenuController::setTestModeForTesting(true);

        const std::string folder = home + "/.tovrel/sources/benchtool";
        Files::createDirectories(folder + "/active", 0700);
        Files::writeAtomically(folder + "/source.json", R"({"name":"BenchTool","type":"reported"})");
        std::string lines;
        for (int i = 0; i < 2000; ++i) lines += R"({"message":{"usage":{"input_tokens":120,"output_tokens":34}}})" "\n";
        for (int i = 0; i < 8; ++i) {
            const std::string transcript = home + "/.claude/projects/p" + std::to_string(i) + "/t.jsonl";
            Files::createDirectories(Files::dirName(transcript), 0700);
            Files::writeAtomically(transcript, lines);
            Files::writeAtomically(folder + "/active/session-" + std::to_string(i),
                                   "active\nterm=iTerm.app\ncwd=/Users/me/project-" + std::to_string(i) +
                                       "\ntx=" + transcript + "\n");
        }
    }

    std::string base_;
    int made_ = 0;
    bool settled_ = false;
};

// A controller set up in Auto on the shared place, with preferences of its own, for the life of one
// benchmark.
class Surroundings {
public:
    Surroundings() {
        auto& place = Place::shared();
        defaults_ = platform::UserDefaults::atPath(place.newDefaultsPath());
        Settings::setD(defaults_.get());
        Settings::setSource("BenchTool", true);
        // The receipts are fresh by the virtual clock.
        clock_.clock().jumpWall(platform::systemClock().wallNow() - clock_.clock().wallNow());

        controller = std::make_shared<apptest::OpenController>();
        controller->setup();
        controller->setMode(MenuController::Mode::autoMode);
        // The first poll sees the work and engages; the token counts are cached by the first publish.
        clock_.clock().advance(1.1);
        controller->publishStatus();
        place.settle();
    }

    ~Surroundings() {
        controller->cleanup();
        controller.reset();
        Settings::setD(nullptr);
    }

    std::shared_ptr<apptest::OpenController> controller;

private:
    std::unique_ptr<platform::UserDefaults> defaults_;
    platform::VirtualClockScope clock_;
};


// Where a publish's time goes, part by part: the readings it makes (the stack's snapshot and the
// battery reading ask the simulated Mac, which reads its state file each time), the token counts of
// the 8 sessions, the whole object, and the writing of the file alone;
// BM_PublishStatus_TokensCached is the object and its writing together.
void BM_PublishStatusParts(benchmark::State& state) {
    Surroundings s;
    auto& c = *s.controller;
    static const char* const names[] = {"snapshotSessions", "enabledSourceDisplayNames", "stack.snapshot (helper status)",
                                        "batteryPercent", "isAnySourceWorking", "tokensUsed (8 sessions)",
                                        "statusObject (all of the above)", "writing the status file"};
    const auto part = state.range(0);
    state.SetLabel(names[part]);
    const auto sessions = c.sourceMonitor.snapshotSessions();
    const std::string bytes = c.statusBytes();
    for (auto _ : state) {
        switch (part) {
        case 0: benchmark::DoNotOptimize(c.sourceMonitor.snapshotSessions()); break;
        case 1: benchmark::DoNotOptimize(apptest::OpenController::enabledSourceDisplayNames()); break;
        case 2: benchmark::DoNotOptimize(c.stack.snapshot()); break;
        case 3: benchmark::DoNotOptimize(c.powerSource.batteryPercent()); break;
        case 4: benchmark::DoNotOptimize(c.sourceMonitor.isAnySourceWorking()); break;
        case 5:
            for (const auto& session : sessions)
                benchmark::DoNotOptimize(ActivitySourceMonitor::tokensUsed(session.transcriptPath.value_or("")));
            break;
        case 6: benchmark::DoNotOptimize(c.statusObject()); break;
        case 7:
            Files::writeAtomically(apptest::OpenController::statusFileURL(), bytes, 0600, /*followLink=*/false, /*durable=*/false);
            break;
        }
    }
}
BENCHMARK(BM_PublishStatusParts)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

void BM_UpdateUI_Auto8Sessions(benchmark::State& state) {
    Surroundings s;
    if (!s.controller->active) state.SkipWithError("Auto did not engage");
    for (auto _ : state) s.controller->updateUI();
}
BENCHMARK(BM_UpdateUI_Auto8Sessions)->Unit(benchmark::kMicrosecond);

void BM_PublishStatus_TokensCached(benchmark::State& state) {
    Surroundings s;
    for (auto _ : state) s.controller->publishStatus();
}
BENCHMARK(BM_PublishStatus_TokensCached)->Unit(benchmark::kMicrosecond);

void BM_MenuWillOpen(benchmark::State& state) {
    Surroundings s;
    auto& menu = *s.controller->menu;
    for (auto _ : state) {
        s.controller->menuWillOpen(menu);
        state.PauseTiming();
        s.controller->menuDidClose(menu);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MenuWillOpen)->Unit(benchmark::kMicrosecond);

// Resident memory of the application after launch, offscreen, on a home of its own.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void BM_ApplicationResidentMemory(benchmark::State& state) {
    char pattern[] = "/tmp/tovrel-bench-XXXXXX";
    const std::string base = ::mkdtemp(pattern);
    const std::string home = base + "/home";
    Files::createDirectories(home, 0700);
    double mib = 0;
    for (auto _ : state) {
        platform::ProcessSpec spec{platform::ToolPaths::binDir() + "/Tovrel", {}, platform::Output::Null,
                                   platform::Output::Null,
                                   {"HOME=" + home, "SIMMAC_ROOT=" + base + "/sim", "QT_QPA_PLATFORM=offscreen",
                                    "TOVREL_TEST=1"}};
        auto app = platform::Process::launch(spec);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Files::exists(home + "/.tovrel/status.json") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Settled: launching finished a moment ago.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        mib = residentKiB(app.pid()) / 1024.0;
        ::kill(app.pid(), SIGTERM);
        (void)app.waitUntilExit();
    }
    state.counters["resident_MiB"] = mib;
    Files::removeItem(base);
}
BENCHMARK(BM_ApplicationResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchgoal::runBenchmarks(argc, argv,
                                    {
                                        {"updateUI, Auto with 8 sessions", "BM_UpdateUI_Auto8Sessions", "", 1e-3},
                                        {"one publishStatus, token counts cached", "BM_PublishStatus_TokensCached", "", 1e-3},
                                        {"menuWillOpen", "BM_MenuWillOpen", "", 10e-3},
                                        {"resident memory of the application", "BM_ApplicationResidentMemory", "", 40,
                                         1, "resident_MiB", "MiB"},
                                    });
}
