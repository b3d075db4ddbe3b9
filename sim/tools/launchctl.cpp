// Stand-in for /bin/launchctl on the simulated Mac: the launch agents of the user's gui domain.
//
//   launchctl bootstrap gui/<uid> PLIST     loads the agent the property list names (its Label)
//   launchctl bootout gui/<uid>/<label>     unloads it; "Boot-out failed: 3: No such process" and
//                                           status 3 when it is not loaded
//   launchctl print gui/<uid>/<label>       describes a loaded agent ("pid = N" while its job's
//                                           process runs); status 113 when none
//
// Every run is recorded with its arguments (sim/SessionState.h, "toolRuns"). A domain other than
// the caller's own gui domain is refused (status 1), as launchd refuses another user's domain.

#include "platform/Files.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"

#include <iostream>
#include <optional>
#include <regex>

using sim::Json;
namespace SS = sim::SessionState;

namespace {

// The Label of a property list, or nullopt.
std::optional<std::string> labelOf(const std::string& plistPath) {
    auto text = platform::Files::read(plistPath);
    if (!text) return std::nullopt;
    static const std::regex label(R"(<key>\s*Label\s*</key>\s*<string>([^<]+)</string>)");
    std::smatch m;
    if (!std::regex_search(*text, m, label)) return std::nullopt;
    return m[1].str();
}

// "gui/<uid>/<label>" split into domain and label; nullopt when malformed.
std::optional<std::pair<std::string, std::string>> splitTarget(const std::string& target) {
    const auto slash = target.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= target.size()) return std::nullopt;
    return std::make_pair(target.substr(0, slash), target.substr(slash + 1));
}

int usage() {
    std::cerr << "Usage: launchctl bootstrap|bootout|print <domain-target> [plist]\n";
    return 64;
}

int refuseDomain(const std::string& domain) {
    std::cerr << "Could not find domain for " << domain << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        SS::recordToolRun("launchctl", args);
    } catch (const std::exception& e) {
        std::cerr << "launchctl: " << e.what() << "\n";
        return 1;
    }
    if (args.empty()) return usage();
    const std::string& verb = args[0];
    const std::string myDomain = SS::guiDomain();

    if (verb == "bootstrap") {
        if (args.size() != 3) return usage();
        if (args[1] != myDomain) return refuseDomain(args[1]);
        auto label = labelOf(args[2]);
        if (!label) {
            std::cerr << "Bootstrap failed: 5: Input/output error\n";
            return 5;
        }
        int status = 0;
        sim::Machine::update([&](Json& state) {
            Json& agents = state[SS::launchdSection]["agents"];
            if (!agents.is_array()) agents = Json::array();
            for (const Json& a : agents)
                if (a.value("label", "") == *label && a.value("domain", "") == myDomain) {
                    status = 37;  // already loaded
                    return;
                }
            agents.push_back({{"label", *label}, {"domain", myDomain}, {"plist", args[2]}});
        });
        if (status != 0) std::cerr << "Bootstrap failed: 37: Operation already in progress\n";
        return status;
    }

    if (verb == "bootout" || verb == "print") {
        if (args.size() != 2) return usage();
        auto target = splitTarget(args[1]);
        if (!target) return usage();
        if (target->first != myDomain) return refuseDomain(target->first);
        const std::string& label = target->second;
        std::optional<Json> found;
        sim::Machine::update([&](Json& state) {
            Json& agents = state[SS::launchdSection]["agents"];
            if (!agents.is_array()) agents = Json::array();
            for (auto it = agents.begin(); it != agents.end(); ++it)
                if (it->value("label", "") == label && it->value("domain", "") == myDomain) {
                    found = *it;
                    if (verb == "bootout") agents.erase(it);
                    return;
                }
        });
        if (verb == "bootout") {
            if (found) return 0;
            std::cerr << "Boot-out failed: 3: No such process\n";
            return 3;
        }
        if (!found) {
            std::cerr << "Could not find service \"" << label << "\" in domain for user gui: "
                      << myDomain.substr(4) << "\n";
            return 113;
        }
        // The job's process, when one runs (an agent that started the program at login).
        const Json job = found->value("job", Json());
        const bool running = job.is_object() && job.contains("pid") && sim::Machine::holderAlive(job);
        std::cout << args[1] << " = {\n\tactive count = " << (running ? 1 : 0)
                  << "\n\tpath = " << found->value("plist", "") << "\n\tstate = "
                  << (running ? "running" : "not running") << "\n";
        if (running) std::cout << "\tpid = " << job["pid"].get<long long>() << "\n";
        std::cout << "}\n";
        return 0;
    }
    return usage();
}
