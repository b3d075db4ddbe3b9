// Token counting of 64 MiB transcripts, page cache warm, beside their anchors in the same run, wall
// and processor time alike (wc's own time included): `wc -l` on the same file (the goal: a full
// count within 1.25 times it), a plain read of the file in the counter's own chunks (what any count
// must pay), the same read with the line ends found in it (what any count of lines must pay), and,
// when TOVREL_BENCH_CCUSAGE names its command, ccusage 18 on the same file (the goal: a full count
// at least 100 times faster). Two shapes: the bench's own mix of the lines a
// coding assistant writes, a block each, and a transcript as the tool itself writes one, a line per
// content block of an answer, each with the answer's usage, and file reads numbered with arrows.
// Beside them, 64 MiB of short lines that all carry usage, where what each parsed line costs shows
// most: within 3 times `wc -l`. Each of the three is counted twice: written in one go, and written a
// line at a time as the tools append (the page cache then holds it in small pieces, which every read
// pays for), with the same goals. Then the recount of a live transcript of 48 MiB after a 4 KB
// append, through the system's own entry point: the steady case, and the first recount after a full
// count. A recount reads the bytes added and the fingerprint's windows of what it counted before, so
// its goal is set against what a log follower does for the same append (open, stat, read the 4 KB:
// within 10 times it) and against a plain read of the whole file (at least 100 times less). Last, a
// transcript that is one unended line of 64 MiB, counted again after it grew: no line before it is
// complete, so the line is read and parsed again whole: within 3 times a plain read of it. Judge
// every measure against the code before a change too, side by side. Beside the full counts, the
// floor that the rule of what counts adds to reading and finding line ends: each line the counter
// would parse, parsed by our own reader, and, where simdjson is installed, checked by it (below).
//
// ccusage is never part of the build: install it from npm into a folder of its own and name its
// command, e.g. TOVREL_BENCH_CCUSAGE=/path/to/node_modules/.bin/ccusage.
#include "sources/ActivitySourceMonitor.h"
#include "sources/TranscriptTokenCounter.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/RegularFile.h"

#include "bench/GoalReport.h"
#if defined(TOVREL_BENCH_SIMDJSON)
#include "bench/floor/JsonLineCheck.h"
#endif
#include "bench/TranscriptWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

using platform::RegularFile;

namespace Files = platform::Files;
using benchtranscript::TranscriptWriter;
using benchtranscript::writeLineAtATime;

namespace {

// Whole lines making exactly `bytes` bytes, as a writer appends them: small lines of every kind,
// the last one a prompt sized to fit.
std::string appendOf(TranscriptWriter& writer, size_t bytes) {
    std::string out;
    for (int tries = 0; tries < 50; ++tries) {
        std::string line = writer.line(/*small=*/true);
        if (out.size() + line.size() + 400 <= bytes) out += line;
    }
    std::string last = R"({"type":"user","message":{"role":"user","content":")";
    const std::string end = "\"}}\n";
    last += std::string(bytes - out.size() - last.size() - end.size(), 'x') + end;
    return out + last;
}

struct Transcript {
    enum class Shape { mixed, asWritten, oneLine, shortUsageLines };
    enum class Written { inOneGo, lineAtATime };
    std::string base, path;
    explicit Transcript(size_t bytes, Shape shape = Shape::mixed, Written written = Written::inOneGo) {
        char pattern[] = "/tmp/tovrel-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        ::setenv("HOME", base.c_str(), 1);
        Files::createDirectories(base + "/.claude/projects/p", 0700);
        path = base + "/.claude/projects/p/session.jsonl";
        TranscriptWriter writer(7);
        if (shape == Shape::oneLine) {
            Files::writeAtomically(path, writer.longLine(bytes));
            return;
        }
        std::string text;
        // Whole lines, then small ones while they fit, then a prompt of the bytes left.
        for (bool small : {false, true}) {
            for (;;) {
                std::string line = shape == Shape::shortUsageLines ? writer.usageLine()
                                   : shape == Shape::asWritten && !small ? writer.turnAsWritten()
                                                                         : writer.line(small);
                if (text.size() + line.size() + 200 > bytes) break;
                text += line;
            }
        }
        const std::string last = R"({"type":"user","message":{"role":"user","content":")";
        const std::string end = "\"}}\n";
        text += last + std::string(bytes - text.size() - last.size() - end.size(), 'x') + end;
        if (written == Written::lineAtATime)
            writeLineAtATime(path, text);
        else
            Files::writeAtomically(path, text);
    }
    ~Transcript() { Files::removeItem(base); }
};

// The files the benchmarks share, each made by whichever runs first, so all read the same bytes.
const Transcript& transcript64MiB() {
    static const Transcript t(64u << 20);
    return t;
}
// The same as the recount benchmarks make for themselves, for the plain read they are set beside.
const Transcript& transcript48MiB() {
    static const Transcript t(48u << 20);
    return t;
}
// A transcript that is one line of 64 MiB, not yet ended: an assistant writing a whole file of code.
const Transcript& oneLine64MiB() {
    static const Transcript t(64u << 20, Transcript::Shape::oneLine);
    return t;
}
// 64 MiB as the tool itself writes a transcript: a line per content block, each with its usage.
const Transcript& asWritten64MiB() {
    static const Transcript t(64u << 20, Transcript::Shape::asWritten);
    return t;
}
// 64 MiB of short lines that each carry usage, every one of them parsed.
const Transcript& shortUsageLines64MiB() {
    static const Transcript t(64u << 20, Transcript::Shape::shortUsageLines);
    return t;
}
// The same three, the same bytes, written a line at a time.
const Transcript& transcript64MiBByLines() {
    static const Transcript t(64u << 20, Transcript::Shape::mixed, Transcript::Written::lineAtATime);
    return t;
}
const Transcript& asWritten64MiBByLines() {
    static const Transcript t(64u << 20, Transcript::Shape::asWritten, Transcript::Written::lineAtATime);
    return t;
}
const Transcript& shortUsageLines64MiBByLines() {
    static const Transcript t(64u << 20, Transcript::Shape::shortUsageLines, Transcript::Written::lineAtATime);
    return t;
}

// Runs `argv` with `environment` added to ours, its output into `output` (nullptr: /dev/null); true
// when it exits 0.
// `cpuSeconds`, when given, gains the processor time the child took.
bool run(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::string* output,
         double* cpuSeconds = nullptr) {
    const int out = output ? ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                           : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    struct rusage usage {};
    const bool ok = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0 &&
                    ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (cpuSeconds)
        *cpuSeconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    return ok;
}

// wc's own processor time is the child's, which the goal report adds to ours.
void wcLines(benchmark::State& state, const Transcript& t) {
    double childCpu = 0;
    for (auto _ : state)
        if (!run({"/usr/bin/wc", "-l", t.path}, {}, nullptr, &childCpu)) state.SkipWithError("wc -l failed");
    state.counters[benchgoal::kChildCpu] = benchmark::Counter(childCpu, benchmark::Counter::kAvgIterations);
}
void BM_WcLines64MiB(benchmark::State& state) { wcLines(state, transcript64MiB()); }
void BM_WcLinesAsWritten64MiB(benchmark::State& state) { wcLines(state, asWritten64MiB()); }
void BM_WcLinesShortUsageLines64MiB(benchmark::State& state) { wcLines(state, shortUsageLines64MiB()); }
void BM_WcLines64MiBByLines(benchmark::State& state) { wcLines(state, transcript64MiBByLines()); }
void BM_WcLinesAsWritten64MiBByLines(benchmark::State& state) { wcLines(state, asWritten64MiBByLines()); }
void BM_WcLinesShortUsageLines64MiBByLines(benchmark::State& state) { wcLines(state, shortUsageLines64MiBByLines()); }

// Reads the whole file in the counter's chunks, each handed to `chunk` (its bytes, how many).
template <class Chunk>
void readInChunks(benchmark::State& state, const Transcript& t, std::string& buffer, Chunk&& chunk) {
    auto file = RegularFile::open(t.path);
    for (off_t at = 0; at < file->size(); at += static_cast<off_t>(buffer.size())) {
        const size_t n = static_cast<size_t>(std::min<off_t>(file->size() - at, static_cast<off_t>(buffer.size())));
        if (!file->read(at, n, buffer.data())) state.SkipWithError("read");
        chunk(buffer.data(), n);
    }
}

// Reads the whole file: what any count must pay.
void plainRead(benchmark::State& state, const Transcript& t) {
    std::string buffer(TranscriptTokenCounter::chunkBytes, '\0');
    for (auto _ : state) {
        readInChunks(state, t, buffer, [](const char*, size_t) {});
        benchmark::DoNotOptimize(buffer.data());
    }
}

// The same read, and the line ends found in each chunk as it arrives (every newline byte counted,
// as `wc -l` counts them): what any count of a transcript's lines pays before it looks at a line.
void readAndFindLineEnds(benchmark::State& state, const Transcript& t) {
    std::string buffer(TranscriptTokenCounter::chunkBytes, '\0');
    size_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        readInChunks(state, t, buffer, [&](const char* p, size_t n) {
            for (const char* const end = p + n; (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); ++p)
                ++lines;
        });
        benchmark::DoNotOptimize(lines);
    }
    state.counters["lines"] = static_cast<double>(lines);
}

// The floor under the full-count goals once the rule of what counts is paid too: a line that may
// carry usage counts only when it is one JSON object to its end, so it must be parsed whole and
// checked. Here the file is read in the counter's chunks and its line ends found as above, and each
// line that the counter's sieve would parse is checked: by simdjson, the fastest checking JSON reader
// we know besides our own (where it is installed), with its DOM parser or On-Demand stepping into
// every value; and by our own parse, which also shows how much of a count the sieve's search is. The
// parsers and the padded buffer are kept from line to line and from run to run, as a real user of
// simdjson keeps them. Which lines to
// check is worked out before the timing (the sieve's own search is the count's cost, not the
// floor's), so no count that follows the rule with that parser can be faster.

// Which of a file's lines (cut at LF, the only newline character in the bench's files) the sieve
// parses: those holding the quoted key "usage" as the sieve tells it (its quotes, "u" and "g"), or
// an escape \u006 or \u007 and an odd digit; and how many of them our parse takes for JSON objects,
// whole and cut after half their bytes (as a line still being written is).
struct SieveLines {
    std::vector<bool> parsed;  // per line, in order
    size_t parsedCount = 0, oursAccept = 0, oursAcceptHalves = 0;
};

// A line whose end is the end of what there is: our parse of a line held whole.
struct WholeLine final : transcript::LineInput {
    const char* more(const char* keep, const char*&, bool& last) override {
        last = true;
        return keep;
    }
};

const SieveLines& sieveLines(const Transcript& t) {
    static std::map<std::string, SieveLines> known;
    auto [it, fresh] = known.try_emplace(t.path);
    if (!fresh) return it->second;
    SieveLines& out = it->second;
    std::string text = Files::read(t.path).value_or("");
    const size_t size = text.size();
    text.append(128, '\0');  // the rule and our parse read past a line's end
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < size; ++i)
        if (b[i] == '\r' || b[i] == '\v' || b[i] == '\f' || (b[i] == 0xC2 && b[i + 1] == 0x85) ||
            (b[i] == 0xE2 && b[i + 1] == 0x80 && (b[i + 2] & 0xFE) == 0xA8))
            std::abort();  // another newline character: the counter would cut a line here, the floor not
    bool interest = false;
    size_t lineStart = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char* q = b + i;
        if (q[0] == '"' && q[1] == 'u' && q[4] == 'g' && q[6] == '"') interest = true;
        if (q[0] == '\\' && q[1] == 'u' && q[2] == '0' && q[3] == '0' && (q[4] & 0xFE) == '6' && (q[5] & 0xF9) == '1')
            interest = true;
        if (q[0] != '\n') continue;
        out.parsed.push_back(interest);
        if (interest) {
            ++out.parsedCount;
            WholeLine rest;
            const char* const line = text.data() + lineStart;
            out.oursAccept += transcript::lineUsage(line, text.data() + i, rest, transcript::Search::fastest).ended;
            out.oursAcceptHalves += transcript::lineUsage(line, line + (i - lineStart) / 2, rest, transcript::Search::fastest).ended;
        }
        interest = false;
        lineStart = i + 1;
    }
    if (lineStart != size) std::abort();  // the bench's files end with a newline
    return out;
}

// Our own parse of a line, as the counter parses one held whole: what it adds, not only whether.
struct OurLineParse {
    long long sum = 0;
    bool accepts(const char* line, size_t length, size_t) {
        sum += transcript::lineUsage(line, length, transcript::Search::fastest);
        return true;
    }
};

// One run of the floor: how many of the lines checked `check` accepts. A line not ended in a chunk
// moves to the front and the next chunk is read after it; `buffer` grows only for a line longer than
// it, and keeps `padding` bytes after the held ones readable, what simdjson and our parse read past
// a line. Not inlined, so that an instruction count can be taken of it alone.
constexpr size_t kFloorPadding = 128;
template <class Check>
[[gnu::noinline]] size_t readAndCheckLines(benchmark::State& state, const Transcript& t, const SieveLines& sieve, Check& check,
                                           std::vector<char>& buffer) {
    size_t accepted = 0, line = 0, kept = 0;
    auto file = RegularFile::open(t.path);
    const off_t size = file->size();
    for (off_t at = 0; at < size;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(size - at, TranscriptTokenCounter::chunkBytes));
        if (buffer.size() < kept + n + kFloorPadding) buffer.resize(2 * (kept + n) + kFloorPadding);
        if (!file->read(at, n, buffer.data() + kept)) state.SkipWithError("read");
        at += static_cast<off_t>(n);
        const char* p = buffer.data();
        const char* const end = p + kept + n;
        const char* const capacityEnd = buffer.data() + buffer.size();
        for (const char* nl; (nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); p = nl + 1)
            if (sieve.parsed[line++])
                accepted += check.accepts(p, static_cast<size_t>(nl - p), static_cast<size_t>(capacityEnd - p));
        kept = static_cast<size_t>(end - p);
        std::memmove(buffer.data(), p, kept);
    }
    return accepted;
}

template <class Check>
void readLineEndsAndCheck(benchmark::State& state, const Transcript& t) {
    const SieveLines& sieve = sieveLines(t);
    Check check;
    std::vector<char> buffer(2 * TranscriptTokenCounter::chunkBytes + kFloorPadding);
    size_t accepted = 0;
    for (auto _ : state) {
        if constexpr (std::is_same_v<Check, OurLineParse>) check.sum = 0;
        accepted = readAndCheckLines(state, t, sieve, check, buffer);
        benchmark::DoNotOptimize(accepted);
    }
    state.counters["lines"] = static_cast<double>(sieve.parsed.size());
    state.counters["parsed"] = static_cast<double>(sieve.parsedCount);
    state.counters["oursAccepts"] = static_cast<double>(sieve.oursAccept);
    state.counters["oursAcceptsHalves"] = static_cast<double>(sieve.oursAcceptHalves);
    if constexpr (std::is_same_v<Check, OurLineParse>)
        state.counters["tokens"] = static_cast<double>(check.sum);
    else
        state.counters["simdjsonAccepts"] = static_cast<double>(accepted);
}

#if defined(TOVREL_BENCH_SIMDJSON)
template <benchfloor::Parser parser>
struct SimdjsonCheck : benchfloor::LineCheck {
    SimdjsonCheck() : LineCheck(parser) {}
};

template <class Check>
void readLineEndsAndSimdjson(benchmark::State& state, const Transcript& t) {
    if (!benchfloor::runs()) {
        state.SkipWithError("simdjson's checks are built for AVX2, which this processor lacks");
        return;
    }
    if (benchfloor::padding() > kFloorPadding) {
        state.SkipWithError("simdjson reads further past a line than the buffer holds");
        return;
    }
    readLineEndsAndCheck<Check>(state, t);
    // How many of the lines checked, cut after half their bytes, simdjson takes for JSON objects; once
    // per file and parser.
    static std::map<std::string, size_t> halves;
    auto [known, fresh] = halves.try_emplace(t.path);
    if (fresh) {
        const SieveLines& sieve = sieveLines(t);
        std::string text = Files::read(t.path).value_or("");
        Check check;
        for (size_t at = 0, line = 0; at < text.size(); ++line) {
            const size_t end = text.find('\n', at);
            if (sieve.parsed[line]) {
                std::string half = text.substr(at, (end - at) / 2);
                half.append(kFloorPadding, '\0');
                known->second += check.accepts(half.data(), (end - at) / 2, half.size());
            }
            at = end + 1;
        }
    }
    state.counters["simdjsonAcceptsHalves"] = static_cast<double>(known->second);
    state.SetLabel(Check().implementation());
}
#endif

#define TOVREL_OUR_PARSE_BENCH(NAME, FILE)                                                                  \
    void BM_ReadLineEndsAndOurParse##NAME(benchmark::State& state) { readLineEndsAndCheck<OurLineParse>(state, FILE()); } \
    BENCHMARK(BM_ReadLineEndsAndOurParse##NAME)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
TOVREL_OUR_PARSE_BENCH(64MiB, transcript64MiB)
TOVREL_OUR_PARSE_BENCH(AsWritten64MiB, asWritten64MiB)
TOVREL_OUR_PARSE_BENCH(ShortUsageLines64MiB, shortUsageLines64MiB)
TOVREL_OUR_PARSE_BENCH(64MiBByLines, transcript64MiBByLines)
TOVREL_OUR_PARSE_BENCH(AsWritten64MiBByLines, asWritten64MiBByLines)
TOVREL_OUR_PARSE_BENCH(ShortUsageLines64MiBByLines, shortUsageLines64MiBByLines)
#undef TOVREL_OUR_PARSE_BENCH

#if defined(TOVREL_BENCH_SIMDJSON)
#define TOVREL_FLOOR_BENCH(NAME, FILE)                                                                                        \
    void BM_ReadLineEndsAndDom##NAME(benchmark::State& state) {                                                               \
        readLineEndsAndSimdjson<SimdjsonCheck<benchfloor::Parser::dom>>(state, FILE());                                                     \
    }                                                                                                                         \
    void BM_ReadLineEndsAndOnDemand##NAME(benchmark::State& state) {                                                          \
        readLineEndsAndSimdjson<SimdjsonCheck<benchfloor::Parser::onDemand>>(state, FILE());                                                \
    }                                                                                                                         \
    BENCHMARK(BM_ReadLineEndsAndDom##NAME)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime(); \
    BENCHMARK(BM_ReadLineEndsAndOnDemand##NAME)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
TOVREL_FLOOR_BENCH(64MiB, transcript64MiB)
TOVREL_FLOOR_BENCH(AsWritten64MiB, asWritten64MiB)
TOVREL_FLOOR_BENCH(ShortUsageLines64MiB, shortUsageLines64MiB)
TOVREL_FLOOR_BENCH(64MiBByLines, transcript64MiBByLines)
TOVREL_FLOOR_BENCH(AsWritten64MiBByLines, asWritten64MiBByLines)
TOVREL_FLOOR_BENCH(ShortUsageLines64MiBByLines, shortUsageLines64MiBByLines)
#undef TOVREL_FLOOR_BENCH
#endif

void BM_PlainRead64MiB(benchmark::State& state) { plainRead(state, transcript64MiB()); }
void BM_ReadAndFindLineEnds64MiB(benchmark::State& state) { readAndFindLineEnds(state, transcript64MiB()); }
void BM_ReadAndFindLineEndsAsWritten64MiBByLines(benchmark::State& state) {
    readAndFindLineEnds(state, asWritten64MiBByLines());
}
void BM_PlainRead64MiBByLines(benchmark::State& state) { plainRead(state, transcript64MiBByLines()); }
void BM_PlainRead48MiB(benchmark::State& state) { plainRead(state, transcript48MiB()); }
void BM_PlainReadOneLine64MiB(benchmark::State& state) { plainRead(state, oneLine64MiB()); }

void fullCount(benchmark::State& state, const Transcript& t) {
    std::optional<long long> total;
    TranscriptTokenCounter counter;  // one for every count, as the system keeps one
    int round = 0;
    for (auto _ : state) {
        // Under a name the counter has not seen, the file is read and counted whole.
        const std::string name = t.path + "." + std::to_string(round++);
        auto file = RegularFile::open(t.path);
        total = counter.count(name, *file);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
    state.counters["tokens"] = static_cast<double>(total.value_or(-1));
}
void BM_FullCount64MiB(benchmark::State& state) { fullCount(state, transcript64MiB()); }
void BM_FullCountAsWritten64MiB(benchmark::State& state) { fullCount(state, asWritten64MiB()); }
void BM_FullCountShortUsageLines64MiB(benchmark::State& state) { fullCount(state, shortUsageLines64MiB()); }
void BM_FullCount64MiBByLines(benchmark::State& state) { fullCount(state, transcript64MiBByLines()); }
void BM_FullCountAsWritten64MiBByLines(benchmark::State& state) { fullCount(state, asWritten64MiBByLines()); }
void BM_FullCountShortUsageLines64MiBByLines(benchmark::State& state) { fullCount(state, shortUsageLines64MiBByLines()); }

// ccusage's report of the same transcript; its total is shown beside ours.
void BM_Ccusage64MiB(benchmark::State& state) {
    const Transcript& t = transcript64MiB();
    const std::string report = t.base + "/ccusage.json";
    for (auto _ : state)
        if (!run({std::getenv("TOVREL_BENCH_CCUSAGE"), "session", "--offline", "--json"},
                 {"CLAUDE_CONFIG_DIR=" + t.base + "/.claude"}, &report))
            state.SkipWithError("ccusage failed");
    const auto json = platform::parseJson(Files::read(report).value_or(""));
    const auto* totals = json && json->contains("totals") ? &(*json)["totals"] : nullptr;
    state.counters["tokens"] = totals && totals->contains("totalTokens") ? (*totals)["totalTokens"].get<double>() : -1;
}

// Processor time is the whole process's.
BENCHMARK(BM_WcLines64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_WcLinesAsWritten64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_WcLinesShortUsageLines64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PlainRead64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ReadAndFindLineEnds64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ReadAndFindLineEndsAsWritten64MiBByLines)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PlainRead48MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PlainReadOneLine64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FullCount64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FullCountAsWritten64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FullCountShortUsageLines64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_WcLines64MiBByLines)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_WcLinesAsWritten64MiBByLines)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_WcLinesShortUsageLines64MiBByLines)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PlainRead64MiBByLines)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FullCount64MiBByLines)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FullCountAsWritten64MiBByLines)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FullCountShortUsageLines64MiBByLines)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();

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
    TranscriptWriter writer(11);
    for (auto _ : state) {
        append(state, t.path, appendOf(writer, 4096));
        state.SetIterationTime(secondsOf([&] { benchmark::DoNotOptimize(ActivitySourceMonitor::tokensUsed(t.path)); }));
    }
}
// Bounded so the growing transcript stays below the 64 MiB limit.
BENCHMARK(BM_RecountAfter4KiBAppend)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseManualTime()->MeasureProcessCPUTime();

// What a log follower pays for the same append, in plain calls: the file opened and looked at, the
// bytes added read.
void BM_ReadAppended4KiB(benchmark::State& state) {
    const Transcript& t = transcript48MiB();
    char buffer[4096];
    for (auto _ : state)
        state.SetIterationTime(secondsOf([&] {
            const int fd = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0 || ::pread(fd, buffer, sizeof buffer, st.st_size - 4096) != 4096)
                state.SkipWithError("read");
            if (fd >= 0) ::close(fd);
        }));
    benchmark::DoNotOptimize(buffer);
}
BENCHMARK(BM_ReadAppended4KiB)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseManualTime()->MeasureProcessCPUTime();

void BM_FirstRecountAfterFullCount(benchmark::State& state) {
    Transcript t(48u << 20);
    TranscriptWriter writer(13);
    int round = 0;
    for (auto _ : state) {
        // A path the counter has not seen, for the same file: its first count is a full one.
        const std::string link = t.path + "." + std::to_string(round++);
        if (::link(t.path.c_str(), link.c_str()) != 0) state.SkipWithError("link");
        ActivitySourceMonitor::tokensUsed(link);
        append(state, link, appendOf(writer, 4096));
        state.SetIterationTime(secondsOf([&] { benchmark::DoNotOptimize(ActivitySourceMonitor::tokensUsed(link)); }));
        ::unlink(link.c_str());
    }
}
BENCHMARK(BM_FirstRecountAfterFullCount)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseManualTime()->MeasureProcessCPUTime();

// The one long line grows by a blank at a time and is counted again: the bytes counted before are
// checked, and the line, still unended, is read again whole. One counter for all rounds, as the
// system keeps one.
void BM_OneLineRecount64MiB(benchmark::State& state) {
    const Transcript& t = oneLine64MiB();
    static TranscriptTokenCounter counter;
    auto countNow = [&] {
        auto file = RegularFile::open(t.path);
        return file ? counter.count(t.path, *file) : std::nullopt;
    };
    std::optional<long long> total = countNow();
    for (auto _ : state) {
        append(state, t.path, " ");
        state.SetIterationTime(secondsOf([&] { total = countNow(); }));
        benchmark::DoNotOptimize(total);
    }
    state.counters["tokens"] = static_cast<double>(total.value_or(-1));
}
BENCHMARK(BM_OneLineRecount64MiB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
    // ccusage takes a second or more a run: once per repetition is enough.
    if (std::getenv("TOVREL_BENCH_CCUSAGE"))
        benchmark::RegisterBenchmark("BM_Ccusage64MiB", BM_Ccusage64MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    std::vector<benchgoal::Goal> goals = {
        {"full count of 64 MiB", "BM_FullCount64MiB", "BM_WcLines64MiB", 1.25},
        {"full count of 64 MiB as the tool writes it", "BM_FullCountAsWritten64MiB",
         "BM_WcLinesAsWritten64MiB", 1.25},
        {"full count of 64 MiB of short usage lines", "BM_FullCountShortUsageLines64MiB",
         "BM_WcLinesShortUsageLines64MiB", 3},
        {"full count of 64 MiB written a line at a time", "BM_FullCount64MiBByLines",
         "BM_WcLines64MiBByLines", 1.25},
        {"full count of 64 MiB as the tool writes it, a line at a time",
         "BM_FullCountAsWritten64MiBByLines", "BM_WcLinesAsWritten64MiBByLines", 1.25},
        {"full count of 64 MiB of short usage lines written a line at a time",
         "BM_FullCountShortUsageLines64MiBByLines", "BM_WcLinesShortUsageLines64MiBByLines", 3},
        {"plain read of 64 MiB written a line at a time", "BM_PlainRead64MiBByLines",
         "BM_WcLines64MiBByLines", 0},
        {"full count against ccusage", "BM_FullCount64MiB", "BM_Ccusage64MiB", 0.01},
        {"full count against the plain read", "BM_FullCount64MiB", "BM_PlainRead64MiB", 0},
        {"plain read of 64 MiB", "BM_PlainRead64MiB", "BM_WcLines64MiB", 0},
        // The floor under the full-count goals: reading and finding line ends.
        {"read and line ends of 64 MiB", "BM_ReadAndFindLineEnds64MiB", "BM_WcLines64MiB", 0},
        {"read and line ends of 64 MiB as the tool writes it, a line at a time",
         "BM_ReadAndFindLineEndsAsWritten64MiBByLines", "BM_WcLinesAsWritten64MiBByLines", 0},
        {"full count against reading and finding line ends", "BM_FullCount64MiB",
         "BM_ReadAndFindLineEnds64MiB", 0},
        // A recount reads what was added and the fingerprint's windows.
        {"recount after a 4 KB append", "BM_RecountAfter4KiBAppend", "BM_ReadAppended4KiB", 10},
        {"first recount after a full count", "BM_FirstRecountAfterFullCount", "BM_ReadAppended4KiB", 0},
        // What it must never be again: a read of the whole file.
        {"recount after a 4 KB append against a plain read of the file", "BM_RecountAfter4KiBAppend",
         "BM_PlainRead48MiB", 0.01},
        {"first recount after a full count against a plain read of the file",
         "BM_FirstRecountAfterFullCount", "BM_PlainRead48MiB", 0.01},
        {"one-line 64 MiB transcript counted again after a change", "BM_OneLineRecount64MiB",
         "BM_PlainReadOneLine64MiB", 3},
    };
    // The floor that parsing the lines that may carry usage sets, for each file: with our own parse,
    // the rest of a full count is the sieve's search; with simdjson's DOM parser, the faster of its
    // two here, where it is installed.
    const std::pair<const char*, const char*> files[] = {
        {"64 MiB", "64MiB"},
        {"64 MiB as the tool writes it", "AsWritten64MiB"},
        {"64 MiB of short usage lines", "ShortUsageLines64MiB"},
        {"64 MiB written a line at a time", "64MiBByLines"},
        {"64 MiB as the tool writes it, a line at a time", "AsWritten64MiBByLines"},
        {"64 MiB of short usage lines written a line at a time", "ShortUsageLines64MiBByLines"},
    };
    for (const auto& [what, name] : files) {
        const std::string floor = std::string("BM_ReadLineEndsAndOurParse") + name;
        goals.push_back({std::string("read, line ends and our parse of the lines that may carry usage, ") + what, floor,
                         std::string("BM_WcLines") + name, 0});
        goals.push_back({std::string("full count against read, line ends and our parse, ") + what,
                         std::string("BM_FullCount") + name, floor, 0});
    }
#if defined(TOVREL_BENCH_SIMDJSON)
    for (const auto& [what, name] : files) {
        const std::string floor = std::string("BM_ReadLineEndsAndDom") + name;
        goals.push_back({std::string("read, line ends and a validating parse (simdjson) of the lines that may carry usage, ") +
                             what,
                         floor, std::string("BM_WcLines") + name, 0});
        goals.push_back({std::string("full count against read, line ends and simdjson's parse, ") + what,
                         std::string("BM_FullCount") + name, floor, 0});
    }
    for (const auto& [what, name] : {files[0], files[2]})
        goals.push_back({std::string("On-Demand's floor against DOM's, ") + what,
                         std::string("BM_ReadLineEndsAndOnDemand") + name, std::string("BM_ReadLineEndsAndDom") + name, 0});
#endif
    return benchgoal::runBenchmarks(argc, argv, std::move(goals));
}
