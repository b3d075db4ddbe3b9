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
#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"
#include "sim/Machine.h"
#include "sim/PowerState.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Files = platform::Files;
using platform::Json;
using Clock = std::chrono::steady_clock;

namespace {

bool layersOn(const Json& status, pid_t pid) {
    return sim::assertionsHeldBy(status, pid) == 3 && sim::caffeinateWaitsOn(status, pid);
}

// Polls `done` every millisecond for at most `seconds`.
bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RunningApp {
public:
    RunningApp() {
        char pattern[] = "/tmp/tovrel-bench-XXXXXX";
        base_ = ::mkdtemp(pattern);
        home_ = base_ + "/home";
        Files::createDirectories(home_ + "/.claude", 0700);
        // The hooks run by this process inherit the same home and machine.
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("SIMMAC_ROOT", (base_ + "/sim").c_str(), 1);
        auto prefs = platform::UserDefaults::atPath(home_ + "/Library/Preferences/app.gettovrel.json");
        Settings::setD(prefs.get());
        Settings::setAutoSourceEnabled(true);
        Settings::setSource("Claude", true);
        Settings::setReportedHookConnectionAllowed(true);
        Settings::setD(nullptr);
        Files::writeAtomically(home_ + "/.claude/settings.json", "{}\n");

        platform::ProcessSpec spec{platform::ToolPaths::binDir() + "/Tovrel", {}, platform::Output::Null,
                                   platform::Output::Null, {"QT_QPA_PLATFORM=offscreen", "TOVREL_TEST=1"}};
        app_ = platform::Process::launch(spec);
        // Launching connects Claude; the first poll then finds nothing working.
        ready_ = waitFor([&] { return !command("UserPromptSubmit").empty() && Files::exists(statusPath()); }, 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    ~RunningApp() {
        if (app_ && app_->isRunning()) {
            ::kill(app_->pid(), SIGTERM);
            if (!app_->waitFor(20)) app_->kill();
        }
        Files::removeItem(base_);
    }

    bool ready() { return ready_ && app_ && app_->isRunning(); }
    pid_t pid() const { return app_->pid(); }
    std::string statusPath() const { return home_ + "/.tovrel/status.json"; }

    std::string command(const std::string& event) const {
        const auto doc = platform::parseJson(Files::read(home_ + "/.claude/settings.json").value_or(""));
        if (!doc || !doc->is_object() || !doc->contains("hooks")) return "";
        for (const auto& group : (*doc)["hooks"].value(event, Json::array()))
            for (const auto& hook : group.value("hooks", Json::array())) {
                const std::string c = hook.value("command", "");
                if (c.find("tovrel-source-hook") != std::string::npos) return c;
            }
        return "";
    }

    static bool runHook(const std::string& command, const std::string& event) {
        FILE* hook = ::popen(command.c_str(), "w");
        if (!hook) return false;
        const std::string payload =
            R"({"session_id":"bench-session","cwd":"/Users/me/project","hook_event_name":")" + event + R"("})";
        std::fputs(payload.c_str(), hook);
        return ::pclose(hook) == 0;
    }

    bool statusHas(const char* key) const {
        const auto doc = platform::parseJson(Files::read(statusPath()).value_or(""));
        return doc && doc->is_object() && doc->contains(key);
    }

private:
    std::string base_, home_;
    std::optional<platform::Process> app_;
    bool ready_ = false;
};

bool simmacShowsLayersOn(pid_t pid) {
    platform::ProcessSpec spec{platform::ToolPaths::binDir() + "/simmac", {"status"}, platform::Output::Pipe,
                               platform::Output::Null, {}};
    const auto parsed = platform::parseJson(platform::runToCompletion(spec, 30.0).out);
    return parsed && layersOn(*parsed, pid);
}

void BM_AutoEngageLatency(benchmark::State& state) {
    RunningApp app;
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
        const bool ran = RunningApp::runHook(prompt, "UserPromptSubmit");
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
        const bool reset = RunningApp::runHook(stop, "Stop") && waitFor([&] { return app.statusHas("napAt"); }, 5) &&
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
