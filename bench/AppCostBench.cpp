// What the running application costs while it watches: build/bin/Tovrel offscreen, Auto on with
// Claude trusted (bench/RunningApp.h), measured from outside over a window after a warm-up, in five
// scenarios: no session (the idle application, which the CPU and wake-up goals are set against), no
// session but engaged (switched on as the scripting signal SIGUSR1 does, with walk mode on as it is
// by default and an accelerometer on the simulated Mac), 5 live sessions, the same with the Activity panel open (opened as a user does, from the status menu's
// "Open Activity Panel" through `simmac click-menu`), and 50 waiting sessions.
//
// A session is a process of its own (this program, run with --session) that fires the hooks the
// application installed for Claude, as Claude runs them (a shell, the payload on standard input,
// the transcript's path in it): a live one the prompt's hook, then every second a line appended to
// its transcript, and a tool's begin and end every ten seconds; a waiting one the start's hook,
// then nothing (a prompt and a turn's end would hold the Mac awake for the grace that follows, and
// the window would fall in or after it by chance). A live session's transcript is about 63 MiB of the bench's realistic
// transcript (bench/TranscriptWriter.h: as the tool itself writes one), written a line at a time
// as the tools write them; a waiting one's is 1 MiB, written so too. They are made once for the
// run, linked into each run's home and cut back to their first size before it.
//
// Measured of the application over the window: processor time (utime + stime of /proc/PID/stat,
// cpu_s_per_min, in whole clock ticks of 10 ms, too coarse for the idle application's few ticks a
// window; so also the nanoseconds its threads ran, the first figure of /proc/PID/task/*/schedstat,
// looked at as the wake-ups are: ran_s_per_min, which the processor goals are set on),
// wake-ups (voluntary and involuntary context switches of all its threads, /proc/PID/task/*/status,
// looked at every 50 ms, so that a thread made or ended during the window counts too),
// resident memory at the window's end (VmRSS), and bytes read: `rchar` of /proc/PID/io, plus the
// bytes read through a map, counted as the whole size of every distinct mapping of a file under the
// run's folders (transcripts, receipts) seen in /proc/PID/maps, looked at every 50 ms (a mapping
// made and dropped between two looks would be missed: none is made today, so the counter checks
// that it stays so). Beside it, in the same run and on the same files, a plain C loop
// (bench/anchors/WatchLoop.c) does what each second needs: it stats every receipt and transcript and
// reads the new bytes; its figures are the loop_* counters.
//
// Goals, each a goal line: engaged with no session, wake-ups at most 1.25 times the idle
// application's; with 5 live sessions, bytes read at most 16 MiB a minute, and processor
// time at most 2.5 times the idle application's in the same run; the same with the panel open, at
// most 32 MiB a minute and 8 times idle; with 50 waiting sessions, at most 2 times idle.
//
// Another build's application is measured beside this one's, interleaved, when TOVREL_BENCH_OLD_BIN
// names its bin folder (a copy of build/bin of the older commit); its figures are the *_old ones.
// TOVREL_BENCH_WINDOW and TOVREL_BENCH_WARMUP set the window and the warm-up in seconds (30 and 15).
// Each scenario runs three times unless --benchmark_repetitions says otherwise. The machine's load
// over the run is shown at its end: the CPU goals are ratios within one run for that reason.
//
// Run, as root (the application makes itself not dumpable, so only root reads its /proc/PID/io):
// build/bin/bench_AppCostBench, about 14 minutes, twice that with an old build beside it.
#include "bench/GoalReport.h"
#include "bench/RunningApp.h"
#include "bench/TranscriptWriter.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/ToolPaths.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace Files = platform::Files;
using benchapp::RunningApp;
using benchapp::waitFor;
using benchtranscript::TranscriptWriter;
using benchtranscript::writeLineAtATime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
constexpr size_t kLiveBytes = 63u << 20, kWaitingBytes = 1u << 20;
constexpr const char* kCwd = "/Users/dev/src/app";

double secondsFromEnvironment(const char* name, double fallback) {
    const char* text = std::getenv(name);
    const double value = text ? std::atof(text) : 0;
    return value > 0 ? value : fallback;
}

// ---------------------------------------------------------------- the sessions

// The payload Claude hands a hook, with the transcript's path as it names it.
std::string payload(const std::string& event, const std::string& session, const std::string& transcript, int tool) {
    platform::Json p = {{"session_id", session}, {"transcript_path", transcript}, {"cwd", kCwd}, {"hook_event_name", event}};
    if (tool >= 0) {
        p["tool_name"] = "Bash";
        p["tool_use_id"] = "toolu_bench" + std::to_string(tool);
        p["tool_input"] = {{"command", "ctest -R Token"}};
    }
    return p.dump();
}

void runHook(const std::string& home, const std::string& event, const std::string& body) {
    const std::string command = benchapp::hookCommand(home, event);
    if (command.empty()) return;
    if (FILE* hook = ::popen(command.c_str(), "w")) {
        std::fputs(body.c_str(), hook);
        ::pclose(hook);
    }
}

void appendLine(int fd, const std::string& line) {
    for (size_t at = 0; at < line.size();) {
        const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// The body of a session process: `kind` is "live" or "waiting".
int runSession(const std::string& kind, const std::string& transcript, const std::string& session, unsigned seed) {
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // A waiting session has started and waits for the user's prompt: nothing of it has ever
    // worked, so the application is as idle as without it but for watching it.
    if (kind == "waiting") {
        runHook(home, "SessionStart", payload("SessionStart", session, transcript, -1));
        for (;;) ::pause();
    }
    runHook(home, "UserPromptSubmit", payload("UserPromptSubmit", session, transcript, -1));
    const int fd = ::open(transcript.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return 1;
    TranscriptWriter writer(seed);
    std::string lines;
    auto next = Clock::now();
    for (int second = 0;; ++second) {
        if (lines.empty()) lines = writer.turnAsWritten();
        const size_t end = lines.find('\n') + 1;
        appendLine(fd, lines.substr(0, end));
        lines.erase(0, end);
        if (second % 10 == 3) runHook(home, "PreToolUse", payload("PreToolUse", session, transcript, second));
        if (second % 10 == 5) runHook(home, "PostToolUse", payload("PostToolUse", session, transcript, second - 2));
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
    }
}

// The transcripts of the run, made once: live ones and waiting ones, each cut back to its first
// size before a run uses it.
class Pool {
public:
    static Pool& shared() {
        static Pool pool;
        return pool;
    }
    ~Pool() { Files::removeItem(base_); }

    // Made at first use, so that a run of some scenarios makes only what they use.
    const std::vector<std::string>& live() {
        for (unsigned i = static_cast<unsigned>(live_.size()); i < 5; ++i)
            live_.push_back(make("live" + std::to_string(i), 100 + i, kLiveBytes));
        return live_;
    }
    const std::vector<std::string>& waiting() {
        for (unsigned i = static_cast<unsigned>(waiting_.size()); i < 50; ++i)
            waiting_.push_back(make("waiting" + std::to_string(i), 200 + i, kWaitingBytes));
        return waiting_;
    }
    void reset() {
        for (const auto& [path, size] : sizes_)
            if (::truncate(path.c_str(), size) != 0) std::perror(path.c_str());
    }
    const std::string& base() const { return base_; }

private:
    Pool() {
        char pattern[] = "/tmp/tovrel-appcost-XXXXXX";
        base_ = ::mkdtemp(pattern);
    }
    std::string make(const std::string& name, unsigned seed, size_t bytes) {
        const std::string path = base_ + "/" + name + ".jsonl";
        // Whole turns, while the next one fits.
        TranscriptWriter writer(seed);
        std::string text;
        for (std::string turn = writer.turnAsWritten(); text.size() + turn.size() <= bytes; turn = writer.turnAsWritten())
            text += turn;
        writeLineAtATime(path, text);
        sizes_[path] = static_cast<off_t>(text.size());
        return path;
    }

    std::string base_;
    std::vector<std::string> live_, waiting_;
    std::map<std::string, off_t> sizes_;
};

// ---------------------------------------------------------------- what a process costs

struct ThreadCounts {
    std::map<std::string, long long> wakes, ranNs;
};

struct Sample {
    double cpu = 0;        // seconds
    ThreadCounts threads;
    long long rchar = 0;   // bytes
    long long rssKiB = 0;
};

std::string readProc(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long long field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + key.size());
}

// What each thread of `pid` counted, by thread id: its context switches (/proc/PID/task/TID/status)
// and the nanoseconds it ran (the first figure of .../schedstat, exact where utime and stime are
// whole clock ticks).
ThreadCounts threadCounts(pid_t pid) {
    ThreadCounts counts;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* folder = ::opendir(tasks.c_str())) {
        while (const dirent* e = ::readdir(folder)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = tasks + "/" + e->d_name;
            const std::string status = readProc(task + "/status");
            counts.wakes[e->d_name] = field(status, "\nvoluntary_ctxt_switches:") + field(status, "\nnonvoluntary_ctxt_switches:");
            counts.ranNs[e->d_name] = std::atoll(readProc(task + "/schedstat").c_str());
        }
        ::closedir(folder);
    }
    return counts;
}

// A count of a window summed over threads: each thread's since the window's start, or since it
// began for one made during it, as last seen (a thread that ended between two looks counts up to
// the last).
struct WindowCount {
    std::map<std::string, std::pair<long long, long long>> firstLast;
    explicit WindowCount(const std::map<std::string, long long>& start) {
        for (const auto& [tid, n] : start) firstLast[tid] = {n, n};
    }
    void look(const std::map<std::string, long long>& now) {
        for (const auto& [tid, n] : now) {
            auto [it, added] = firstLast.try_emplace(tid, 0, n);
            it->second.second = n;
        }
    }
    long long total() const {
        long long sum = 0;
        for (const auto& [tid, counts] : firstLast) sum += counts.second - counts.first;
        return sum;
    }
};

Sample sample(pid_t pid) {
    Sample s;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = readProc(proc + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() > 12) s.cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    s.threads = threadCounts(pid);
    s.rchar = field(readProc(proc + "/io"), "rchar:");
    s.rssKiB = field(readProc(proc + "/status"), "\nVmRSS:");
    return s;
}

// Every distinct mapping of a file under one of `folders`, by address range and inode, with its size.
void noteFileMaps(pid_t pid, const std::vector<std::string>& folders, std::map<std::string, long long>& seen) {
    std::istringstream maps(readProc("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find(" /");
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash + 1);
        bool ours = false;
        for (const auto& f : folders) ours = ours || path.rfind(f + "/", 0) == 0;
        if (!ours) continue;
        unsigned long long from = 0, to = 0;
        std::sscanf(line.c_str(), "%llx-%llx", &from, &to);
        std::istringstream words(line);
        std::string range, perms, offset, device, inode;
        words >> range >> perms >> offset >> device >> inode;
        seen[range + " " + inode] = static_cast<long long>(to - from);
    }
}

long long sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

double loadAverage() {
    double one = 0;
    std::sscanf(readProc("/proc/loadavg").c_str(), "%lf", &one);
    return one;
}
std::vector<double>& loads() {
    static std::vector<double> all;
    return all;
}

// ---------------------------------------------------------------- the scenarios

enum class Scenario { idle, engaged, live5, live5Panel, waiting50 };

struct Sessions {
    std::vector<platform::Process> processes;
    ~Sessions() {
        for (auto& p : processes) {
            ::kill(p.pid(), SIGTERM);
            if (!p.waitFor(10)) p.kill();
        }
    }
};

std::string selfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

size_t sessionsShown(const RunningApp& app, const std::string& state) {
    const auto status = app.status();
    if (!status || !status->is_object() || !status->contains("sources")) return 0;
    size_t n = 0;
    for (const auto& s : (*status)["sources"]) n += s.value("state", "") == state;
    return n;
}

void measure(benchmark::State& state, const std::string& binDir, Scenario scenario) {
    const double window = secondsFromEnvironment("TOVREL_BENCH_WINDOW", 30);
    const double warmUp = secondsFromEnvironment("TOVREL_BENCH_WARMUP", 15);
    Pool& pool = Pool::shared();
    for (auto _ : state) {
        const bool live = scenario == Scenario::live5 || scenario == Scenario::live5Panel;
        const std::vector<std::string> none;
        const auto& pooled = live ? pool.live() : scenario == Scenario::waiting50 ? pool.waiting() : none;
        pool.reset();
        RunningApp app(binDir);
        if (!app.ready()) {
            state.SkipWithError("the application did not start or did not connect Claude");
            return;
        }
        const std::string projects = app.home() + "/.claude/projects/-Users-dev-src-app";
        Files::createDirectories(projects, 0700);
        std::vector<std::string> transcripts;
        Sessions sessions;
        for (size_t i = 0; i < pooled.size(); ++i) {
            const std::string id = "6f1c0d2e-1b7a-4a55-9d3e-" + std::to_string(100000000000 + i);
            transcripts.push_back(projects + "/" + id + ".jsonl");
            if (::link(pooled[i].c_str(), transcripts.back().c_str()) != 0) {
                state.SkipWithError("cannot link a transcript into the run's home");
                return;
            }
            sessions.processes.push_back(platform::Process::launch(
                {selfPath(), {"--session", live ? "live" : "waiting", transcripts.back(), id, std::to_string(300 + i)}}));
        }
        auto allShown = [&] {
            return sessionsShown(app, "running") + sessionsShown(app, "active") + (live ? 0 : sessionsShown(app, "waiting")) ==
                   pooled.size();
        };
        if (!waitFor(allShown, 60)) {
            state.SkipWithError("the application did not show every session within 60 s");
            return;
        }
        if (scenario == Scenario::engaged) {
            ::kill(app.pid(), SIGUSR1);
            if (!waitFor([&] { return app.status() && app.status()->value("active", false); }, 30)) {
                state.SkipWithError("the application did not engage");
                return;
            }
        }
        if (scenario == Scenario::live5Panel) {
            auto simmac = [&](std::vector<std::string> args) {
                return platform::runToCompletion({platform::ToolPaths::binDir() + "/simmac", std::move(args),
                                                  platform::Output::Pipe, platform::Output::Null},
                                                 30.0);
            };
            const bool opened = waitFor([&] { return simmac({"click-menu", "●  Activity Sources: 5 working", "Open Activity Panel"}).status == 0; }, 30) &&
                                waitFor([&] { return simmac({"read-control", "header"}).out == "Activity Sources\n"; }, 30);
            if (!opened) {
                state.SkipWithError("the Activity panel did not open");
                return;
            }
        }
        const std::string receipts = app.home() + "/.tovrel/sources/claude-code-cli/active";
        std::vector<std::string> loopArgs{receipts};
        loopArgs.insert(loopArgs.end(), transcripts.begin(), transcripts.end());
        platform::Process loop = platform::Process::launch({platform::ToolPaths::binDir() + "/bench_WatchLoop", loopArgs});

        std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
        long long grownFrom = 0;
        for (const auto& t : transcripts) grownFrom += sizeOf(t);
        const Sample appStart = sample(app.pid()), loopStart = sample(loop.pid());
        const auto start = Clock::now();
        std::map<std::string, long long> maps;
        const std::vector<std::string> folders{app.base(), pool.base()};
        WindowCount appWakes(appStart.threads.wakes), appRan(appStart.threads.ranNs);
        while (Clock::now() - start < std::chrono::duration<double>(window)) {
            noteFileMaps(app.pid(), folders, maps);
            const ThreadCounts now = threadCounts(app.pid());
            appWakes.look(now.wakes);
            appRan.look(now.ranNs);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const Sample appEnd = sample(app.pid()), loopEnd = sample(loop.pid());
        appWakes.look(appEnd.threads.wakes);
        appRan.look(appEnd.threads.ranNs);
        WindowCount loopWakes(loopStart.threads.wakes);
        loopWakes.look(loopEnd.threads.wakes);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        long long grownTo = 0;
        for (const auto& t : transcripts) grownTo += sizeOf(t);
        ::kill(loop.pid(), SIGTERM);
        (void)loop.waitFor(10);
        loads().push_back(loadAverage());

        long long mapped = 0;
        for (const auto& [key, bytes] : maps) mapped += bytes;
        const double perMinute = 60.0 / seconds;
        state.SetIterationTime(seconds);
        state.counters["cpu_s_per_min"] = (appEnd.cpu - appStart.cpu) * perMinute;
        state.counters["ran_s_per_min"] = static_cast<double>(appRan.total()) * 1e-9 * perMinute;
        state.counters["wakeups_per_s"] = static_cast<double>(appWakes.total()) / seconds;
        state.counters["read_MiB_per_min"] = static_cast<double>(appEnd.rchar - appStart.rchar + mapped) / MiB * perMinute;
        state.counters["mapped_MiB_per_min"] = static_cast<double>(mapped) / MiB * perMinute;
        state.counters["rss_MiB"] = static_cast<double>(appEnd.rssKiB) / 1024.0;
        state.counters["appended_MiB_per_min"] = static_cast<double>(grownTo - grownFrom) / MiB * perMinute;
        state.counters["loop_cpu_s_per_min"] = (loopEnd.cpu - loopStart.cpu) * perMinute;
        state.counters["loop_read_MiB_per_min"] = static_cast<double>(loopEnd.rchar - loopStart.rchar) / MiB * perMinute;
        state.counters["loop_wakeups_per_s"] = static_cast<double>(loopWakes.total()) / seconds;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--session")
        return runSession(argv[2], argv[3], argv[4], static_cast<unsigned>(std::atoi(argv[5])));

    std::vector<std::pair<std::string, std::string>> builds{{"new", platform::ToolPaths::binDir()}};
    if (const char* old = std::getenv("TOVREL_BENCH_OLD_BIN")) builds.emplace_back("old", old);
    const std::vector<std::pair<std::string, Scenario>> scenarios{{"Idle", Scenario::idle},
                                                                  {"Engaged", Scenario::engaged},
                                                                  {"Live5", Scenario::live5},
                                                                  {"Live5Panel", Scenario::live5Panel},
                                                                  {"Waiting50", Scenario::waiting50}};
    std::vector<benchgoal::Goal> goals;
    for (const auto& [build, binDir] : builds) {
        for (const auto& [name, scenario] : scenarios)
            benchmark::RegisterBenchmark((name + "_" + build).c_str(),
                                         [binDir = binDir, scenario = scenario](benchmark::State& state) {
                                             measure(state, binDir, scenario);
                                         })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        const std::string idle = "Idle_" + build, of = " (" + build + ")";
        goals.push_back({"engaged, no session: wake-ups against the idle application" + of, "Engaged_" + build, idle,
                         1.25, 1, "wakeups_per_s", "/s"});
        goals.push_back({"5 live sessions: bytes read" + of, "Live5_" + build, "", 16, 1, "read_MiB_per_min", "MiB/min"});
        goals.push_back({"5 live sessions: CPU against the idle application" + of, "Live5_" + build, idle, 2.5, 1,
                         "ran_s_per_min", "s/min"});
        goals.push_back({"5 live sessions, Activity panel open: bytes read" + of, "Live5Panel_" + build, "", 32, 1,
                         "read_MiB_per_min", "MiB/min"});
        goals.push_back({"5 live sessions, Activity panel open: CPU against the idle application" + of,
                         "Live5Panel_" + build, idle, 8, 1, "ran_s_per_min", "s/min"});
        goals.push_back({"50 waiting sessions: CPU against the idle application" + of, "Waiting50_" + build, idle, 2, 1,
                         "ran_s_per_min", "s/min"});
    }
    const int status = benchgoal::runBenchmarks(argc, argv, goals, 3);
    double sum = 0;
    for (double l : loads()) sum += l;
    if (!loads().empty()) std::printf("\nLoad average (1 min) at the windows' ends: %.1f on average\n", sum / static_cast<double>(loads().size()));
    return status;
}
