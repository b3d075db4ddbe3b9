#include "sources/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<RegularFile> RegularFile::open(const std::string& path, bool followLink, int* error) {
    auto failed = [&](int err) -> std::optional<RegularFile> {
        if (error) *error = err;
        return std::nullopt;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    // A final link opened without following it fails with ELOOP: it is no regular file of ours.
    if (fd < 0) return failed(errno == ELOOP && !followLink ? EINVAL : errno);
    RegularFile file(fd);
    struct stat st {};
    // Checked on the descriptor, so a path swapped between a listing and this open cannot slip by.
    if (::fstat(fd, &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    file.size_ = st.st_size;
    file.mode_ = st.st_mode & 07777;
    file.mtime_ = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    file.dev_ = st.st_dev;
    file.ino_ = st.st_ino;
    return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), mtime_(other.mtime_), dev_(other.dev_), ino_(other.ino_),
      mode_(other.mode_) {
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
