// Stand-in for the system's `pmset`, as far as the helper daemon uses it:
//
//   pmset -a disablesleep 1|0
//
// sets the simulated Mac's "SleepDisabled" flag (state["power"]["sleepDisabled"], a Boolean read by
// the sleep oracle and by the stand-in `ioreg`). The fault switch `simmac pmset fail` (state["helper"]["pmsetFails"]) makes every
// run fail (exit 1, message on standard error, flag unchanged) so that a daemon whose tool fails
// can be shown; `simmac pmset hang` (state["helper"]["pmsetHangs"]) makes every run wait, without
// the machine's lock, until it is killed, flag unchanged; `simmac pmset slow SECONDS`
// (state["helper"]["pmsetSeconds"]) makes the next run wait that long, without the lock, before it
// changes the flag: that run takes the switch at its start, so the state shows when it has. Other arguments print the usage and exit 1, changing nothing. Like the real tool it
// changes the setting only for root: anyone else is refused (exit 1, flag unchanged).

#include "sim/HelperState.h"
#include "sim/Machine.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3 || args[0] != "-a" || args[1] != "disablesleep" || (args[2] != "0" && args[2] != "1")) {
        std::fprintf(stderr, "usage: pmset -a disablesleep 0|1\n");
        return 1;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "pmset: changing disablesleep requires root privileges\n");
        return 1;
    }
    const bool disable = args[2] == "1";
    try {
        const sim::Json atStart = sim::Machine::read();
        if (sim::HelperState::flag(atStart, "pmsetHangs"))
            for (;;) ::pause();
        double slow = 0;
        if (sim::HelperState::pmsetSeconds(atStart) > 0)
            sim::Machine::update([&](sim::Json& state) { slow = sim::HelperState::takePmsetSeconds(state); });
        std::this_thread::sleep_for(std::chrono::duration<double>(slow));
        bool failed = false;
        sim::Machine::update([&](sim::Json& state) {
            failed = sim::HelperState::flag(state, "pmsetFails");
            if (!failed) sim::HelperState::setSleepDisabled(state, disable);
        });
        if (failed) {
            std::fprintf(stderr, "pmset: could not change disablesleep (simulated failure)\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pmset: %s\n", e.what());
        return 1;
    }
    return 0;
}
