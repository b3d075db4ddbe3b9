#pragma once
// A folder beneath another, reached one name at a time without following a link: how a root process
// (the simulated launchd, the helper daemon) finds its files in a machine's folder that may belong to
// a user, so that no link the user put on the way leads it anywhere else.
//
// open() walks `relative` ("var/run") from `base`, each name opened with O_NOFOLLOW as a folder, and
// answers the last one as an O_PATH descriptor (close-on-exec), or -1 with errno set: a link, a file
// or anything but a folder on the way, or an empty, "." or ".." name, refuse. With `make`, a missing
// folder is made (mode 0755) and given to the owner of `base`, as everything else in that folder is
// the owner's: a root process leaves no folder there that the owner cannot remove. `base` itself is
// taken as it stands; whoever chose it chose where it leads.
//
// Header-only and free of everything but the C and C++ runtimes, because the daemon links nothing of
// the application. Any thread (the calls are the system's; nothing is shared).

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::FolderBeneath {

inline int open(const std::string& base, std::string_view relative, bool make) {
    int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat owner;
    if (dir < 0 || ::fstat(dir, &owner) != 0) {
        const int error = errno;
        if (dir >= 0) ::close(dir);
        errno = error;
        return -1;
    }
    while (!relative.empty()) {
        const size_t slash = relative.find('/');
        const std::string name(relative.substr(0, slash));
        relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
        if (name.empty() || name == "." || name == "..") {
            ::close(dir);
            errno = EINVAL;
            return -1;
        }
        // Made by us: it is the folder owner's, as if the owner had made it. A link put there in the
        // meantime is what the change of owner meets, and it follows no link either.
        if (make && ::mkdirat(dir, name.c_str(), 0755) == 0 && ::geteuid() == 0 && owner.st_uid != 0)
            (void)::fchownat(dir, name.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW);
        const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(dir);
        if (next < 0) {
            errno = error;
            return -1;
        }
        dir = next;
    }
    return dir;
}

}  // namespace platform::FolderBeneath
