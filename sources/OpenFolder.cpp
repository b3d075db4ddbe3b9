#include "sources/OpenFolder.h"

#include "platform/Files.h"

#include <climits>
#include <fcntl.h>
#include <unistd.h>

std::optional<OpenFolder> OpenFolder::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return OpenFolder(fd, path);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> OpenFolder::realPath() const {
    // One call names what the descriptor holds; resolving the path as given takes one per component.
    char target[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    ssize_t n = ::readlink(self.c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target && target[0] == '/') return std::string(target, static_cast<size_t>(n));
    return platform::Files::realPath(path_);
}
