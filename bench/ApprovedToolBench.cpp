// The approved-tool lookup of the receipt poll: 10 sessions wait on a question, each with a tool in
// flight, while 2,000 other processes run on the machine. Each client has children of its own from
// before the question (a shell, a server, a background loop with a child), as the tools have. Cases:
// one whole poll through the monitor; the lookup alone for the 10 sessions (the children of each
// client); and beside it, in the same run, the code before it, which read every process of the
// machine for each session.
#include "sources/ActivitySourceMonitor.h"

#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/ProcStat.h"
#include "platform/ProcessInfo.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"

#include "bench/GoalReport.h"
#include "bench/MonitorTicks.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Files = platform::Files;
namespace ProcessInfo = platform::ProcessInfo;

namespace {

constexpr int kSessions = 10, kOthers = 2000;

// A child of this program that does nothing until it is killed, or with its parent's end; with
// children of its own, the last of them with a child too where asked.
pid_t idleChild(int children = 0, bool lastWithChild = false) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 0; i < children; ++i) idleChild(lastWithChild && i == children - 1 ? 1 : 0);
    for (;;) ::pause();
}

struct Machine {
    std::string base, sources;
    std::vector<pid_t> others, clients;
    std::unique_ptr<platform::UserDefaults> defaults;
    double asked = 0;  // wall time of the questions
    double written = 0;  // wall time once every receipt was written and had settled

    Machine() {
        char pattern[] = "/tmp/tovrel-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        sources = base + "/sources";
        defaults = platform::UserDefaults::atPath(base + "/defaults.json");
        Settings::setD(defaults.get());
        Settings::setEnabledSources({"Claude"});
        for (int i = 0; i < kOthers; ++i) others.push_back(idleChild());
        // Three children each, the last with a child of its own.
        for (int i = 0; i < kSessions; ++i) clients.push_back(idleChild(3, true));
        // The questions come once every process has started, and some time after.
        ::usleep(300 * 1000);
        Files::createDirectories(sources + "/claude-code-cli/active", 0700);
        Files::writeAtomically(sources + "/claude-code-cli/source.json", R"({"name":"Claude","type":"reported"})");
        asked = platform::systemClock().wallNow();
        for (int i = 0; i < kSessions; ++i) {
            char text[200];
            std::snprintf(text, sizeof text, "waiting\npid=%d\ncwd=/Users/me/project\nsince=%.6f\nuptime=%.2f\nasked=yes\n",
                          int(clients[size_t(i)]), asked, ProcessInfo::timeAfterBoot());
            const std::string receipt = sources + "/claude-code-cli/active/session-" + std::to_string(i);
            Files::writeAtomically(receipt, text);
            Files::createDirectories(receipt + ".tools", 0700);
            Files::writeAtomically(receipt + ".tools/toolu_1", "");
        }
        const long long settled = FileVersion::wallNowNs() + FileVersion::settleNs;
        while (FileVersion::wallNowNs() < settled) ::usleep(50000);
        written = platform::systemClock().wallNow();
    }
    ~Machine() {
        for (auto* group : {&others, &clients})
            for (pid_t pid : *group) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        Settings::setD(nullptr);
        Files::removeItem(base);
    }
};

Machine& machine() {
    static Machine made;
    return made;
}

// Whether any process below `client` started after `asked` (seconds after boot) and has run a second.
bool anyNewer(const std::vector<ProcessInfo::Descendant>& found, double asked, double now) {
    for (const auto& d : found)
        if (d.startAfterBoot > asked && d.startAfterBoot <= now - ActivitySourceMonitor::APPROVED_TOOL_MIN_SECS) return true;
    return false;
}

// The code before: every process of the machine read, then the tree walked from the client.
std::vector<ProcessInfo::Descendant> descendantsBefore(pid_t pid) {
    using ProcessInfo::Descendant;
    std::vector<Descendant> out;
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    auto root = ProcessInfo::startTimeAfterBoot(pid);
    if (!root || ProcessInfo::isZombie(pid)) return out;
    std::vector<Descendant> all;
    for (const auto& name : Files::list("/proc", false)) {
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t id = pid_t(std::strtol(name.c_str(), nullptr, 10));
        auto text = platform::ProcStat::read(id);
        if (!text) continue;
        auto state = platform::ProcStat::field(*text, platform::ProcStat::stateField);
        auto parent = platform::ProcStat::field(*text, platform::ProcStat::parentField);
        auto start = platform::ProcStat::field(*text, platform::ProcStat::startTimeField);
        if (!state || !parent || !start || *state == "Z" || *state == "X") continue;
        all.push_back({id, pid_t(std::strtol(parent->c_str(), nullptr, 10)), std::strtod(start->c_str(), nullptr) / double(perSecond)});
    }
    std::vector<pid_t> frontier{pid};
    while (!frontier.empty()) {
        const pid_t at = frontier.back();
        frontier.pop_back();
        for (const Descendant& d : all)
            if (d.parent == at && d.pid != pid && d.startAfterBoot >= *root) {
                out.push_back(d);
                frontier.push_back(d.pid);
            }
    }
    return out;
}

void lookup(benchmark::State& state, bool before) {
    Machine& m = machine();
    const double asked = m.asked - *ProcessInfo::bootTime();
    size_t found = 0;
    for (auto _ : state) {
        const double now = ProcessInfo::timeAfterBoot();
        for (pid_t client : m.clients) {
            auto tree = before ? descendantsBefore(client) : ProcessInfo::children(client);
            found += tree.size();
            if (anyNewer(tree, asked, now)) state.SkipWithError("a process from before the question counted");
        }
    }
    state.counters["processes below the clients"] = double(found) / double(state.iterations());
}
void BM_ApprovedToolLookup(benchmark::State& state) { lookup(state, false); }
void BM_ApprovedToolLookupBefore(benchmark::State& state) { lookup(state, true); }
BENCHMARK(BM_ApprovedToolLookup)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ApprovedToolLookupBefore)->Unit(benchmark::kMillisecond)->UseRealTime();

// One whole poll of the 10 waiting sessions, the lookup for each included.
void BM_PollOf10Questions(benchmark::State& state) {
    Machine& m = machine();
    benchticks::timePolls(state, m.sources, m.written, m.sources + "/claude-code-cli/active/session-0");
}
BENCHMARK(BM_PollOf10Questions)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchgoal::runBenchmarks(
        argc, argv,
        {
            {"a poll of 10 sessions at a question, 2,000 other processes", "BM_PollOf10Questions", "", 2e-3},
            {"the approved-tool lookup of 10 sessions", "BM_ApprovedToolLookup", "", 2e-3},
            {"the lookup against the code before it", "BM_ApprovedToolLookup", "BM_ApprovedToolLookupBefore", 0},
        });
}
