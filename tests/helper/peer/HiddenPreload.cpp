// A library the loader brings into a process through LD_PRELOAD that then wipes the variable from
// the process's environment memory before the process's own code runs, so that /proc/<pid>/environ
// no longer shows it: what code brought in so can do before its process ever connects.

#include <cstring>
#include <unistd.h>

__attribute__((constructor)) static void wipePreloadVariable() {
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0) std::memset(*entry, 'X', std::strlen(*entry));
}
