#include "platform/ProcessInfo.h"

#include "platform/Files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform::ProcessInfo {
namespace {

// The fields of /proc/<pid>/stat after the command name. The name is in parentheses and may hold
// blanks and parentheses itself, so the fields start after the last ')'. Field 3 of the file is
// element 0 here.
std::optional<std::vector<std::string>> statFields(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = Files::read("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(text->substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

std::optional<double> bootTime() {
    auto text = Files::read("/proc/stat");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
    }
    return std::nullopt;
}

}  // namespace

bool isAlive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool isZombie(pid_t pid) {
    auto fields = statFields(pid);
    // state is field 3 of the file.
    return fields && !fields->empty() && ((*fields)[0] == "Z" || (*fields)[0] == "X");
}

std::optional<double> startTime(pid_t pid) {
    auto fields = statFields(pid);
    // starttime is field 22 of the file: clock ticks after boot.
    if (!fields || fields->size() < 20) return std::nullopt;
    auto boot = bootTime();
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticks <= 0) return std::nullopt;
    return *boot + std::strtod((*fields)[19].c_str(), nullptr) / double(ticks);
}

std::optional<pid_t> parentPid(pid_t pid) {
    auto fields = statFields(pid);
    // ppid is field 4 of the file.
    if (!fields || fields->size() < 2) return std::nullopt;
    return pid_t(std::strtol((*fields)[1].c_str(), nullptr, 10));
}

std::vector<std::string> arguments() {
    // NUL-separated, each argument ended by a NUL.
    std::vector<std::string> args;
    auto text = Files::read("/proc/self/cmdline");
    if (!text) return args;
    for (size_t start = 0; start < text->size();) {
        size_t end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        args.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace platform::ProcessInfo
