// Token counting of a 64 MiB transcript, page cache warm, beside its anchors in the same run:
// `wc -l` on the same file (the goal: a full count within 1.5 times it) and a plain read of the file
// in the counter's own chunks (what any count must pay). Then the recount of a live transcript after
// a 4 KB append, through the system's own entry point: the steady case, and the first recount after
// a full count.
#include "sources/ActivitySourceMonitor.h"
#include "sources/TranscriptTokenCounter.h"

#include "platform/Files.h"
#include "platform/RegularFile.h"

#include "bench/GoalReport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>

using platform::RegularFile;

namespace Files = platform::Files;

namespace {

// Lines shaped like a coding assistant's transcript: user and assistant turns, tool output, some
// non-ASCII text, usage on the assistant lines.
std::string transcriptLine(std::mt19937& rng) {
    static const char* words[] = {"build", "the", "test", "passes", "caf\xC3\xA9", "\xE2\x80\x94", "function",
                                  "error:", "src/main.cpp", "\xE6\x97\xA5\xE6\x9C\xAC", "return", "{", "}"};
    std::string text;
    const int n = 40 + static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) text += std::string(words[rng() % 13]) + " ";
    const bool assistant = rng() % 2;
    std::string line = R"({"parentUuid":"6f1c0d2e-1b7a-4a55-9d3e-0c4b8f1e2a77","isSidechain":false,"type":")";
    line += assistant ? "assistant" : "user";
    line += R"(","message":{"role":")";
    line += assistant ? "assistant" : "user";
    line += R"(","content":[{"type":"text","text":")" + text + "\"}]";
    if (assistant)
        line += R"(,"usage":{"input_tokens":)" + std::to_string(rng() % 5000) + R"(,"output_tokens":)" +
                std::to_string(rng() % 2000) + R"(,"cache_creation_input_tokens":0,"cache_read_input_tokens":)" +
                std::to_string(rng() % 90000) + "}";
    line += R"(},"timestamp":"2026-12-15T10:00:00.000Z"})";
    return line + "\n";
}

// Whole lines making exactly `bytes` bytes, as a writer appends them; the last one is a user line
// sized to fit.
std::string appendOf(std::mt19937& rng, size_t bytes) {
    std::string out;
    for (;;) {
        std::string line = transcriptLine(rng);
        if (out.size() + line.size() + 200 > bytes) break;
        out += line;
    }
    std::string last = R"({"type":"user","message":{"role":"user","content":")";
    const std::string end = "\"}}\n";
    last += std::string(bytes - out.size() - last.size() - end.size(), 'x') + end;
    return out + last;
}

struct Transcript {
    std::string base, path;
    explicit Transcript(size_t bytes) {
        char pattern[] = "/tmp/tovrel-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        ::setenv("HOME", base.c_str(), 1);
        Files::createDirectories(base + "/.claude/projects/p", 0700);
        path = base + "/.claude/projects/p/session.jsonl";
        std::mt19937 rng(7);
        std::string text;
        while (text.size() < bytes) text += transcriptLine(rng);
        text.resize(bytes);
        text.back() = '\n';
        Files::writeAtomically(path, text);
    }
    ~Transcript() { Files::removeItem(base); }
};

// The file the three 64 MiB benchmarks share, made by whichever runs first, so all read the same bytes.
const Transcript& transcript64MiB() {
    static const Transcript t(64u << 20);
    return t;
}

void BM_WcLines64MiB(benchmark::State& state) {
    const Transcript& t = transcript64MiB();
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, devnull, 1);
        char* argv[] = {const_cast<char*>("wc"), const_cast<char*>("-l"), const_cast<char*>(t.path.c_str()), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, "/usr/bin/wc", &actions, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
            status != 0)
            state.SkipWithError("wc -l failed");
        posix_spawn_file_actions_destroy(&actions);
    }
    ::close(devnull);
}

void BM_PlainRead64MiB(benchmark::State& state) {
    const Transcript& t = transcript64MiB();
    std::string buffer(TranscriptTokenCounter::chunkBytes, '\0');
    for (auto _ : state) {
        auto file = RegularFile::open(t.path);
        for (off_t at = 0; at < file->size(); at += static_cast<off_t>(buffer.size())) {
            const size_t n = static_cast<size_t>(std::min<off_t>(file->size() - at, static_cast<off_t>(buffer.size())));
            if (!file->read(at, n, buffer.data())) state.SkipWithError("read");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

void BM_FullCount64MiB(benchmark::State& state) {
    const Transcript& t = transcript64MiB();
    for (auto _ : state) {
        TranscriptTokenCounter counter;  // nothing known: the whole file is read and counted
        auto file = RegularFile::open(t.path);
        benchmark::DoNotOptimize(counter.count(t.path, *file));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}

BENCHMARK(BM_WcLines64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_PlainRead64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_FullCount64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

void append(benchmark::State& state, const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("append");
    if (fd >= 0) ::close(fd);
}

// The two recount benchmarks time the recount alone (manual time): the harness's own pause and
// resume cost more than a recount does.
double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RecountAfter4KiBAppend(benchmark::State& state) {
    Transcript t(48u << 20);
    ActivitySourceMonitor::tokensUsed(t.path);  // the first, full count
    std::mt19937 rng(11);
    for (auto _ : state) {
        append(state, t.path, appendOf(rng, 4096));
        state.SetIterationTime(secondsOf([&] { benchmark::DoNotOptimize(ActivitySourceMonitor::tokensUsed(t.path)); }));
    }
}
// Bounded so the growing transcript stays below the 64 MiB limit.
BENCHMARK(BM_RecountAfter4KiBAppend)->Unit(benchmark::kMicrosecond)->Iterations(3000)->UseManualTime();

void BM_FirstRecountAfterFullCount(benchmark::State& state) {
    Transcript t(48u << 20);
    std::mt19937 rng(13);
    int round = 0;
    for (auto _ : state) {
        // A path the counter has not seen, for the same file: its first count is a full one.
        const std::string link = t.path + "." + std::to_string(round++);
        if (::link(t.path.c_str(), link.c_str()) != 0) state.SkipWithError("link");
        ActivitySourceMonitor::tokensUsed(link);
        append(state, link, appendOf(rng, 4096));
        state.SetIterationTime(secondsOf([&] { benchmark::DoNotOptimize(ActivitySourceMonitor::tokensUsed(link)); }));
        ::unlink(link.c_str());
    }
}
BENCHMARK(BM_FirstRecountAfterFullCount)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return benchgoal::runBenchmarks(argc, argv,
                                    {
                                        {"full count of 64 MiB", "BM_FullCount64MiB", "BM_WcLines64MiB", 1.5},
                                        {"full count against the plain read", "BM_FullCount64MiB", "BM_PlainRead64MiB", 0},
                                        {"plain read of 64 MiB", "BM_PlainRead64MiB", "BM_WcLines64MiB", 0},
                                        {"recount after a 4 KB append", "BM_RecountAfter4KiBAppend", "", 50e-6},
                                        {"first recount after a full count", "BM_FirstRecountAfterFullCount", "", 50e-6},
                                    });
}
