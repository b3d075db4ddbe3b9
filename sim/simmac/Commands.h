#pragma once
// The `simmac` command table. Each area of the simulated Mac adds its verbs and its keys of
// `simmac status` from its own file in sim/simmac/, through a static Registration, so areas never
// edit a shared list.
//
// A verb returns the exit status: 0 done, 2 bad arguments (the verb prints its usage line to standard
// error and leaves the state unchanged), 1 any other failure (with a message on standard error).

#include "sim/Machine.h"

#include <functional>
#include <string>
#include <vector>

namespace sim::simmac {

struct Command {
    std::string name;   // first argument, e.g. "lid"
    std::string usage;  // e.g. "simmac lid open|closed"
    std::function<int(const std::vector<std::string>& args)> run;  // args after the name
};

// Adds this area's keys to the status object, from the (dead-holder-free) state.
using StatusContributor = std::function<void(const Json& state, Json& status)>;

struct Registration {
    explicit Registration(Command command);
    explicit Registration(StatusContributor contributor);
};

// Prints `usage` as "usage: ..." to standard error and returns 2.
int usageError(const std::string& usage);

}  // namespace sim::simmac
