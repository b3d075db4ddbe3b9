// One hook call of the shared hook script (a tool's end, whose tool id comes last, and a tool's
// begin, which writes the receipt) with a large payload on standard input, run for real under dash: wall time per call, and the largest resident
// size any process of the hook reached (measured by /usr/bin/time when the machine has it). The
// payload holds a long tool response with quotes, backslashes and \u escapes in it, the shape that
// cost the most to scan. The tiny payload shows what the processes of a call cost by themselves.
// Each runs as the installed script beside its awk programs ("installed") and, when
// TOVREL_BENCH_OLD_HOOK names another revision's script, as that script too ("old"), so that the
// two are timed in one run on one machine's load:
//
//   mkdir /tmp/old-hook && cd /tmp/old-hook
//   for f in $(git ls-tree --name-only REV resources/ | grep tovrel-source-hook); do git show REV:$f > ${f#*/}; done
//   TOVREL_BENCH_OLD_HOOK=/tmp/old-hook/tovrel-source-hook.sh build/bin/bench_HookScriptBench
//
// A form run right after the other measures a few percent slower on a busy machine, even when both
// are one script set: weigh them with --benchmark_repetitions=10
// --benchmark_enable_random_interleaving=true, and a run of one set against a copy of itself for
// the noise.
//
// The old script is run with the programs that lie beside it (tovrel-source-hook-*), as its
// revision installs them; a one-file script has none.
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ToolPaths.h"
#include "sources/ActivitySourceHookInstaller.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace Files = platform::Files;

namespace {

// A payload of about `bytes` bytes: the session first, a response of `escapedShare` percent
// escapes (the rest plain text), the tool id last.
std::string payload(const std::string& home, size_t bytes, int escapedShare) {
    std::string p = R"({"session_id":"bench","transcript_path":")" + home +
                    R"(/.claude/projects/p/bench.jsonl","cwd":"/Users/me/app","tool_name":"Bash","tool_response":")";
    const std::string escaped = "\\\"\\\\\\n\\u00e9", plain = "plain text of a tool's output, ";
    while (p.size() < bytes) {
        for (int i = 0; i < 100 && p.size() < bytes; ++i) p += i < escapedShare ? escaped : plain;
    }
    p += R"(","tool_use_id":"toolu_bench"})";
    return p;
}

enum class Form { installed, old };

void hookCall(benchmark::State& state, const std::string& action, size_t bytes, int escapedShare, Form form) {
    char pattern[] = "/tmp/tovrel-bench-XXXXXX";
    const std::string base = ::mkdtemp(pattern);
    const std::string home = base + "/home", bin = home + "/.tovrel/bin";
    Files::createDirectories(bin, 0700);
    const std::string resources = platform::ToolPaths::binDir() + "/Resources";
    if (form == Form::old) {
        const std::string old = std::getenv("TOVREL_BENCH_OLD_HOOK");
        Files::copyFile(old, bin + "/hook.sh");
        for (const auto& name : Files::list(Files::dirName(old)))
            if (name.starts_with("tovrel-source-hook-"))
                Files::copyFile(Files::dirName(old) + "/" + name, bin + "/" + name);
    } else {
        Files::copyFile(resources + "/tovrel-source-hook.sh", bin + "/hook.sh");
        for (const auto& name : ActivitySourceHookInstaller::scriptPrograms())
            Files::copyFile(resources + "/" + name, bin + "/" + name);
    }
    Files::writeAtomically(bin + "/wrapper.sh",
                           "#!/bin/sh\nTOVREL_SOURCE_KEY=Claude TOVREL_SOURCE_SLUG=claude-code-cli "
                           "TOVREL_SOURCE_DISPLAY=Claude TOVREL_SOURCE_PID=1 exec /usr/bin/dash '" +
                               bin + "/hook.sh' \"$@\"\n",
                           0755);
    const std::string input = base + "/payload.json";
    Files::writeAtomically(input, payload(home, bytes, escapedShare));
    const std::string receipt = home + "/.tovrel/sources/claude-code-cli/active/bench", tools = receipt + ".tools";

    // GNU time reports the largest resident size of the hook's processes; its own is small, so
    // unlike the bench's own children it does not lend the hook the bench's memory.
    const bool timed = Files::exists("/usr/bin/time");
    const std::string rssFile = base + "/rss";
    double maxRssKiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // As a tool's end meets it: the session working, its tool in flight.
        Files::createDirectories(tools, 0700);
        Files::writeAtomically(tools + "/toolu_bench", "");
        Files::writeAtomically(receipt, "active\npid=1\ncwd=/Users/me/app\nsince=1797540000.123456789\n");
        state.ResumeTiming();
        std::vector<std::string> args = {"-c", "\"$0\" \"$2\" < \"$1\"", bin + "/wrapper.sh", input, action};
        std::string path = "/usr/bin/dash";
        if (timed) {
            args.insert(args.begin(), {"-f", "%M", "-o", rssFile, "/usr/bin/dash"});
            path = "/usr/bin/time";
        }
        auto r = platform::runToCompletion({.path = path, .args = args, .extraEnv = {"HOME=" + home}}, 120.0);
        if (!r.started || r.status != 0) state.SkipWithError("the hook failed");
        if (Files::exists(tools + "/toolu_bench") != (action == "tool-begin")) state.SkipWithError("the tool id was not read");
        if (timed) maxRssKiB = std::max(maxRssKiB, std::atof(Files::read(rssFile).value_or("0").c_str()));
    }
    state.counters["payload_MiB"] = double(bytes) / (1024 * 1024);
    if (timed) state.counters["max_rss_MiB"] = maxRssKiB / 1024;
    Files::removeItem(base);
}

}  // namespace

// A hook `action` with a payload of `bytes` bytes, `escapedShare` percent of its response escapes;
// `iterations` calls.
struct Shape {
    const char* name;
    const char* action;
    size_t bytes;
    int escapedShare;
    int iterations;
};

constexpr Shape shapes[] = {
    {"Tiny", "tool-end", 0, 0, 40},
    {"1MiB", "tool-end", 1 << 20, 10, 10},
    {"50MiB", "tool-end", 50u << 20, 10, 3},
    // One long value that is nothing but escapes: still linear.
    {"Escapes8MiB", "tool-end", 8u << 20, 100, 3},
    // A tool's begin writes the receipt whole.
    {"TinyBegin", "tool-begin", 0, 0, 40},
};

const int registered = [] {
    std::vector<Form> forms = {Form::installed};
    if (std::getenv("TOVREL_BENCH_OLD_HOOK")) forms.insert(forms.begin(), Form::old);
    for (const Shape& shape : shapes)
        for (Form form : forms)
            benchmark::RegisterBenchmark((std::string("BM_HookCall") + shape.name + (form == Form::old ? "/old" : "/installed")).c_str(),
                                         [shape, form](benchmark::State& state) {
                                             hookCall(state, shape.action, shape.bytes, shape.escapedShare, form);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(shape.iterations);
    return 0;
}();
BENCHMARK_MAIN();
