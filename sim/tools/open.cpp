// Stand-in for /usr/bin/open on the simulated Mac: opens web addresses (the default browser), files
// and folders (their application, the file browser for a folder), or a file with a named application.
//
//   open URL | open PATH | open -a APPLICATION [PATH]
//
// A web address is anything of the form scheme:rest; a path must exist ("The file PATH does not
// exist.", status 1). Each run is recorded with its arguments ("toolRuns"), and each address opened
// in "opened" (sim/SessionState.h). Nothing is really opened.

#include "platform/Url.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"

#include <iostream>
#include <sys/stat.h>

using sim::Json;
namespace SS = sim::SessionState;

namespace {

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

int usage() {
    std::cerr << "Usage: open [-a <application>] <file or URL>\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        SS::recordToolRun("open", args);
    } catch (const std::exception& e) {
        std::cerr << "open: " << e.what() << "\n";
        return 1;
    }

    std::string application;
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-a") {
            if (i + 1 >= args.size()) return usage();
            application = args[++i];
        } else {
            targets.push_back(args[i]);
        }
    }
    if (targets.empty() && application.empty()) return usage();
    Json opened = Json::array();
    for (const std::string& t : targets) {
        if (!platform::isWellFormedURL(t) && !exists(t)) {
            std::cerr << "The file " << t << " does not exist.\n";
            return 1;
        }
        Json entry{{"address", t}};
        if (!application.empty()) entry["application"] = application;
        opened.push_back(std::move(entry));
    }
    if (targets.empty()) opened.push_back(Json{{"address", ""}, {"application", application}});
    try {
        sim::Machine::update([&](Json& state) {
            for (const Json& e : opened) SS::record(state, SS::section, "opened", e);
        });
    } catch (const std::exception& e) {
        std::cerr << "open: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
