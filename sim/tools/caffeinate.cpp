// Stand-in for the system's caffeinate: holds power assertions on the simulated Mac while it runs.
//
//   caffeinate [-dis] [-t SECONDS] [-w PID]
//     -d  PreventUserIdleDisplaySleep    -i  PreventUserIdleSystemSleep    -s  PreventSystemSleep
//     -w  end when process PID ends      -t  end after SECONDS
//
// It also records itself with its arguments in the state ("caffeinate", see sim/PowerState.h) so
// that tests can see exactly how it was started. The process waits without polling: on a pidfd of
// PID, on a signalfd for SIGTERM/SIGINT/SIGHUP and on poll's own timeout. On each way out it removes
// its entries itself, so `simmac status` is right as soon as it has exited (its parent may not have
// reaped it yet). Bad arguments: a usage line on standard error, exit status 1, nothing held.

#include "sim/Machine.h"
#include "sim/SimPowerAssertions.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::Json;
using platform::PowerAssertions;

int usage() {
    std::fputs("usage: caffeinate [-dis] [-t timeout] [-w pid]\n", stderr);
    return 1;
}

bool parseNumber(const char* text, long long& out) {
    std::string s(text);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

void forgetSelf() {
    try {
        // The test that ran this may have removed its machine already: nothing to forget then.
        (void)sim::Machine::updateIfPresent([](Json& state) {
            auto it = state.find("caffeinate");
            if (it == state.end() || !it->is_array()) return;
            Json& list = *it;
            const long long self = ::getpid();
            Json kept = Json::array();
            for (auto& e : list)
                if (!(e.is_object() && e.value("pid", Json()) == Json(self))) kept.push_back(std::move(e));
            list = std::move(kept);
        });
    } catch (const std::exception&) {
        // The entry dies with this process anyway.
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> types;
    long long waitPid = -1;
    long long timeout = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') return usage();
        for (size_t k = 1; k < arg.size(); ++k) {
            const char flag = arg[k];
            if (flag == 'd') types.push_back(PowerAssertions::preventUserIdleDisplaySleep);
            else if (flag == 'i') types.push_back(PowerAssertions::preventUserIdleSystemSleep);
            else if (flag == 's') types.push_back(PowerAssertions::preventSystemSleep);
            else if (flag == 'w' || flag == 't') {
                // The value is the next argument, so the flag must end its group ("-dw PID").
                if (k + 1 != arg.size() || i + 1 >= argc) return usage();
                if (!parseNumber(argv[++i], flag == 'w' ? waitPid : timeout)) return usage();
            } else {
                return usage();
            }
        }
    }
    if (waitPid == 0) return usage();

    // Signals become readable events, so the wait below needs no handler and no polling.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);

    int pidFd = -1;
    if (waitPid > 0) {
        pidFd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(waitPid), 0));
        if (pidFd < 0 && errno == ESRCH) return 0;  // the process is already gone: nothing to wait for
        if (pidFd < 0) {
            std::fprintf(stderr, "caffeinate: cannot watch process %lld: %s\n", waitPid, std::strerror(errno));
            return 1;
        }
    }

    sim::SimPowerAssertions assertions;
    std::vector<PowerAssertions::AssertionID> held;
    for (const char* type : types) {
        PowerAssertions::AssertionID id = 0;
        if (assertions.createWithName(type, PowerAssertions::levelOn, "caffeinate command-line tool", &id) ==
            PowerAssertions::success)
            held.push_back(id);
    }
    try {
        sim::Machine::update([&](Json& state) {
            Json entry = sim::Machine::holderEntry();
            Json args = Json::array();
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            entry["args"] = std::move(args);
            Json& list = state["caffeinate"];
            if (!list.is_array()) list = Json::array();
            list.push_back(std::move(entry));
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "caffeinate: %s\n", e.what());
    }

    pollfd fds[2] = {{sigFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
    const int timeoutMs = timeout < 0 ? -1 : static_cast<int>(std::min<long long>(timeout, 2000000) * 1000);
    while (::poll(fds, pidFd >= 0 ? 2 : 1, timeoutMs) < 0 && errno == EINTR) {
    }

    for (auto id : held) assertions.release(id);
    forgetSelf();
    return 0;
}
