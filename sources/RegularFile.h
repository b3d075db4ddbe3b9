#pragma once
// A regular file opened for reading without following a final symbolic link and without blocking:
// a link, FIFO, socket or device at the path never opens, so a reader on the main thread or the
// monitor's queue can never be made to hang by what an outside writer puts in a folder we list.
//
// Failure: open() gives nullopt; read() returns false. Thread safety: one object per thread.

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

class OpenFolder;

class RegularFile {
public:
    static std::optional<RegularFile> open(const std::string& path);
    // The same, opened only when no component of `path` is a symbolic link, so the file really lies
    // where `path` says. nullopt also when the system cannot open that way; callers then check the
    // folders themselves (OpenFolder) and use openIn().
    static std::optional<RegularFile> openWithoutLinks(const std::string& path);
    // The entry `name` directly inside `folder`, by the same rules.
    static std::optional<RegularFile> openIn(const OpenFolder& folder, const std::string& name);
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile();

    off_t size() const { return size_; }
    double modificationTime() const { return mtime_; }  // seconds since 1970, sub-second precision
    dev_t device() const { return dev_; }
    ino_t inode() const { return ino_; }

    // Reads exactly `length` bytes at `offset` into `into`; false on a read error or a short read
    // (the file shrank under us).
    bool read(off_t offset, size_t length, char* into) const;
    // The whole file, read to its end; nullopt on a read error.
    std::optional<std::string> readAll() const;

private:
    explicit RegularFile(int fd) : fd_(fd) {}
    static std::optional<RegularFile> adopt(int fd);
    int fd_ = -1;
    off_t size_ = 0;
    double mtime_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};
