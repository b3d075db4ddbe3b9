// Stand-in for the system's `ioreg`, for the query the helper client makes:
//
//   ioreg -r -k SleepDisabled
//
// prints the root power domain with its properties in the registry's own line layout, among them
// `"SleepDisabled" = Yes` or `= No` from the simulated Mac's flag. A key that no simulated registry
// object carries prints nothing, as the real tool does; other arguments print the usage and exit 1.
// The fault switch `simmac ioreg fail` (state["helper"]["ioregFails"]) makes every run fail (exit 1,
// message on standard error), so that a flag that cannot be read can be shown.

#include "sim/HelperState.h"
#include "sim/Machine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

void printRootDomain(const sim::Json& state) {
    const char* yesNo = sim::HelperState::sleepDisabled(state) ? "Yes" : "No";
    std::printf("+-o IOPMrootDomain  <class IOPMrootDomain, id 0x100000111, registered, matched, active, busy 0 "
                "(0 ms), retain 60>\n");
    std::printf("    {\n");
    std::printf("      \"IOPowerManagement\" = {\"CurrentPowerState\"=4,\"MaxPowerState\"=4}\n");
    std::printf("      \"SleepDisabled\" = %s\n", yesNo);
    std::printf("      \"IOSleepSupported\" = Yes\n");
    std::printf("    }\n");
    std::printf("    \n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3 || args[0] != "-r" || args[1] != "-k") {
        std::fprintf(stderr, "usage: ioreg -r -k <property>\n");
        return 1;
    }
    const sim::Json state = sim::Machine::read();
    if (sim::HelperState::flag(state, "ioregFails")) {
        std::fprintf(stderr, "ioreg: could not read the I/O Registry (simulated failure)\n");
        return 1;
    }
    if (args[2] == "SleepDisabled") printRootDomain(state);
    return 0;
}
