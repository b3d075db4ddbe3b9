#pragma once
// How a program starts so that it runs as built, as the platform's hardened runtime would have it:
// without the loader's injection variables (it starts itself anew without them), holding the group
// its executable is installed set-group-ID to (installedGroup) as its effective group only, with an
// environment that names no code (keepOnlyAllowedEnvironment), and refusing a debugger,
// /proc/<pid>/mem and process_vm_writev to its own user (not dumpable). The helper daemon serves the
// application only while all of this holds (ProcessCodePolicy.h).
//
// The standard form of a set-group-ID program: the exec gives the group as the effective and saved
// group and leaves the real group the user's; the process keeps it so, and every program it starts
// drops it before its exec (leaveInstalledGroup, and Process.h's children), so that nothing its user
// can choose (a tool, a probe, a library a variable names) runs holding it, and no process of the
// user ever holds it as its real group. The daemon refuses a peer whose real group it is: only a
// process that held the group before its exec could have it so.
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

// What an installed start keeps of the environment it was started with: what says who and where
// its user is, how to draw and speak, and where the simulated Mac and the test mode are; nothing
// that names code to load or run. The process holds its installed group, so anything the
// environment could point it at would run with that group: Qt's plug-in and import paths
// (QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH, ...), a folder of tools (TOVREL_BIN_DIR) and
// whatever else a library reads. QT_QPA_PLATFORM names a plug-in of the system's own folders, not
// a path. PATH and SHELL reach only the programs it starts, which run as its user (Process.h). The
// session bus's address is left out: it may name a program to run (unixexec:path=...).
// The sanitizers' settings were read before main, and reach its programs only.
inline constexpr const char* allowedInInstalledStart[] = {
    "HOME",    "USER",          "LOGNAME",         "SHELL",       "PATH",         "TERM",
    "LANG",    "LANGUAGE",      "TZ",              "TMPDIR",      "DISPLAY",      "WAYLAND_DISPLAY",
    "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM",
    "QT_SCALE_FACTOR", "SIMMAC_ROOT", "TOVREL_TEST",  "TOVREL_NO_MIRROR", "TOVREL_DUMPICONS",
    "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};

// Whether the environment entry "NAME=value" is one an installed start keeps: a name of
// allowedInInstalledStart, or a locale category (LC_*).
inline bool keptInInstalledStart(std::string_view entry) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    const std::string_view name = entry.substr(0, equals);
    if (name.starts_with("LC_")) return true;
    for (const char* allowed : allowedInInstalledStart)
        if (name == allowed) return true;
    return false;
}

// In an installed start (the process holds installedGroup), rebuilds the environment from what
// keptInInstalledStart allows, before anything else reads it, as a set-group-ID program must: the
// user who started it chooses it whole. The entries kept are the started ones, in their order. Any other start keeps its environment as it is: it holds
// no group, and its user's build may point it anywhere. Comes after startWithoutInjectionVariables,
// which starts anew with what the start was given.
inline void keepOnlyAllowedEnvironment() {
    if (!installedGroup()) return;
    // Never freed: what runs at exit (Qt's and the libraries' destructors) still reads it.
    static auto* const kept = new std::vector<char*>;
    for (char** entry = environ; entry && *entry; ++entry)
        if (keptInInstalledStart(*entry)) kept->push_back(*entry);
    kept->push_back(nullptr);
    environ = kept->data();
}

// Makes the calling process hold its real group alone: the effective and saved group become the
// real one. For a child that is about to start another program, so that nothing the application
// starts holds its installed group (the exec of any program but an installed one then gives it none).
// Process.h gets the same from posix_spawn for the programs it starts. Async-signal-safe.
// 0, or the errno of the failed change.
inline int leaveInstalledGroup() {
    const gid_t real = ::getgid();
    return ::setresgid(real, real, real) == 0 ? 0 : errno;
}

// Makes the calling process not dumpable: from here on neither its own user nor anything running as
// that user can trace it or read and write its memory, and its /proc entries belong to root (an
// installed start is so from its exec on; any other until here only). Any other exec makes a process
// dumpable again, so this comes after startWithoutInjectionVariables. 0, or the errno of the failed
// prctl.
inline int refuseDebuggers() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : errno; }

}  // namespace platform::CodeIdentityRecord
