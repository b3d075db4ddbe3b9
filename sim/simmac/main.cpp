// simmac: shows and changes the simulated Mac. See sim/simmac/Commands.h for how verbs are added.

#include "sim/simmac/Commands.h"

#include "platform/Json.h"

#include <cstdio>
#include <iostream>
#include <map>

namespace sim::simmac {
namespace {

// Built on the first call, so a Registration constructed during another file's static
// initialisation finds a live table whatever the order. Being a map, it also lists the usage lines
// sorted by name.
std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> table;
    return table;
}

std::vector<StatusContributor>& contributors() {
    static std::vector<StatusContributor> list;
    return list;
}

void printUsage(std::ostream& out) {
    out << "usage: simmac status\n";
    for (const auto& [name, cmd] : commands()) out << "       " << cmd.usage << "\n";
}

}  // namespace

// std::move is only a cast here, so the name is still intact when it is read as the key. A second
// command with the same name replaces the first.
Registration::Registration(Command command) { commands()[command.name] = std::move(command); }
Registration::Registration(StatusContributor contributor) { contributors().push_back(std::move(contributor)); }

int usageError(const std::string& usage) {
    std::cerr << "usage: " << usage << "\n";
    return 2;
}

}  // namespace sim::simmac

int main(int argc, char** argv) {
    using namespace sim::simmac;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        printUsage(std::cerr);
        return 2;
    }
    // Asked for, the usage is the answer rather than an error.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        printUsage(std::cout);
        return 0;
    }
    // Matched before the table, so a command registered under this name would appear in the usage
    // but never run.
    if (args[0] == "status") {
        if (args.size() != 1) return usageError("simmac status");
        platform::Json state = sim::Machine::read();
        platform::Json status = platform::Json::object();
        // Contributors run in the order they registered, and the object is printed only after the
        // last one.
        for (const auto& c : contributors()) c(state, status);
        std::cout << platform::writeJson(status, {.pretty = true, .escapeSlashes = false}) << "\n";
        return 0;
    }
    auto it = commands().find(args[0]);
    if (it == commands().end()) {
        printUsage(std::cerr);
        return 2;
    }
    try {
        // The verb itself is dropped: `simmac pmset fail` passes just {"fail"}. The command's
        // result becomes the exit status.
        return it->second.run(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::exception& e) {
        std::cerr << "simmac: " << e.what() << "\n";
        return 1;
    }
}
