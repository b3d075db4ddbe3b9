#include "platform/Files.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

namespace platform {
namespace {

std::string describe(const std::string& action, const std::string& path, int err) {
    return "Could not " + action + " \"" + path + "\": " + std::strerror(err);
}

[[noreturn]] void fail(const std::string& action, const std::string& path, int err) {
    throw FileError(describe(action, path, err), err);
}

// Writes all of `bytes`, retrying short writes and interruptions.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads from `fd` to its end; false on a read error.
bool readAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, size_t(n));
    }
}

// The file a write to `path` lands in: with followLink, the final target of a chain of links
// (relative link texts are taken from the link's own folder).
std::string writeTarget(const std::string& path, bool followLink) {
    if (!followLink) return path;
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string link(size_t(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0) return current;
        link.resize(size_t(n));
        current = link.starts_with("/") ? link : Files::join(Files::dirName(current), link);
    }
    throw FileError(describe("follow the links of", path, ELOOP), ELOOP);
}

std::string tempName(const std::string& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
    return Files::join(Files::dirName(target), "." + Files::baseName(target) + suffix);
}

// The temporary files of a write are named "."<target name>"."<16 hex digits>".tmp" beside it.
bool isTempOf(const std::string& entry, const std::string& targetName) {
    const std::string head = "." + targetName + ".";
    if (entry.size() != head.size() + 16 + 4 || entry.compare(0, head.size(), head) != 0) return false;
    if (entry.compare(entry.size() - 4, 4, ".tmp") != 0) return false;
    return std::all_of(entry.begin() + long(head.size()), entry.end() - 4,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary files that earlier writes of `targetName` left behind when they were cut
// short. A write holds a lock on its temporary file for as long as the file has a name, and the
// lock goes with the writer, so a file whose lock can be taken belongs to no live write.
void removeAbandonedTemps(const std::string& dir, const std::string& targetName) {
    for (const auto& entry : Files::list(dir, /*includeHidden=*/true)) {
        if (!isTempOf(entry, targetName)) continue;
        const std::string path = Files::join(dir, entry);
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
}

// Puts the written file `temp` in the place of `target` at once, without having it written to disk.
// A rename over an existing file makes the file system start writing the new one out there and then
// (its guard for programs that never flush), and the next replacement waits for that write before
// it may free the file: a cost on every write of a file rewritten each second. Exchanging the two
// names and removing the old file under the temporary one replaces it as atomically, without either.
// Where there is nothing to exchange with yet, or the file system cannot exchange, it is renamed.
template <class Abandon>
void putInPlaceWithoutFlush(const std::string& temp, const std::string& target, const Abandon& abandon) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (::rename(temp.c_str(), target.c_str()) != 0) abandon(errno);
        return;
    }
    // The old file. Should removing it fail otherwise, the next write's cleanup takes it (as it may
    // have already, when another write ran at the same moment).
    if (::unlink(temp.c_str()) == 0 || errno != EISDIR) return;
    // A folder put at the target meanwhile: it goes back, and the write fails as a rename onto it would.
    (void)::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
    abandon(EISDIR);
}

// Writes `bytes` as the file `target` (shown as `shown` in errors) with exactly `mode`, and the
// owner of `owner` where allowed, replacing whatever has that name in one rename. The data is
// written into a file without a name where the system allows (so a write cut short leaves
// nothing), and into a locked temporary file otherwise. `durable` false skips the flushes to disk.
void writeReplacing(const std::string& target, const std::string& shown, const std::string& bytes, mode_t mode,
                    const struct stat* owner, bool durable) {
    const std::string dir = Files::dirName(target);
    removeAbandonedTemps(dir, Files::baseName(target));
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const bool unnamed = fd >= 0;
    std::string temp;
    if (!unnamed) {
        // Not every file system has files without a name; an error of the folder itself is
        // reported by the named open below.
        temp = tempName(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) fail("write", shown, errno);
    }
    auto abandon = [&](int err) {
        ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
        fail("write", shown, err);
    };
    // Held until the rename, so another write never takes this file for an abandoned one. A file
    // system without locks only loses that protection.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    if (!writeAll(fd, bytes.data(), bytes.size())) abandon(errno);
    // The owner first: changing it may clear set-id bits, which the mode below puts back.
    // Not being allowed to give the file away is normal for an unprivileged user.
    if (owner && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid())) {
        if (::fchown(fd, owner->st_uid, owner->st_gid) != 0) { /* best effort, as the platform does */ }
    }
    // fchmod, not the open mode: the umask must not narrow a mode the caller asked for.
    if (::fchmod(fd, mode) != 0) abandon(errno);
    // The data must be on disk before the rename makes it the file, or a crash could leave an
    // empty file in place of the old one.
    if (durable && ::fsync(fd) != 0) abandon(errno);
    if (unnamed) {
        temp = tempName(target);
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, self, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            int err = errno;
            temp.clear();
            abandon(err);
        }
    }
    if (durable) {
        if (::rename(temp.c_str(), target.c_str()) != 0) abandon(errno);
    } else {
        putInPlaceWithoutFlush(temp, target, abandon);
    }
    if (::close(fd) != 0) { /* the data was written and the file is in place */ }
    if (!durable) return;
    // Make the rename itself durable; a failure here leaves a correct file, so it is not reported.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

// Removes the entries of the open folder `dirFd` and then `name` itself, relative to `parentFd`.
// Every step goes through descriptors opened with O_NOFOLLOW, so a link put in place of a folder
// while we work is removed as a link and never entered.
void removeAt(int parentFd, const std::string& name, const std::string& shown) {
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail("remove", shown, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) fail("remove", shown, errno);
        return;
    }
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;
        fail("remove", shown, errno);
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        fail("remove", shown, err);
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    try {
        for (const auto& n : names) removeAt(fd, n, Files::join(shown, n));
    } catch (...) {
        ::closedir(d);
        throw;
    }
    ::closedir(d);
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("remove", shown, errno);
}

}  // namespace

namespace Files {

FileAttributes attributesOf(const struct ::stat& st) {
    FileAttributes a;
    a.type = typeOf(st.st_mode);
    a.size = st.st_size;
    a.modificationTime = secondsOf(st.st_mtim);
    a.mode = st.st_mode & 07777;
    a.owner = st.st_uid;
    a.device = st.st_dev;
    a.inode = st.st_ino;
    return a;
}

std::string homeDirectory() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::optional<FileAttributes> attributesNoFollow(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return attributesOf(st);
}

std::optional<FileAttributes> attributes(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return attributesOf(st);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    bool ok = readAll(fd, out);
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> readTail(const std::string& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) > maxBytes) {
        ::lseek(fd, st.st_size - off_t(maxBytes), SEEK_SET);
    }
    std::string out;
    bool ok = readAll(fd, out);
    ::close(fd);
    if (!ok) return std::nullopt;
    // A file that grew while we read, or one that is not seekable, may give more than asked.
    if (out.size() > maxBytes) out.erase(0, out.size() - maxBytes);
    return out;
}

void writeAtomically(const std::string& path, const std::string& bytes, mode_t newFileMode, bool followLink,
                     bool durable) {
    const std::string target = writeTarget(path, followLink);
    struct stat old;
    // lstat: `target` is already the final file when following links; when not following, a link
    // in its place is replaced and must not lend us the mode or owner of what it points at.
    const bool exists = ::lstat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) fail("replace", path, EISDIR);
    const bool keep = exists && S_ISREG(old.st_mode);
    // Its set-user-ID and set-group-ID bits do not carry over, as a write to the file itself would
    // clear them: the new file is of the writer's group (an installed application's own), and the
    // bits of a file its user chose must not give that group to what it writes.
    writeReplacing(target, path, bytes, keep ? mode_t(old.st_mode & 01777) : mode_t(newFileMode & 07777),
                   keep ? &old : nullptr, durable);
}

void replaceAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
    struct stat old;
    if (::lstat(path.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) fail("replace", path, EISDIR);
    writeReplacing(path, path, bytes, mode & 07777, nullptr, /*durable=*/true);
}

std::vector<std::string> list(const std::string& dir, bool includeHidden) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!includeHidden && name.starts_with(".")) continue;
        names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void createDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) fail("create the folder", path, ENOENT);
    if (isDirectory(path)) return;
    std::string parent = dirName(path);
    if (parent != path && !isDirectory(parent)) createDirectories(parent, mode);
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        if (err == EEXIST && isDirectory(path)) return;  // made by someone else meanwhile
        fail("create the folder", path, err);
    }
    // mkdir's mode is narrowed by the umask; the caller's mode (0700, 0755) is what must hold.
    if (::chmod(path.c_str(), mode) != 0) fail("set the mode of", path, errno);
}

void removeItem(const std::string& path) {
    // A trailing "/" would make the system follow a final link; the link itself is what goes.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return;
    removeAt(AT_FDCWD, p, path);
}

bool removeItemQuietly(const std::string& path) noexcept {
    try {
        removeItem(path);
        return true;
    } catch (...) {
        return false;
    }
}

bool removeEmptyDirectoryQuietly(const std::string& path) noexcept { return ::rmdir(path.c_str()) == 0; }

void setMode(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) fail("set the mode of", path, errno);
}

void setModificationTime(const std::string& path, double t) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    double whole = std::floor(t);
    times[1].tv_sec = time_t(whole);
    times[1].tv_nsec = long((t - whole) * 1e9);
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("set the modification time of", path, errno);
}

void copyFile(const std::string& from, const std::string& to) {
    auto bytes = read(from);
    if (!bytes) fail("read", from, errno ? errno : EIO);
    auto attrs = attributes(from);
    writeAtomically(to, *bytes, attrs ? attrs->mode : 0644);
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (b.front() == '/') return a.back() == '/' ? a + b.substr(1) : a + b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

std::string dirName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    p.resize(slash);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
}

std::string normalize(const std::string& path) {
    if (path.empty()) return path;
    const bool absolute = path.front() == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);  // "/.." is "/"
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "/";
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::optional<std::string> realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

}  // namespace Files
}  // namespace platform
