// The helper daemon's resident memory while it waits for its first client, beside that of a plain C
// accept loop doing the same job (bench/anchors/AcceptLoop.c), in one run. Each program is started
// as root in a mount namespace of its own whose /run is private, so the accept loop's socket, at the
// Mac's path of the daemon's, meets nothing of this machine, and measured (VmRSS) once its socket
// listens. The daemon listens and its sleep tool works on a simulated Mac of the benchmark's own.
// Needs root: without it both cases say so.
#include "engine/HelperProtocol.h"
#include "platform/Files.h"
#include "platform/ToolPaths.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Files = platform::Files;

namespace {

constexpr int kCannotIsolate = 77;

// The inodes of the process's sockets, as its descriptors name them ("socket:[1234]").
std::vector<std::string> socketInodes(pid_t pid) {
    std::vector<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& name : Files::list(fdDir, true)) {
        char target[128];
        const ssize_t n = ::readlink((fdDir + "/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<size_t>(n));
        if (link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
    }
    return inodes;
}

// Whether one of the process's Unix sockets is listening (flag __SO_ACCEPTCON in /proc/net/unix).
bool listening(pid_t pid) {
    const auto table = Files::read("/proc/" + std::to_string(pid) + "/net/unix");
    if (!table) return false;
    for (const auto& inode : socketInodes(pid)) {
        size_t at = 0;
        while ((at = table->find(" " + inode, at)) != std::string::npos) {
            const size_t lineStart = table->rfind('\n', at) + 1;
            const std::string line = table->substr(lineStart, table->find('\n', at) - lineStart);
            at += inode.size() + 1;
            // Num RefCount Protocol Flags Type St Inode Path
            char num[32];
            unsigned refs, protocol, flags, type, st;
            unsigned long long ino;
            if (std::sscanf(line.c_str(), "%31s %x %x %x %x %x %llu", num, &refs, &protocol, &flags, &type, &st,
                            &ino) == 7 &&
                std::to_string(ino) == inode && (flags & 0x10000))
                return true;
        }
    }
    return false;
}

long residentKilobytes(pid_t pid) {
    const auto status = Files::read("/proc/" + std::to_string(pid) + "/status");
    if (!status) return -1;
    const size_t at = status->find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status->c_str() + at + 6, nullptr, 10);
}

// Starts `argv` with /run private to it and SIMMAC_ROOT at `simRoot`; -1 when it cannot start.
pid_t startIsolated(std::vector<std::string> argv, const std::string& simRoot) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string env = "SIMMAC_ROOT=" + simRoot;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            ::_exit(kCannotIsolate);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("SIMMAC_ROOT", simRoot.c_str(), 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void residentWhileIdle(benchmark::State& state, std::vector<std::string> argv) {
    char pattern[] = "/tmp/tovrel-bench-XXXXXX";
    const std::string simRoot = ::mkdtemp(pattern);
    long kilobytes = -1;
    for (auto _ : state) {
        const pid_t pid = startIsolated(argv, simRoot);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        bool ended = false;
        while (!listening(pid) && std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ended) kilobytes = listening(pid) ? residentKilobytes(pid) : -1;
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        if (ended && WIFEXITED(status) && WEXITSTATUS(status) == kCannotIsolate) {
            state.SkipWithError("needs root, to give the program a /run of its own");
            break;
        }
        if (kilobytes < 0) {
            state.SkipWithError(("it did not come to listen: " + argv[0]).c_str());
            break;
        }
    }
    // In bytes, printed in binary units: "resident=1.4M" is 1.4 MiB.
    state.counters["resident"] = benchmark::Counter(static_cast<double>(kilobytes) * 1024,
                                                    benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    try {
        Files::removeItem(simRoot);
    } catch (...) {
        // A leftover folder in /tmp is no reason to fail the measurement.
    }
}

const std::string bin = platform::ToolPaths::binDir();
BENCHMARK_CAPTURE(residentWhileIdle, helper_daemon, {bin + "/app.gettovrel.helper"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(residentWhileIdle, anchor_plain_c_accept_loop,
                  {bin + "/bench_AcceptLoop", HelperProtocol::socketPath})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
