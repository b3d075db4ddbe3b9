#pragma once
// Whether a running process has the identity of its executable (CodeIdentityRecord.h): it runs as
// that executable was built, as the platform's hardened runtime ensures on a Mac. It was started
// without the loader's injection variables (StartAsBuilt.h), in the group its executable is
// installed set-group-ID to, so that no debugger of its user held it from its exec on
// (holdsInstalledGroup); nobody traces it, it refuses debuggers to its own user (not dumpable), and
// it runs no code but that of files such a user cannot have written (runsOnlyProtectedCode). What is
// read about it is read from /proc.
//
// Header-only, like CodeIdentityRecord.h, for the helper daemon.
//
// Failure: anything that cannot be read answers false (nullopt), so a caller fails closed.
// /proc/<pid>'s contents are the kernel's, yet every size is bounded. Thread safety: any thread.

#include "platform/CodeIdentityRecord.h"
#include "platform/StartAsBuilt.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::CodeIdentityRecord {

// No environment is larger than the kernel lets exec pass; one past this is not read, and refused.
inline constexpr std::size_t maxEnvironmentBytes = std::size_t{32} << 20;

namespace detail {

// The whole of /proc/<pid>/<name>, at most `limit` bytes; nullopt when it cannot be read or is larger.
inline std::optional<std::string> readProcFile(pid_t pid, const char* name, std::size_t limit) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace detail

// Whether the process `pid` runs as its executable was built: the environment it was started with
// (/proc/<pid>/environ) sets none of injectionVariables, and no process traces it ("TracerPid:" 0 in
// /proc/<pid>/status). Anything that cannot be read answers false. The readings are the process id's
// at the time; the caller ties them to its process through a pidfd checked alive afterwards.
inline bool runsAsBuilt(pid_t pid) {
    const auto environment = detail::readProcFile(pid, "environ", maxEnvironmentBytes);
    if (!environment) return false;
    for (std::size_t start = 0; start < environment->size();) {
        std::size_t end = environment->find('\0', start);
        if (end == std::string::npos) end = environment->size();
        if (setsInjectionVariable(std::string_view(*environment).substr(start, end - start))) return false;
        start = end + 1;
    }
    const auto status = detail::readProcFile(pid, "status", 1 << 20);
    if (!status) return false;
    constexpr std::string_view tracerKey = "\nTracerPid:";
    const std::size_t at = status->find(tracerKey);
    if (at == std::string::npos) return false;
    std::size_t i = at + tracerKey.size();
    while (i < status->size() && ((*status)[i] == '\t' || (*status)[i] == ' ')) ++i;
    return i + 1 < status->size() && (*status)[i] == '0' && (*status)[i + 1] == '\n';
}

// No process maps more than this much of /proc/<pid>/smaps; one past it is not read, and refused.
inline constexpr std::size_t maxSmapsBytes = std::size_t{64} << 20;

namespace detail {

// The file mapped at `range` ("start-end", a line of /proc/<pid>/smaps with its device "major:minor"
// in hex, its inode and its name), open for fstat only: through /proc/<pid>/map_files, which reaches
// the mapped file itself whatever was renamed or deleted since, where the caller may follow those
// links (CAP_SYS_ADMIN, or CAP_CHECKPOINT_RESTORE); else by the mapping's name, taken only while the
// name still leads to the very device and inode mapped. So a daemon without that capability judges
// the same file. On a file system whose mappings show another device than its files do (overlayfs),
// the name's way never matches and the peer is refused. -1 when neither way reaches the mapped file.
inline int openMappedFile(pid_t pid, std::string_view range, std::string_view device, std::string_view inode,
                          std::string_view name) {
    const std::string mapFile = "/proc/" + std::to_string(pid) + "/map_files/" + std::string(range);
    // O_PATH: opening never blocks, also where a FIFO was put at a mapped file's name since.
    int fd = ::open(mapFile.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0 || (errno != EPERM && errno != EACCES)) return fd;
    constexpr std::string_view deleted = " (deleted)";
    if (name.empty() || name.front() != '/' || name.ends_with(deleted)) return -1;
    const std::size_t colon = device.find(':');
    if (colon == std::string_view::npos) return -1;
    const auto number = [](std::string_view text, int base, unsigned long long& out) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
        return !text.empty() && error == std::errc() && end == text.data() + text.size();
    };
    unsigned long long major = 0, minor = 0, ino = 0;
    if (!number(device.substr(0, colon), 16, major) || !number(device.substr(colon + 1), 16, minor) ||
        !number(inode, 10, ino))
        return -1;
    fd = ::open(std::string(name).c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != makedev(major, minor) || st.st_ino != ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace detail

// Whether every piece of code the process `pid` can run is code no unprivileged user can have
// written, as the hardened runtime's library validation has it: each executable mapping is of a
// protected file (isProtectedFile, judged on the mapped file itself, detail::openMappedFile) whose
// pages are as the file holds them (none written in memory, "Anonymous" and "Swap" 0 kB in
// /proc/<pid>/smaps), and there is no executable memory of any other kind but the kernel's own
// ([vdso], [vsyscall], [uprobes]). This is what still shows a library that came in through the
// environment and then wiped the variable from its environment's memory, or one loaded by a plug-in
// path, a memfd or code written into memory. Anything that cannot be read answers false; like
// runsAsBuilt, the readings are the process id's at the time.
inline bool runsOnlyProtectedCode(pid_t pid) {
    const auto smaps = detail::readProcFile(pid, "smaps", maxSmapsBytes);
    if (!smaps) return false;
    bool executable = false, anyExecutable = false;
    for (std::size_t start = 0; start < smaps->size();) {
        std::size_t end = smaps->find('\n', start);
        if (end == std::string::npos) end = smaps->size();
        const std::string_view line = std::string_view(*smaps).substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // A mapping's own line, "start-end perms offset dev inode [name]", begins with a lowercase hex
        // digit; its fields ("Anonymous:   0 kB") begin with a capital letter.
        const char first = line.front();
        if ((first >= '0' && first <= '9') || (first >= 'a' && first <= 'f')) {
            std::string_view fields[5];
            std::string_view rest = line;
            for (auto& field : fields) {
                const std::size_t from = rest.find_first_not_of(' ');
                if (from == std::string_view::npos) return false;
                rest.remove_prefix(from);
                const std::size_t to = std::min(rest.find(' '), rest.size());
                field = rest.substr(0, to);
                rest.remove_prefix(to);
            }
            const std::size_t nameAt = rest.find_first_not_of(' ');
            const std::string_view name = nameAt == std::string_view::npos ? std::string_view() : rest.substr(nameAt);
            executable = fields[1].size() == 4 && fields[1][2] == 'x';
            if (!executable) continue;
            anyExecutable = true;
            if (fields[4] == "0") {
                if (name != "[vdso]" && name != "[vsyscall]" && name != "[uprobes]") return false;
                continue;
            }
            const int fd = detail::openMappedFile(pid, fields[0], fields[3], fields[4], name);
            if (fd < 0) return false;
            const bool protectedFile = isProtectedFile(fd);
            ::close(fd);
            if (!protectedFile) return false;
        } else if (executable && (line.starts_with("Anonymous:") || line.starts_with("Swap:"))) {
            // Pages of the mapping that were written in memory, kept or swapped out: no longer the
            // file's.
            const std::size_t digit = line.find_first_not_of(" \t", line.find(':') + 1);
            if (digit == std::string_view::npos || line.substr(digit) != "0 kB") return false;
        }
    }
    // Every running process maps its executable; none at all is one that has ended.
    return anyExecutable;
}

// Whether the process `pid` refuses debuggers to its own user: it is not dumpable, which the kernel
// shows by giving the files in its /proc/<pid> to root (for a process of root, always; the folder
// itself keeps showing its user). Looked up afresh, since the kernel sets that owner at each lookup;
// like runsAsBuilt, the reading is the process id's at the time.
inline bool refusesDebuggers(pid_t pid) {
    struct stat st;
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    return ::stat(status.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

// Whether the process `pid` holds the group its executable (open at `exeFd`) is installed
// set-group-ID to, as an untraced start of it by its user gives it: the file has the set-group-ID
// bit, the process's effective group (the second of "Gid:" in /proc/<pid>/status) is the file's and
// its real group (the first) is not. The kernel gives a process that group at an exec of the file
// only when no process of its user traces the exec (a traced one keeps the group it had), and from
// then on no process of its user, none of which is in the group, may trace it or reach its memory:
// no code of that user's came into it before it could refuse debuggers itself. Such an exec never
// makes the group the real one; a process whose real group it is held it before its exec, so a
// traced exec would have kept it: refused. The kernel's AT_SECURE tells less: it is set at such a
// traced exec too. A build that is not installed so fails here: closed. Like runsAsBuilt, the
// reading is the process id's at the time.
inline bool holdsInstalledGroup(pid_t pid, int exeFd) {
    struct stat st;
    if (::fstat(exeFd, &st) != 0 || (st.st_mode & S_ISGID) == 0) return false;
    const auto status = detail::readProcFile(pid, "status", 1 << 20);
    if (!status) return false;
    constexpr std::string_view gidKey = "\nGid:";
    const std::size_t at = status->find(gidKey);
    if (at == std::string::npos) return false;
    // Real, effective, saved, file system: the first two.
    std::string_view fields = std::string_view(*status).substr(at + gidKey.size());
    fields = fields.substr(0, fields.find('\n'));
    unsigned long long ids[2] = {0, 0};
    for (unsigned long long& id : ids) {
        const std::size_t from = fields.find_first_not_of(" \t");
        if (from == std::string_view::npos) return false;
        fields.remove_prefix(from);
        const auto [end, error] = std::from_chars(fields.data(), fields.data() + fields.size(), id);
        if (error != std::errc()) return false;
        fields.remove_prefix(static_cast<std::size_t>(end - fields.data()));
    }
    return ids[1] == st.st_gid && ids[0] != st.st_gid;
}

// The valid identity of the running process `pid`, whose pidfd the caller holds (from the socket or
// pidfd_open): its executable's, while it holds the executable's installed group
// (holdsInstalledGroup), runs as built (runsAsBuilt), refuses debuggers (refusesDebuggers) and runs
// only protected code (runsOnlyProtectedCode). The executable is opened itself rather than judged by
// name, so what is judged is what runs even if its path is replaced meanwhile; and only if the
// pidfd's process is still alive after every reading is the process id known to have been its own
// and not one reused by another process.
inline std::optional<Identity> validIdentityOfProcess(pid_t pid, int pidfd) {
    if (pid <= 0 || pidfd < 0) return std::nullopt;
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto identity = validIdentity(fd);
    const bool installed = identity && holdsInstalledGroup(pid, fd);
    ::close(fd);
    if (identity && (!installed || !refusesDebuggers(pid) || !runsAsBuilt(pid) || !runsOnlyProtectedCode(pid)))
        return std::nullopt;
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) return std::nullopt;
    return identity;
}

}  // namespace platform::CodeIdentityRecord
