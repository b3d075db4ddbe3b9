// The menu-bar controller's hot paths on a simulated Mac, with Auto on and 8 live sessions of a
// trusted source whose transcripts are already counted: the full refresh updateUI, one status-file
// publish, and the menu's opening (menuWillOpen); and the resident memory of the running
// application (build/bin/Tovrel, offscreen), read from /proc once it has set up.
//
// Goals: updateUI <= 1 ms, publishStatus <= 1 ms, menuWillOpen <= 10 ms, resident memory <= 40 MB.
#include "app/MenuController.h"

#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"
#include "sim/SimulatedMac.h"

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

// A home and sim root of their own, a trusted source with 8 working sessions, and a controller set
// up in Auto on top of them, for the life of one benchmark.
class Surroundings {
public:
    Surroundings() {
        char pattern[] = "/tmp/tovrel-bench-XXXXXX";
        base_ = ::mkdtemp(pattern);
        Files::createDirectories(base_ + "/home", 0700);
        ::setenv("HOME", (base_ + "/home").c_str(), 1);
        ::setenv("SIMMAC_ROOT", (base_ + "/sim").c_str(), 1);
        sim::installSimulatedMac();
        defaults_ = platform::UserDefaults::atPath(base_ + "/defaults.json");
        Settings::setD(defaults_.get());
        MenuController::setTestModeForTesting(true);
        // Files written now are fresh by the virtual clock.
        clock_.clock().jumpWall(platform::systemClock().wallNow() - clock_.clock().wallNow());

        const std::string home = base_ + "/home";
        const std::string folder = home + "/.tovrel/sources/benchtool";
        Files::createDirectories(folder + "/active", 0700);
        Files::writeAtomically(folder + "/source.json", R"({"name":"BenchTool","type":"reported"})");
        Settings::setSource("BenchTool", true);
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

        controller = std::make_shared<MenuController>();
        controller->setup();
        controller->setMode(MenuController::Mode::autoMode);
        // The first poll sees the work and engages; the token counts are cached by the first publish.
        clock_.clock().advance(1.1);
        controller->publishStatus();
    }

    ~Surroundings() {
        controller->cleanup();
        controller.reset();
        Settings::setD(nullptr);
        Files::removeItem(base_);
    }

    std::shared_ptr<MenuController> controller;

private:
    std::string base_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    platform::VirtualClockScope clock_;
};


// Where a publish's time goes, part by part: the readings it makes (the stack's snapshot and the
// battery reading ask the simulated Mac, which parses its state file each time) and the whole
// object; BM_PublishStatus_TokensCached adds the file's writing to the last.
void BM_PublishStatusParts(benchmark::State& state) {
    Surroundings s;
    auto& c = *s.controller;
    static const char* const names[] = {"snapshotSessions", "enabledSourceDisplayNames", "stack.snapshot (helper status)",
                                        "batteryPercent", "isAnySourceWorking", "statusObject (all of the above)"};
    const auto part = state.range(0);
    state.SetLabel(names[part]);
    for (auto _ : state) {
        switch (part) {
        case 0: benchmark::DoNotOptimize(c.sourceMonitor.snapshotSessions()); break;
        case 1: benchmark::DoNotOptimize(MenuController::enabledSourceDisplayNames()); break;
        case 2: benchmark::DoNotOptimize(c.stack.snapshot()); break;
        case 3: benchmark::DoNotOptimize(c.powerSource.batteryPercent()); break;
        case 4: benchmark::DoNotOptimize(c.sourceMonitor.isAnySourceWorking()); break;
        case 5: benchmark::DoNotOptimize(c.statusObject()); break;
        }
    }
}
BENCHMARK(BM_PublishStatusParts)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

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

BENCHMARK_MAIN();
