#pragma once
// What a plug-in of a user's does here once a process has loaded it: it writes the id of that
// process into "mark" beside its library, so that a test sees whether any process ran its code.

#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace userplugin {

inline void leaveMark() {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&leaveMark), &self) == 0 || !self.dli_fname) return;
    std::string path = self.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "mark";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string line = std::to_string(::getpid()) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace userplugin
