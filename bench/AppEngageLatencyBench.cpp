// Auto's engage latency in the running application (build/bin/Tovrel, offscreen, on a home and sim
// root of its own, Auto on with Claude trusted): from the moment the hook command that the program
// installed for Claude's "UserPromptSubmit" is run as Claude runs it (a shell, the payload on
// standard input) until the simulated Mac holds the engagement's layers (the application's three
// power assertions and its caffeinate child). The machine state is read in-process every
// millisecond, as `simmac status` reads it; the first engagement is also checked with `simmac
// status` itself. Between two runs the turn ends ("Stop") and SIGUSR2 disengages.
//
// Goal: every run <= the receipt poll period (1 s) + 50 ms. Counters (median and maximum, in ms):
// total (the goal's measure), hook (the hook command's own run) and afterHook (from the hook's
// return until the layers are on: what the application adds).
#include "bench/RunningApp.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/ToolPaths.h"
#include "sim/Machine.h"
#include "sim/PowerState.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using platform::Json;
using Clock = std::chrono::steady_clock;

namespace {

bool layersOn(const Json& status, pid_t pid) {
    return sim::assertionsHeldBy(status, pid) == 3 && sim::caffeinateWaitsOn(status, pid);
}

using benchapp::waitFor;

// Runs the hook `command` as Claude does: a shell, the payload on standard input.
bool runHook(const std::string& command, const std::string& event) {
    FILE* hook = ::popen(command.c_str(), "w");
    if (!hook) return false;
    const std::string payload =
        R"({"session_id":"bench-session","cwd":"/Users/me/project","hook_event_name":")" + event + R"("})";
    std::fputs(payload.c_str(), hook);
    return ::pclose(hook) == 0;
}

bool simmacShowsLayersOn(pid_t pid) {
    platform::ProcessSpec spec{platform::ToolPaths::binDir() + "/simmac", {"status"}, platform::Output::Pipe,
                               platform::Output::Null, {}};
    const auto parsed = platform::parseJson(platform::runToCompletion(spec, 30.0).out);
    return parsed && layersOn(*parsed, pid);
}

void BM_AutoEngageLatency(benchmark::State& state) {
    benchapp::RunningApp app;
    if (!app.ready()) {
        state.SkipWithError("the application did not start or did not connect Claude");
        return;
    }
    const std::string prompt = app.command("UserPromptSubmit");
    const std::string stop = app.command("Stop");
    // Milliseconds per run: from running the hook until the layers are on (the iteration's time),
    // the hook's own run (the shared hook script and its helpers), and from its return to the layers.
    std::vector<double> total, hook, afterHook;
    for (auto _ : state) {
        const auto started = Clock::now();
        const bool ran = runHook(prompt, "UserPromptSubmit");
        const auto returned = Clock::now();
        if (!ran || !waitFor([&] { return layersOn(sim::Machine::read(), app.pid()); }, 5)) {
            state.SkipWithError("the prompt's hook did not engage within 5 s");
            return;
        }
        const auto engaged = Clock::now();
        auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        state.SetIterationTime(std::chrono::duration<double>(engaged - started).count());
        total.push_back(ms(engaged - started));
        hook.push_back(ms(returned - started));
        afterHook.push_back(ms(engaged - returned));
        if (total.size() == 1 && !simmacShowsLayersOn(app.pid())) {
            state.SkipWithError("simmac status does not show the layers the state holds");
            return;
        }

        // Back to watching: the turn ends (the grace starts), then SIGUSR2 ends the engagement.
        state.PauseTiming();
        const bool reset = runHook(stop, "Stop") && waitFor([&] { return app.statusHas("napAt"); }, 5) &&
                           ::kill(app.pid(), SIGUSR2) == 0 &&
                           waitFor([&] { return !layersOn(sim::Machine::read(), app.pid()); }, 5);
        // Lets the monitor's poll phase drift against the next prompt.
        std::this_thread::sleep_for(std::chrono::milliseconds(137));
        state.ResumeTiming();
        if (!reset) {
            state.SkipWithError("the engagement did not end between runs");
            return;
        }
    }
    auto report = [&](const char* name, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        state.counters[std::string(name) + "_median_ms"] = v[v.size() / 2];
        state.counters[std::string(name) + "_max_ms"] = v.back();
    };
    report("total", total);
    report("hook", hook);
    report("afterHook", afterHook);
    state.counters["goal_ms"] = 1050;
}
BENCHMARK(BM_AutoEngageLatency)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
