#pragma once
// How a program starts so that it runs as built, as the platform's hardened runtime would have it:
// without the loader's injection variables (it starts itself anew without them), holding the group
// its executable is installed set-group-ID to (installedGroup), and refusing a debugger,
// /proc/<pid>/mem and process_vm_writev to its own user (not dumpable). The helper daemon serves the
// application only while all of this holds (ProcessCodePolicy.h).
//
// The install is what keeps the application's own user out from its exec on: an executable that is
// set-group-ID to a group of its own (no user is in it) starts, untraced, in that group and not
// dumpable before its first instruction, so no process of its user may trace it or reach its memory
// at any time; a traced exec keeps the group it had. scripts/setup.sh makes the group and the build,
// run as root, installs the application so (cmake/InstallAsApplication.cmake).
//
// Header-only, like CodeIdentityRecord.h: the daemon judges its peers by the same list of variables.
// Called first thing in main, before any thread exists.

#include "platform/ProcStat.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::CodeIdentityRecord {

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

// Whether the environment this process was started with sets any of them: as /proc/<pid>/environ
// shows it to the daemon, read where the kernel put it in the process's own memory rather than from
// `environ`, from which the loader of a set-group-ID start has removed them (it ignores them then).
inline bool startedWithInjectionVariables() {
    const auto stat = ProcStat::read(::getpid());
    const auto bound = [&](int field) -> std::uintptr_t {
        const auto text = stat ? ProcStat::field(*stat, field) : std::nullopt;
        return text ? static_cast<std::uintptr_t>(std::strtoull(text->c_str(), nullptr, 10)) : 0;
    };
    const std::uintptr_t start = bound(ProcStat::environmentStartField), end = bound(ProcStat::environmentEndField);
    if (start == 0 || end <= start) {
        for (char** entry = environ; *entry; ++entry)
            if (setsInjectionVariable(*entry)) return true;
        return false;
    }
    const char* const last = reinterpret_cast<const char*>(end);
    for (const char* entry = reinterpret_cast<const char*>(start); entry < last;) {
        const std::size_t length = ::strnlen(entry, static_cast<std::size_t>(last - entry));
        if (setsInjectionVariable(std::string_view(entry, length))) return true;
        entry += length + 1;
    }
    return false;
}

// Starts the running executable anew (the same arguments) without those variables, when it was
// started with any. It is started by its own path, so that the process keeps its name (scripts find
// the application by it); by /proc/self/exe only when that path cannot be read. Returns only when
// none is set (0) or the new start failed (its errno). Called first thing in main, before any
// thread exists.
inline int startWithoutInjectionVariables(char** argv) {
    if (!startedWithInjectionVariables()) return 0;
    std::vector<char*> kept;
    for (char** entry = environ; *entry; ++entry)
        if (!setsInjectionVariable(*entry)) kept.push_back(*entry);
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

// The group the running executable is installed set-group-ID to, when the process holds it as its
// effective group (an exec of it that nobody traced gave it); nullopt otherwise.
inline std::optional<gid_t> installedGroup() {
    struct stat st;
    if (::stat("/proc/self/exe", &st) != 0 || (st.st_mode & S_ISGID) == 0 || st.st_gid != ::getegid())
        return std::nullopt;
    return st.st_gid;
}

// Makes the installed group, which the exec gave the process as its effective group only, its real
// and saved group too. The process keeps the group whole: its user's other processes are not in
// it, so they still may neither trace it nor reach its memory, while its own may (the sanitizers'
// leak check traces its threads at exit), and the programs it starts start as its user's other
// programs do, not as set-group-ID ones (whose loader drops much of the environment). Nothing
// changes where the executable is not installed so, or the exec gave no group (a traced one).
// Comes after startWithoutInjectionVariables: a new start from a process that holds the group whole
// would be no set-group-ID start, and the kernel would leave it dumpable. 0, or the errno of the
// failed change.
inline int keepInstalledGroup() {
    const auto group = installedGroup();
    if (!group || ::getgid() == *group) return 0;
    return ::setresgid(*group, *group, *group) == 0 ? 0 : errno;
}

// Makes the calling process not dumpable: from here on neither its own user nor anything running as
// that user can trace it or read and write its memory, and its /proc entries belong to root (an
// installed start is so from its exec on; any other until here only). Any other exec makes a process
// dumpable again, so this comes after startWithoutInjectionVariables. 0, or the errno of the failed
// prctl.
inline int refuseDebuggers() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : errno; }

}  // namespace platform::CodeIdentityRecord
