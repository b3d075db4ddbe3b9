#pragma once
// How a program starts so that it runs as built, as the platform's hardened runtime would have it:
// without the loader's injection variables (it starts itself anew without them), and refusing a
// debugger, /proc/<pid>/mem and process_vm_writev to its own user (not dumpable). The helper
// daemon serves the application only while both hold (ProcessCodePolicy.h).
//
// Header-only, like CodeIdentityRecord.h: the daemon judges its peers by the same list of variables.
// Called first thing in main, before any thread exists.

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <sys/prctl.h>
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

// Makes the calling process not dumpable: from here on neither its own user nor anything running as
// that user can trace it or read and write its memory, and its /proc entries belong to root. Every
// exec makes a process dumpable again, so this comes after startWithoutInjectionVariables. 0, or the
// errno of the failed prctl.
inline int refuseDebuggers() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : errno; }

}  // namespace platform::CodeIdentityRecord
