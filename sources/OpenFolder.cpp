/*
 * Holds a directory open by descriptor and looks up its entries relative to that descriptor, so a
 * folder renamed meanwhile is still the one examined. A folder from open() serves status queries;
 * listing needs one from openToList(). entries() gives sorted names, with a type where the
 * directory supplies one, and typeOf() falls back on statAt() for the rest. The status queries
 * share statusAt() and differ in the descriptor, name and flags they pass. The object owns its
 * descriptor, and a move hands it over.
 */
#include "sources/OpenFolder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

using platform::FileType;

std::optional<OpenFolder> OpenFolder::open(const std::string& path) {
    // O_PATH gives a handle for lookups that needs no read permission on the folder, but
    // getdents64 refuses it, so entries() returns nullopt on it.
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return OpenFolder(fd, path);
}

std::optional<OpenFolder> OpenFolder::openToList(const std::string& path, bool refuseLink) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuseLink ? O_NOFOLLOW : 0));
    if (fd < 0) return std::nullopt;
    return OpenFolder(fd, path);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)), listed_(other.listed_) {
    // -1 marks the moved-from object as owning nothing, so its destructor does not close the
    // descriptor again.
    other.fd_ = -1;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    listed_ = other.listed_;
    return *this;
}

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<OpenFolder::Entry>> OpenFolder::entries(bool includeHidden) const {
    // The directory is read straight into one buffer: a poll lists every active folder each second,
    // and the C library's reader would look at the descriptor again first.
    std::vector<Entry> out;
    // A folder held open across listings is read from its start again.
    if (listed_ && ::lseek(fd_, 0, SEEK_SET) != 0) return std::nullopt;
    // Set before the first read, so a listing that fails halfway is also rewound next time.
    listed_ = true;
    alignas(8) char buf[32768];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;  // what was read so far is not the folder
        if (n == 0) break;
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
            // Records vary in length, so d_reclen leads to the next one; advancing here lets the
            // skips below continue without looping for ever.
            at += d->d_reclen;
            const char* name = d->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (!includeHidden && name[0] == '.') continue;
            Entry e{name, std::nullopt};
            switch (d->d_type) {
            case DT_REG: e.type = FileType::Regular; break;
            case DT_DIR: e.type = FileType::Directory; break;
            case DT_LNK: e.type = FileType::Symlink; break;
            // Some file systems give no type; it stays empty and typeOf() asks when needed.
            case DT_UNKNOWN: break;
            default: e.type = FileType::Other; break;
            }
            out.push_back(std::move(e));
        }
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

namespace {

std::optional<OpenFolder::Status> statusAt(int fd, const char* name, int flags = AT_SYMLINK_NOFOLLOW) {
    struct stat st;
    if (::fstatat(fd, name, &st, flags) != 0) return std::nullopt;
    // Times in whole nanoseconds compare exactly: 2 s and 5 ns become 2000000005.
    return OpenFolder::Status{platform::Files::typeOf(st.st_mode), platform::Files::secondsOf(st.st_mtim),
                              {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec,
                               st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec}};
}

}  // namespace

long long FileVersion::wallNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

std::optional<OpenFolder::Status> OpenFolder::statAt(const std::string& name) const { return statusAt(fd_, name.c_str()); }

std::optional<platform::FileType> OpenFolder::typeOf(const Entry& entry) const {
    if (entry.type) return entry.type;
    if (auto status = statAt(entry.name)) return status->type;
    return std::nullopt;
}

// An empty name with AT_EMPTY_PATH means the descriptor itself, not an entry in it.
std::optional<OpenFolder::Status> OpenFolder::status() const { return statusAt(fd_, "", AT_EMPTY_PATH); }

std::optional<OpenFolder::Status> OpenFolder::statPath(const std::string& path, bool followLink) {
    return statusAt(AT_FDCWD, path.c_str(), followLink ? 0 : AT_SYMLINK_NOFOLLOW);
}

std::optional<std::string> OpenFolder::realPath() const {
    // One call names what the descriptor holds; resolving the path as given takes one per component.
    char target[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    ssize_t n = ::readlink(self.c_str(), target, sizeof target);
    // readlink cuts a long target silently and adds no terminator, so a result that fills the
    // buffer may be incomplete and is resolved from path_ instead.
    if (n > 0 && static_cast<size_t>(n) < sizeof target && target[0] == '/') return std::string(target, static_cast<size_t>(n));
    return platform::Files::realPath(path_);
}
