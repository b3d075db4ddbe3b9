#include "platform/RegularFile.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {
namespace {
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
}

std::optional<RegularFile> RegularFile::open(const std::string& path, bool followLink, int* error) {
    int fd = ::open(path.c_str(), kOpenFlags | (followLink ? 0 : O_NOFOLLOW));
    // A final link opened without following it fails with ELOOP: it is no regular file of ours.
    if (fd < 0) return failed(errno == ELOOP && !followLink ? EINVAL : errno, error);
    return adopt(fd, error);
}

std::optional<RegularFile> RegularFile::openWithoutLinks(const std::string& path) {
#if defined(SYS_openat2)
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kOpenFlags | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0) return std::nullopt;
    return adopt(fd, nullptr);
#else
    (void)path;
    return std::nullopt;
#endif
}

std::optional<RegularFile> RegularFile::openIn(int folderDescriptor, const std::string& name) {
    // A name with a slash, or "..", would reach past the folder that was checked.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    int fd = ::openat(folderDescriptor, name.c_str(), kOpenFlags | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    return adopt(fd, nullptr);
}

std::optional<RegularFile> RegularFile::failed(int err, int* error) {
    if (error) *error = err;
    return std::nullopt;
}

std::optional<RegularFile> RegularFile::adopt(int fd, int* error) {
    RegularFile file(fd);
    struct statx st {};
    // Checked on the descriptor, so a path swapped between a listing and this open cannot slip by.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return failed(errno, error);
    if (!S_ISREG(st.stx_mode)) return failed(S_ISDIR(st.stx_mode) ? EISDIR : EINVAL, error);
    auto seconds = [](const statx_timestamp& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
    file.size_ = static_cast<off_t>(st.stx_size);
    file.mode_ = st.stx_mode & 07777;
    file.mtime_ = seconds(st.stx_mtime);
    file.btime_ = (st.stx_mask & STATX_BTIME) ? seconds(st.stx_btime) : 0;
    file.dev_ = makedev(st.stx_dev_major, st.stx_dev_minor);
    file.ino_ = st.stx_ino;
    return file;
}

std::optional<RegularFile> RegularFile::duplicate() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    RegularFile file(fd);
    file.size_ = size_;
    file.mtime_ = mtime_;
    file.btime_ = btime_;
    file.dev_ = dev_;
    file.ino_ = ino_;
    file.mode_ = mode_;
    return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), mtime_(other.mtime_), btime_(other.btime_), dev_(other.dev_),
      ino_(other.ino_), mode_(other.mode_) {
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

std::optional<std::string> RegularFile::readAll(int* error) const {
    // Read to the end as it is now rather than to the size seen at open: a writer that rewrites in
    // place may have shortened or lengthened it, and the reader takes whatever bytes it finds.
    std::string bytes;
    char chunk[16384];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd_, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = errno;
            return std::nullopt;
        }
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
}

}  // namespace platform
