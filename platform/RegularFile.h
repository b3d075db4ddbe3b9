#pragma once
// A regular file opened for reading without following a final symbolic link and without blocking:
// a link, FIFO, socket or device at the path never opens, so a reader on the main thread or the
// monitor's queue can never be made to hang by what an outside writer puts in a folder we list, or
// at the name of a file we keep under the user's home folder. Every file under a user's folders is
// read through it.
// A file of the user's own that may be reached through a link (a tool's configuration) is opened
// with `followLink`: the link is followed, and still only a regular file opens, without blocking.
//
// Failure: open() gives nullopt, and the reason as an errno value in `error` when asked for (the
// open's own; EISDIR for a folder; EINVAL for anything else that is no regular file); read()
// returns false. Thread safety: one object per thread.

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

class RegularFile {
public:
    static std::optional<RegularFile> open(const std::string& path, bool followLink = false, int* error = nullptr);
    // Opened only when no component of `path` is a symbolic link, so the file really lies where
    // `path` says. nullopt also when the system cannot open that way; callers then check the
    // folders themselves (a folder held open) and use openIn().
    static std::optional<RegularFile> openWithoutLinks(const std::string& path);
    // The entry `name` directly inside the folder open as `folderDescriptor`, never through a final
    // link.
    static std::optional<RegularFile> openIn(int folderDescriptor, const std::string& name);
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile();

    off_t size() const { return size_; }
    double modificationTime() const { return mtime_; }  // seconds since 1970, sub-second precision
    dev_t device() const { return dev_; }
    ino_t inode() const { return ino_; }
    // When the file was made, seconds since 1970; 0 where the file system keeps no such time. A file
    // deleted and made again at the path may be handed the freed inode back: this tells them apart.
    double birthTime() const { return btime_; }
    mode_t mode() const { return mode_; }  // permission bits

    // Reads exactly `length` bytes at `offset` into `into`; false on a read error or a short read
    // (the file shrank under us).
    bool read(off_t offset, size_t length, char* into) const;
    // The whole file, read to its end; nullopt on a read error, whose errno value goes to `error`
    // when asked for.
    std::optional<std::string> readAll(int* error = nullptr) const;
    // The same open file on a descriptor of its own, with the attributes read at this open, for a
    // reader on another thread; nullopt when no descriptor is left.
    std::optional<RegularFile> duplicate() const;

private:
    explicit RegularFile(int fd) : fd_(fd) {}
    static std::optional<RegularFile> adopt(int fd, int* error);
    static std::optional<RegularFile> failed(int err, int* error);
    int fd_ = -1;
    off_t size_ = 0;
    double mtime_ = 0;
    double btime_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    mode_t mode_ = 0;
};

}  // namespace platform
