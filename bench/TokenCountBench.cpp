// Token counting of a 64 MiB transcript: a full count (read and count from the page cache), and
// the count after an append of one line to a live transcript, through the system's own entry point.
#include "sources/ActivitySourceMonitor.h"
#include "sources/RegularFile.h"
#include "sources/TranscriptTokenCounter.h"

#include "platform/Files.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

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

void BM_FullCount64MiB(benchmark::State& state) {
    Transcript t(64u << 20);
    for (auto _ : state) {
        TranscriptTokenCounter counter;  // nothing known: the whole file is read and counted
        auto file = RegularFile::open(t.path);
        benchmark::DoNotOptimize(counter.count(t.path, *file));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_FullCount64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CountAfterAppend(benchmark::State& state) {
    Transcript t(48u << 20);
    ActivitySourceMonitor::tokensUsed(t.path);  // the first, full count
    std::mt19937 rng(11);
    const int fd = ::open(t.path.c_str(), O_WRONLY | O_APPEND);
    size_t appended = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string line = transcriptLine(rng);
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write");
        appended += line.size();
        state.ResumeTiming();
        benchmark::DoNotOptimize(ActivitySourceMonitor::tokensUsed(t.path));
    }
    ::close(fd);
    state.counters["bytes_per_append"] = static_cast<double>(appended) / static_cast<double>(state.iterations());
}
// Bounded so the growing transcript stays below the 64 MiB limit.
BENCHMARK(BM_CountAfterAppend)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
