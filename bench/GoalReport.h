#pragma once
// Shows a speed goal beside its anchor in the run that measures both. A benchmark program lists
// its goals (a measured benchmark, its anchor, the largest allowed ratio, or an absolute limit on
// its time or on one of its counters) and calls runBenchmarks() in place of BENCHMARK_MAIN(): the
// console report comes first, then one line per goal with the median times of this run, the ratio
// and whether the goal holds. A goal against an anchor has a second line on processor time: the
// benchmark's own (the whole process's where it measures so), plus the counter kChildCpu, the
// seconds per iteration that the children it ran took, for an anchor that is another program; not
// for a benchmark that times only a part of each iteration (manual time).
//
// Unless the command line says otherwise, every benchmark runs several times in random interleaved
// order, so the goal and its anchor meet the same load on a shared machine; the medians are compared.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace benchgoal {

inline constexpr const char* kChildCpu = "childCpu";

struct Goal {
    std::string what;      // what the goal says, as printed
    std::string measured;  // benchmark function name
    std::string anchor;    // benchmark function name; empty for an absolute limit
    double limit;          // the largest ratio to the anchor, or seconds per unit when there is none;
                           // 0: no goal, the ratio is shown for comparison
    double perUnit = 1;    // the measured time is divided by this first (e.g. receipts per poll)
    // When set, the goal is on this user counter of `measured` (its median over the runs), in the
    // counter's own unit, rather than on time; `limit` is then the counter's largest allowed value,
    // or, with an anchor, the largest allowed ratio to the anchor's median of the same counter.
    std::string counter = {};
    std::string unit = {};  // of the counter, as printed
};

class GoalReporter : public benchmark::ConsoleReporter {
public:
    explicit GoalReporter(std::vector<Goal> goals) : goals_(std::move(goals)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
                const double iterations = static_cast<double>(r.iterations);
                values_[r.run_name.function_name].push_back(r.real_accumulated_time / iterations);
                // A benchmark that times only a part of each iteration has no processor time for it.
                if (r.run_name.time_type.find("manual_time") != std::string::npos) manual_.insert(r.run_name.function_name);
                const auto child = r.counters.find(kChildCpu);
                cpu_[r.run_name.function_name].push_back(r.cpu_accumulated_time / iterations +
                                                         (child == r.counters.end() ? 0 : child->second.value));
                for (const auto& [name, counter] : r.counters)
                    values_[r.run_name.function_name + "/" + name].push_back(counter.value);
            }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nGoals (medians of this run):\n");
        for (const auto& g : goals_) {
            if (!g.counter.empty()) {
                const double v = median(g.measured + "/" + g.counter);
                const double a = g.anchor.empty() ? 0 : median(g.anchor + "/" + g.counter);
                if (v < 0) std::printf("  %s: not measured (filtered out or failed)\n", g.what.c_str());
                else if (!g.anchor.empty() && a <= 0)
                    std::printf("  %s: %.3g %s, anchor %s not measured\n", g.what.c_str(), v, g.unit.c_str(),
                                g.anchor.c_str());
                else if (!g.anchor.empty())
                    std::printf("  %s: %.3g %s against %.3g %s = %s, limit %s: %s\n", g.what.c_str(), v, g.unit.c_str(), a,
                                g.unit.c_str(), times(v / a).c_str(), times(g.limit).c_str(),
                                v / a <= g.limit ? "holds" : "MISSED");
                else
                    std::printf("  %s: %.1f %s, limit %.1f %s: %s\n", g.what.c_str(), v, g.unit.c_str(), g.limit,
                                g.unit.c_str(), v <= g.limit ? "holds" : "MISSED");
                continue;
            }
            const double m = median(g.measured) / g.perUnit;
            if (m < 0) {
                std::printf("  %s: not measured (filtered out or failed)\n", g.what.c_str());
                continue;
            }
            if (g.anchor.empty()) {
                std::printf("  %s: %s, limit %s: %s\n", g.what.c_str(), human(m).c_str(), human(g.limit).c_str(),
                            m <= g.limit ? "holds" : "MISSED");
                continue;
            }
            for (const bool cpu : {false, true}) {
                if (cpu && manual_.count(g.measured)) continue;
                const double mt = cpu ? median(g.measured, cpu_) / g.perUnit : m, a = median(g.anchor, cpu ? cpu_ : values_);
                const std::string what = g.what + (cpu ? " (CPU)" : " (wall)");
                if (a <= 0) {
                    std::printf("  %s: %s, anchor %s not measured\n", what.c_str(), human(mt).c_str(), g.anchor.c_str());
                    continue;
                }
                if (g.limit <= 0)
                    std::printf("  %s: %s against %s = %s (for comparison)\n", what.c_str(), human(mt).c_str(),
                                human(a).c_str(), times(mt / a).c_str());
                else
                    std::printf("  %s: %s against %s = %s, limit %s: %s\n", what.c_str(), human(mt).c_str(),
                                human(a).c_str(), times(mt / a).c_str(), times(g.limit).c_str(),
                                mt / a <= g.limit ? "holds" : "MISSED");
            }
        }
    }

private:
    using Values = std::map<std::string, std::vector<double>>;
    double median(const std::string& name) const { return median(name, values_); }
    static double median(const std::string& name, const Values& values) {
        auto it = values.find(name);
        if (it == values.end() || it->second.empty()) return -1;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    // A ratio; one far below 1 also as how many times faster, which says more than its digits.
    static std::string times(double ratio) {
        char text[48];
        if (ratio >= 0.1) std::snprintf(text, sizeof text, "%.2fx", ratio);
        else std::snprintf(text, sizeof text, "%.4fx (%.0f times faster)", ratio, 1 / ratio);
        return text;
    }
    static std::string human(double seconds) {
        char text[32];
        if (seconds >= 1e-3) std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
        else if (seconds >= 1e-6) std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
        else std::snprintf(text, sizeof text, "%.0f ns", seconds * 1e9);
        return text;
    }

    std::vector<Goal> goals_;
    Values values_;  // seconds per run; "<name>/<counter>": counter values
    Values cpu_;     // processor seconds per run
    std::set<std::string> manual_;  // benchmarks that time a part of each iteration themselves
};

inline int runBenchmarks(int argc, char** argv, std::vector<Goal> goals, int repetitions = 7) {
    std::vector<std::string> args(argv, argv + argc);
    auto given = [&](const char* flag) {
        return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.rfind(flag, 0) == 0; });
    };
    if (!given("--benchmark_repetitions")) args.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
    if (!given("--benchmark_enable_random_interleaving")) args.push_back("--benchmark_enable_random_interleaving=true");
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    int n = static_cast<int>(raw.size());
    benchmark::Initialize(&n, raw.data());
    if (benchmark::ReportUnrecognizedArguments(n, raw.data())) return 1;
    GoalReporter reporter(std::move(goals));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchgoal
