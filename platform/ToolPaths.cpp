#include "platform/ToolPaths.h"

#include "platform/Files.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <unistd.h>

#ifndef TOVREL_BIN_DIR
#define TOVREL_BIN_DIR "/usr/local/lib/tovrel/bin"
#endif

namespace platform::ToolPaths {
namespace {

// The stand-in that tells a folder of the build's executables from any other folder.
constexpr const char* kMarkerTool = "simmac";

// System tools the system runs by macOS path and the name of their stand-in in the bin folder.
const std::map<std::string, std::string>& standIns() {
    static const std::map<std::string, std::string> m = {
        {"/usr/bin/caffeinate", "caffeinate"}, {"/usr/sbin/ioreg", "ioreg"}, {"/usr/bin/pmset", "pmset"},
        {"/bin/launchctl", "launchctl"},       {"/usr/bin/open", "open"},
    };
    return m;
}

// Tools this machine has itself, at another path than on a Mac.
const std::map<std::string, std::string>& hostTools() {
    static const std::map<std::string, std::string> m = {{"/bin/ps", "/bin/ps"}, {"/usr/sbin/lsof", "/usr/bin/lsof"}};
    return m;
}

// Files of the installed application that the system opens by their macOS install path, and their
// place under the installed bin folder. Only these exact paths are mapped: nothing else under
// /Applications reaches a file of this machine's choosing.
const std::map<std::string, std::string>& installedResources() {
    static const std::map<std::string, std::string> m = {
        {"/Applications/Tovrel.app/Contents/Resources/tovrel.sh", "Resources/tovrel.sh"}};
    return m;
}

// The running executable's path. The kernel gives it resolved, in one call, where resolving
// "/proc/self/exe" folder by folder takes one call per folder (binDir() runs many times a second).
std::optional<std::string> executablePath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n > 0 && static_cast<size_t>(n) < sizeof path && path[0] == '/') return std::string(path, static_cast<size_t>(n));
    return Files::realPath("/proc/self/exe");
}

}  // namespace

std::string binDir() {
    // Read every time: tests and the simulated Mac's tools set the variable for their children.
    if (const char* env = std::getenv("TOVREL_BIN_DIR"); env && *env) return env;
    if (auto exe = executablePath()) {
        std::string dir = Files::dirName(*exe);
        if (Files::exists(Files::join(dir, kMarkerTool))) return dir;
    }
    return TOVREL_BIN_DIR;
}

std::string resolve(const std::string& macPath) {
    if (auto it = standIns().find(macPath); it != standIns().end()) return Files::join(binDir(), it->second);
    if (auto it = hostTools().find(macPath); it != hostTools().end()) return it->second;
    if (auto it = installedResources().find(macPath); it != installedResources().end())
        return Files::join(TOVREL_BIN_DIR, it->second);
    return macPath;
}

}  // namespace platform::ToolPaths
