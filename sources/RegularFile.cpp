#include "sources/RegularFile.h"

#include "sources/OpenFolder.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
}

std::optional<RegularFile> RegularFile::open(const std::string& path) { return adopt(::open(path.c_str(), kOpenFlags)); }

std::optional<RegularFile> RegularFile::openWithoutLinks(const std::string& path) {
#if defined(SYS_openat2)
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kOpenFlags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return adopt(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
#else
    (void)path;
    return std::nullopt;
#endif
}

std::optional<RegularFile> RegularFile::openIn(const OpenFolder& folder, const std::string& name) {
    // A name with a slash, or "..", would reach past the folder that was checked.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    return adopt(::openat(folder.descriptor(), name.c_str(), kOpenFlags));
}

std::optional<RegularFile> RegularFile::adopt(int fd) {
    if (fd < 0) return std::nullopt;
    RegularFile file(fd);
    struct stat st {};
    // Checked on the descriptor, so a path swapped between a listing and this open cannot slip by.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    file.size_ = st.st_size;
    file.mtime_ = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    file.dev_ = st.st_dev;
    file.ino_ = st.st_ino;
    return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), mtime_(other.mtime_), dev_(other.dev_), ino_(other.ino_) {
    other.fd_ = -1;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::read(off_t offset, size_t length, char* into) const {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd_, into + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> RegularFile::readAll() const {
    // Read to the end as it is now rather than to the size seen at open: a writer that rewrites in
    // place may have shortened or lengthened it, and the reader takes whatever bytes it finds.
    std::string bytes;
    char chunk[16384];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd_, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
}
