#pragma once
// File operations the system takes from the platform's file manager.
//
// writeAtomically() never leaves a half-written file: it writes the bytes into a file of the same
// folder that has no name yet (or, where the file system cannot do that, a locked temporary file),
// flushes it and renames it over the target, so at every moment the target is the old file or the
// new one. No temporary file outlives its write: one that a write cut short left behind is removed
// by the next write of the same file. A replaced file keeps its permission bits (and owner where
// allowed), but not its set-user-ID and set-group-ID bits, as a write to it would not; a new file
// gets `newFileMode`. When the target is a symbolic link and `followLink` is
// true, the link's final target is replaced and the link stays; otherwise the link itself is
// replaced by a regular file.
//
// Failure: operations that write throw FileError (what() is a readable sentence naming the path);
// the query operations return nullopt / false / empty instead. Thread safety: any thread.

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

struct stat;

namespace platform {

class FileError : public std::runtime_error {
public:
    FileError(const std::string& what, int err) : std::runtime_error(what), error(err) {}
    int error;
};

enum class FileType { Regular, Directory, Symlink, Other };

struct FileAttributes {
    FileType type = FileType::Other;
    off_t size = 0;
    double modificationTime = 0;  // seconds since 1970, with sub-second precision
    mode_t mode = 0;              // permission bits only
    uid_t owner = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace Files {

std::string homeDirectory();  // $HOME, else the password database entry

// The attributes a stat call gave.
FileAttributes attributesOf(const struct ::stat& st);
// The kind of file a stat call's mode names.
inline FileType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}
// A file time a stat call gave, in seconds since 1970.
inline double secondsOf(const struct ::timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }
// Attributes of the path itself (a link is reported as a link).
std::optional<FileAttributes> attributesNoFollow(const std::string& path);
// Attributes of what the path leads to.
std::optional<FileAttributes> attributes(const std::string& path);
bool exists(const std::string& path);  // without following a final link
bool isDirectory(const std::string& path);  // following links

std::optional<std::string> read(const std::string& path);
// Reads at most the last `maxBytes` bytes.
std::optional<std::string> readTail(const std::string& path, size_t maxBytes);

// `durable` false skips the flushes to disk, and the file is put in place without being written out
// to disk at once: readers still see the old or the new file whole, but after a crash of the machine
// the file may be found empty. For snapshots rewritten all the time, where waiting for the disk on
// every write costs more than losing the last one.
void writeAtomically(const std::string& path, const std::string& bytes, mode_t newFileMode = 0644,
                     bool followLink = true, bool durable = true);
// The same, but the file always gets exactly `mode`, whatever was at the path (a link there is
// replaced, never followed): for a copy whose mode must be its original's from the first moment.
void replaceAtomically(const std::string& path, const std::string& bytes, mode_t mode);

// Names in a folder, sorted; hidden names (leading ".") only when asked. Empty when unreadable.
std::vector<std::string> list(const std::string& dir, bool includeHidden = false);

// Makes the folder and its missing parents; new folders get `mode`. Throws FileError.
void createDirectories(const std::string& path, mode_t mode = 0755);
// Removes a file, link or folder tree; never follows a link (a link is removed, not its target).
// Missing is not an error. Throws FileError.
void removeItem(const std::string& path);
// removeItem for housekeeping: a failure is swallowed (the next pass tries again); true when the
// item is gone.
bool removeItemQuietly(const std::string& path) noexcept;
// Removes a folder only while it is empty (what lands in it meanwhile keeps it); a failure is
// swallowed. True when it is gone.
bool removeEmptyDirectoryQuietly(const std::string& path) noexcept;
void setMode(const std::string& path, mode_t mode);           // throws FileError
void setModificationTime(const std::string& path, double t);  // throws FileError
void copyFile(const std::string& from, const std::string& to);  // atomic at `to`; throws FileError

// Path text helpers.
std::string join(const std::string& a, const std::string& b);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
// Lexically normal form: "." and ".." folded, repeated "/" removed ("~" not expanded).
std::string normalize(const std::string& path);
// The path with every symbolic link resolved; nullopt when something is missing.
std::optional<std::string> realPath(const std::string& path);

}  // namespace Files
}  // namespace platform
