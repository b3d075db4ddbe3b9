#pragma once
// The code identity of an executable on this platform, standing in for a code signature.
//
// An executable carries an identity record built into it: the section ".tovrel.identity" of its ELF
// file, holding "identifier=<id>\nteam=<team>\n" (TOVREL_CODE_IDENTITY below puts it there). Its
// identity is valid only when, besides carrying exactly one well-formed record, the executable is a
// regular file owned by root and writable by nobody else (neither group nor others), so that no
// unprivileged user can have written or replaced its contents. A running process has that identity
// only while it also runs as its executable was built, as the platform's hardened runtime ensures:
// started without the loader's injection variables (injectionVariables below), traced by nobody,
// and running no code but that of files such a user cannot have written (runsOnlyProtectedCode).
//
// Header-only on purpose: the helper daemon links nothing but the C and C++ runtimes, yet must read
// the very same record as the platform layer's CodeIdentity.
//
// Failure: every reader answers nullopt for anything it cannot read or that is malformed, so a
// caller that requires an identity fails closed. The file contents are untrusted: every offset and
// size is checked against the file before it is used. Thread safety: pure, any thread.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// Builds the identity record into the executable that links this translation unit. Use it once per
// executable, in a file of the executable itself (a static library's unreferenced object would be
// dropped by the linker). A second use in one executable fails at link time.
#define TOVREL_CODE_IDENTITY(identifier, team)                                                   \
    extern "C" __attribute__((used, section(".tovrel.identity"))) const char tovrelCodeIdentity[] = \
        "identifier=" identifier "\nteam=" team "\n"

namespace platform::CodeIdentityRecord {

inline constexpr const char* sectionName = ".tovrel.identity";
// Bounds for untrusted files: no record, section table or name table is larger than these.
inline constexpr std::size_t maxRecordBytes = 4096;
inline constexpr std::size_t maxSectionTableBytes = 1 << 22;
inline constexpr std::size_t maxNameTableBytes = 1 << 20;

struct Identity {
    std::string identifier;
    std::string team;  // may be empty: a build without a team
};

namespace detail {

inline bool readExactly(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// "identifier=...\nteam=...\n" followed only by zero padding; each key exactly once.
inline std::optional<Identity> parseRecord(std::string_view text) {
    const std::size_t end = text.find('\0');
    if (end != std::string_view::npos) {
        if (text.find_first_not_of('\0', end) != std::string_view::npos) return std::nullopt;
        text = text.substr(0, end);
    }
    std::optional<std::string> identifier, team;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        std::optional<std::string>* slot = key == "identifier" ? &identifier : key == "team" ? &team : nullptr;
        if (!slot || slot->has_value()) return std::nullopt;  // unknown key, or a second record
        *slot = std::string(value);
    }
    if (!identifier || !team || identifier->empty()) return std::nullopt;
    return Identity{*identifier, *team};
}

}  // namespace detail

// The record of the ELF file open at `fd`, without judging the file itself.
inline std::optional<Identity> readRecord(int fd) {
    Elf64_Ehdr eh;
    if (!detail::readExactly(fd, &eh, sizeof eh, 0)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
        eh.e_shstrndx == SHN_UNDEF || eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;
    const std::size_t tableBytes = std::size_t{eh.e_shnum} * sizeof(Elf64_Shdr);
    if (tableBytes > maxSectionTableBytes) return std::nullopt;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!detail::readExactly(fd, sections.data(), tableBytes, eh.e_shoff)) return std::nullopt;

    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || names.sh_size > maxNameTableBytes)
        return std::nullopt;
    std::string nameTable(names.sh_size, '\0');
    if (!detail::readExactly(fd, nameTable.data(), nameTable.size(), names.sh_offset)) return std::nullopt;

    const Elf64_Shdr* found = nullptr;
    for (const auto& sh : sections) {
        if (sh.sh_name >= nameTable.size()) continue;
        // c_str() ends in a zero byte, so a name running off the table's end stops there.
        if (std::string_view(nameTable.c_str() + sh.sh_name) != sectionName) continue;
        if (found) return std::nullopt;  // two record sections: ambiguous, so none
        found = &sh;
    }
    if (!found || found->sh_type != SHT_PROGBITS || found->sh_size == 0 || found->sh_size > maxRecordBytes)
        return std::nullopt;
    std::string record(found->sh_size, '\0');
    if (!detail::readExactly(fd, record.data(), record.size(), found->sh_offset)) return std::nullopt;
    return detail::parseRecord(record);
}

// Whether the file open at `fd` is one no unprivileged user can have written: a regular file owned
// by root, writable by nobody else.
inline bool isProtectedFile(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The identity of the executable open at `fd` when it is valid (see the top of this file).
inline std::optional<Identity> validIdentity(int fd) {
    if (!isProtectedFile(fd)) return std::nullopt;
    return readRecord(fd);
}

inline std::optional<Identity> validIdentityOfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto identity = validIdentity(fd);
    ::close(fd);
    return identity;
}

// What the dynamic loader takes from a process's environment to run code that is not its
// executable's own: a library loaded ahead of all others, an auditing library, and a search path
// that puts other copies of its libraries first. The hardened runtime ignores them, so a process
// started with any of them set does not run as built; the application starts itself anew without
// them (app/main.cpp), and the daemon refuses a peer started with them.
inline constexpr const char* injectionVariables[] = {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"};

// Whether the environment entry "NAME=value" sets one of them, whatever the value (an empty one too).
inline bool setsInjectionVariable(std::string_view entry) {
    for (const char* name : injectionVariables) {
        const std::string_view n(name);
        if (entry.size() > n.size() && entry.compare(0, n.size(), n) == 0 && entry[n.size()] == '=') return true;
    }
    return false;
}

// Starts the running executable anew (the same arguments) without those variables, when its
// environment sets any. It is started by its own path, so that the process keeps its name (scripts
// find the application by it); by /proc/self/exe only when that path cannot be read. Returns only
// when none is set (0) or the new start failed (its errno). Called first thing in main, before any
// thread exists.
inline int startWithoutInjectionVariables(char** argv) {
    std::vector<char*> kept;
    bool injected = false;
    for (char** entry = environ; *entry; ++entry) {
        if (setsInjectionVariable(*entry)) injected = true;
        else kept.push_back(*entry);
    }
    if (!injected) return 0;
    kept.push_back(nullptr);
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0 && path[0] == '/') {
        path[n] = '\0';
        ::execve(path, argv, kept.data());
    }
    ::execve("/proc/self/exe", argv, kept.data());
    return errno;
}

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

// The valid identity of the running process `pid`, whose pidfd the caller holds (from the socket or
// pidfd_open): its executable's, while it runs as built (runsAsBuilt) and runs only protected code
// (runsOnlyProtectedCode). The executable is opened itself rather than judged by name, so what is
// judged is what runs even if its path is replaced meanwhile; and only if the pidfd's process is
// still alive after every reading is the process id known to have been its own and not one reused
// by another process.
inline std::optional<Identity> validIdentityOfProcess(pid_t pid, int pidfd) {
    if (pid <= 0 || pidfd < 0) return std::nullopt;
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto identity = validIdentity(fd);
    ::close(fd);
    if (identity && (!runsAsBuilt(pid) || !runsOnlyProtectedCode(pid))) return std::nullopt;
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) return std::nullopt;
    return identity;
}

// The record of the calling process's own executable (its own team, for a daemon that compares).
inline std::optional<Identity> ownRecord() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto identity = readRecord(fd);
    ::close(fd);
    return identity;
}

}  // namespace platform::CodeIdentityRecord
