#pragma once
// A folder held open, so what is checked or listed is the folder that was opened even when its path
// changes meanwhile. Opened for lookups only (a path descriptor), nothing in it is read by opening
// it; opened for listing, its entries come with their kinds as the file system keeps them, and each
// entry can be looked at or opened relative to it (platform::RegularFile::openIn with its
// descriptor), without the path being resolved again.
//
// Failure: the opens give nullopt; entries() gives nullopt and statAt() nullopt when the folder or
// entry cannot be read, so an empty folder is never mistaken for one that could not be listed. Thread safety: one object per thread.

#include "platform/Files.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// What tells one version of a file from another: which file it is, its size, and when its contents
// and its attributes last changed, to the nanosecond. A file replaced, rewritten or touched gets
// another version.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0, changedNs = 0;
    bool operator==(const FileVersion&) const = default;

    // A file changed again within the file system's timestamp granularity of its last change can keep
    // this version with other contents. So what was read from the file stands for this version later
    // only when the file had last changed at least this long before the read began.
    static constexpr long long settleNs = 1'000'000'000;
    // Whether a read that began at `readStartNs` (the real wall clock, nanoseconds since 1970) may be
    // kept for this version: the file last changed `margin` or more before it. A change time later
    // than the read (a clock set back, a file from another machine) never settles.
    bool settledBefore(long long readStartNs, long long margin = settleNs) const {
        return changedNs <= readStartNs - margin;
    }
    // The real wall clock now, as file times count it.
    static long long wallNowNs();
};

class OpenFolder {
public:
    // For lookups only; links on the way, the last one included, are followed.
    static std::optional<OpenFolder> open(const std::string& path);
    // For listing too. With `refuseLink`, a folder that is itself a symbolic link is not opened
    // (links before it are followed).
    static std::optional<OpenFolder> openToList(const std::string& path, bool refuseLink);
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    ~OpenFolder();

    struct Entry {
        std::string name;
        std::optional<platform::FileType> type;  // nullopt when the listing does not say
    };
    // The entries sorted by name, without "." and ".."; hidden ones (leading ".") only when asked.
    // Each call lists the folder afresh, from its start; nullopt when the listing fails part way or
    // at all.
    std::optional<std::vector<Entry>> entries(bool includeHidden) const;

    // What the callers ask of an entry, and no more: a poll looks at every receipt each second.
    struct Status {
        platform::FileType type = platform::FileType::Other;
        double modificationTime = 0;  // seconds since 1970, with sub-second precision
        FileVersion version;
    };
    // The entry `name` itself (a link is reported as a link).
    std::optional<Status> statAt(const std::string& name) const;
    // What a listed entry is: as the listing says, else as a look at it says (a link is a link);
    // nullopt when neither can tell.
    std::optional<platform::FileType> typeOf(const Entry& entry) const;
    // The folder that is open.
    std::optional<Status> status() const;
    // The same for a whole path, with no folder held open; with `followLink`, what a final link leads to.
    static std::optional<Status> statPath(const std::string& path, bool followLink = false);

    // The absolute path of the folder with every link resolved, as the system names what is open.
    std::optional<std::string> realPath() const;
    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }

private:
    OpenFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;  // as given
    mutable bool listed_ = false;  // the descriptor's position is past the start
};
