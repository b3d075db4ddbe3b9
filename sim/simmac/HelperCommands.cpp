// simmac verbs and status keys of the helper daemon's area:
//
//   simmac approve-helper [yes|no]     the user allows (or stops allowing) the helper in Login Items
//   simmac pmset fail|hang|ok          fault switch: every pmset run fails, or hangs until killed, or
//                                      works again
//   simmac pmset slow SECONDS          fault switch: the next pmset run takes that long, then works
//   simmac ioreg fail|ok               fault switch: every ioreg run fails (the flag cannot be read)
//   simmac helper-error register|unregister TEXT | clear
//                                      fault switch: the service manager fails with TEXT
//   simmac launchd start|stop          root only: starts this Mac's launchd unless one runs, as a Mac
//                                      has it from its start (it runs the daemon once the helper is
//                                      registered and approved, whoever approves it); or stops the
//                                      launchd of this Mac alone, and its daemon with it, waiting for
//                                      its end (20 s at most)
//
// Status: "helper" (the registration status: "notRegistered", "enabled", "requiresApproval",
// "notFound") and "helperRunning" (whether the simulated launchd's daemon runs).

#include "platform/ProcessInfo.h"
#include "sim/HelperState.h"
#include "sim/Launchd.h"
#include "sim/simmac/Commands.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim::simmac {
namespace {

const Registration approve(Command{
    "approve-helper", "simmac approve-helper [yes|no]", [](const std::vector<std::string>& args) {
        if (args.size() > 1 || (args.size() == 1 && args[0] != "yes" && args[0] != "no"))
            return usageError("simmac approve-helper [yes|no]");
        const bool approved = args.empty() || args[0] == "yes";
        Machine::update([&](Json& state) {
            HelperState::setFlag(state, "approved", approved);
            Launchd::reconcile(state);
        });
        return 0;
    }});

// A stand-in tool's fault switch: `simmac TOOL fail|ok` sets or clears the Boolean `key`.
Command faultSwitch(const std::string& tool, const char* key) {
    const std::string usage = "simmac " + tool + " fail|ok";
    return Command{tool, usage, [usage, key](const std::vector<std::string>& args) {
                       if (args.size() != 1 || (args[0] != "fail" && args[0] != "ok")) return usageError(usage);
                       Machine::update([&](Json& state) { HelperState::setFlag(state, key, args[0] == "fail"); });
                       return 0;
                   }};
}

const Registration pmset(Command{"pmset", "simmac pmset fail|hang|ok | slow SECONDS", [](const std::vector<std::string>& args) {
    const char* usage = "simmac pmset fail|hang|ok | slow SECONDS";
    const bool slow = args.size() == 2 && args[0] == "slow";
    double seconds = 0;
    if (slow) {
        char* end = nullptr;
        seconds = std::strtod(args[1].c_str(), &end);
        if (args[1].empty() || *end != '\0' || !(seconds >= 0 && seconds <= 3600)) return usageError(usage);
    } else if (args.size() != 1 || (args[0] != "fail" && args[0] != "hang" && args[0] != "ok")) {
        return usageError(usage);
    }
    Machine::update([&](Json& state) {
        if (!slow) {
            HelperState::setFlag(state, "pmsetFails", args[0] == "fail");
            HelperState::setFlag(state, "pmsetHangs", args[0] == "hang");
        }
        HelperState::setPmsetSeconds(state, seconds);
    });
    return 0;
}});
const Registration ioreg(faultSwitch("ioreg", "ioregFails"));

const Registration helperError(Command{
    "helper-error", "simmac helper-error register|unregister TEXT | clear",
    [](const std::vector<std::string>& args) {
        const bool clear = args.size() == 1 && args[0] == "clear";
        const bool set = args.size() == 2 && (args[0] == "register" || args[0] == "unregister") && !args[1].empty();
        if (!clear && !set) return usageError("simmac helper-error register|unregister TEXT | clear");
        Machine::update([&](Json& state) {
            if (clear) {
                HelperState::setText(state, "registerError", "");
                HelperState::setText(state, "unregisterError", "");
            } else {
                HelperState::setText(state, args[0] == "register" ? "registerError" : "unregisterError", args[1]);
            }
        });
        return 0;
    }});

// launchd ends its job before it exits (5 s of grace, then SIGKILL and 5 s more).
constexpr int launchdStopMilliseconds = 20000;

// Ends the launchd recorded on this Mac, and no other process: its pidfd is opened before the record
// is checked again, so the signal reaches the process the record names even if its id is reused.
int stopLaunchd() {
    const pid_t pid = static_cast<pid_t>(Launchd::launchdPid(Machine::read()));
    const int pidfd = pid > 0 ? platform::ProcessInfo::openPidfd(pid) : -1;
    if (pidfd < 0 || !Launchd::launchdRunning(Machine::read()) || Launchd::launchdPid(Machine::read()) != pid) {
        if (pidfd >= 0) ::close(pidfd);
        std::cout << "No launchd runs on " << Machine::root() << ".\n";
        return 0;
    }
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0) {
        std::cerr << "simmac launchd stop: cannot stop launchd " << pid << ": " << std::strerror(errno) << "\n";
        ::close(pidfd);
        return 1;
    }
    pollfd ended{pidfd, POLLIN, 0};
    int r;
    while ((r = ::poll(&ended, 1, launchdStopMilliseconds)) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (r <= 0) {
        std::cerr << "simmac launchd stop: launchd " << pid << " has not ended\n";
        return 1;
    }
    std::cout << "Stopped launchd " << pid << " of " << Machine::root() << ".\n";
    return 0;
}

const Registration launchd(Command{"launchd", "simmac launchd start|stop", [](const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "start" && args[0] != "stop")) return usageError("simmac launchd start|stop");
    if (args[0] == "stop") return stopLaunchd();
    bool started = false;
    Machine::update([&](Json& state) { started = Launchd::start(state); });
    if (!started) {
        std::cerr << "simmac launchd start: "
                  << (::geteuid() != 0 ? "only root starts launchd" : "launchd could not be started") << "\n";
        return 1;
    }
    std::cout << "launchd " << Launchd::launchdPid(Machine::read()) << " runs on " << Machine::root() << ".\n";
    return 0;
}});

const Registration status(StatusContributor([](const Json& state, Json& out) {
    out["helper"] = platform::statusName(HelperState::registrationStatus(state));
    out["helperRunning"] = Launchd::daemonRunning(state);
}));

}  // namespace
}  // namespace sim::simmac
