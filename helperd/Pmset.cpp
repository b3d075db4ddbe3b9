#include "helperd/Pmset.h"

#include "engine/HelperProtocol.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

#ifndef TOVREL_DAEMON_TOOL_DIR
#error "TOVREL_DAEMON_TOOL_DIR must name the folder of the system tools' stand-ins"
#endif

namespace helperd {

std::string systemToolPath(const std::string& macPath) {
    // The daemon links nothing of the application, so it carries its own one-entry tool map: the
    // build's stand-in folder is fixed when the daemon is built.
    if (macPath == HelperProtocol::pmsetPath) return std::string(TOVREL_DAEMON_TOOL_DIR) + "/pmset";
    return macPath;
}

pid_t startPmset(const std::vector<std::string>& args) {
    const std::string path = systemToolPath(HelperProtocol::pmsetPath);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(HelperProtocol::pmsetPath));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t daemon = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A daemon that ended before the prctl left its child to another parent: that child runs nothing.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != daemon) ::_exit(127);
        ::execve(path.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    return pid;
}

}  // namespace helperd
