#pragma once
// The user defaults store, in place of the platform's per-application preferences.
//
// A store is one domain (the application's own, or a suite by name). Values are JSON values of the
// property-list kinds: Boolean, integer, double, string, array, dictionary. Each domain persists in
// one file under "$HOME/Library/Preferences/<domain>.json", replaced atomically on every write, so
// it is readable after a crash. The file is opened as every file under a user's folders is
// (platform/RegularFile.h: never blocking, a link followed): a missing file, or none that can be
// read at that name at all (a FIFO, a socket, a folder), is an empty domain. A file that does not
// parse as a dictionary (cut short, not JSON, not UTF-8) is an empty domain too, but is first copied
// aside, mode 0600, as "<domain>.json.unreadable-<UTC time>" (20250102T030405Z), keeping the newest
// three copies, with one line on standard error; when no copy can be made, or the file cannot be
// read (no permission, an I/O error), it is left as it is, said so on standard error, and nothing is
// written to it in this run: the values set last only as long as the run.
//
// The typed readers follow the platform's conversion rules:
//  - boolForKey: a Boolean as is; a number is true when non-zero; a string is true when it is
//    "yes" or "true" in any case, or when its integer value (below) is non-zero ("1", " 12",
//    "-3"); anything else (or nothing) is false.
//  - stringForKey: a string as is; a number as its text ("5", "0.5"; a Boolean, a number to the
//    platform, as "1" or "0"); anything else nullopt.
//  - arrayForKey: an array as is; anything else nullopt.
//  - integerForKey: a number truncated (a Boolean 1 or 0; a double out of range 0); a string by
//    its integer value: leading white space, an optional sign and the digits that follow,
//    clamped to the 64-bit range; anything else 0.
//
// Writing: set() and remove() change the store and then replace its file (folder made with mode
// 0700, file mode 0600). A value JSON cannot hold (a double that is not finite, a string that is
// not UTF-8) is refused with a line on standard error and the store unchanged; a failing disk is
// reported the same way and the value is kept in memory for the run. Neither throws.
//
// Thread safety: any thread; each store guards itself. Writes of one process are seen at once by
// every reader of the same store object; other processes see them at their next open.
//
// version() tells a reader that keeps what it read whether the store changed since: it reads the
// version first and what it keeps afterwards, and reads again once the version differs. Every
// set() and remove() gives the store a new version after the change is made, and no two stores
// ever share one, so a store replaced by another is told apart too.

#include "platform/Json.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class UserDefaults {
public:
    // The application's own domain (`standardDomain`), opened once, safely from any thread. Its
    // file follows $HOME as it was at that first call, so tests use stores of their own
    // (atPath(), or Settings::setD()) rather than this one.
    static UserDefaults& standard();
    static constexpr const char* standardDomain = "app.gettovrel";
    // A store for the named suite; nullptr when the name is empty or is the standard domain.
    static std::unique_ptr<UserDefaults> suite(const std::string& name);
    // A store on an explicit file (tests).
    static std::unique_ptr<UserDefaults> atPath(const std::string& file);

    std::optional<Json> object(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    std::optional<std::string> stringForKey(const std::string& key) const;
    std::optional<Json> arrayForKey(const std::string& key) const;
    long long integerForKey(const std::string& key) const;

    void set(const std::string& key, const Json& value);
    void setBool(const std::string& key, bool value) { set(key, Json(value)); }
    void setInteger(const std::string& key, long long value) { set(key, Json(value)); }
    void remove(const std::string& key);

    std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

    // What the store found at its file when it opened: nothing (or nothing that can hold settings:
    // a FIFO, a folder), a file it read, or one it could not read or that was damaged, so that
    // settings it may hold are not in the store.
    enum class FileState { absent, read, unread };
    FileState fileState() const { return fileState_; }

    // Everything in the domain (a snapshot).
    Json dictionaryRepresentation() const;
    const std::string& filePath() const { return path_; }

    explicit UserDefaults(std::string file);

private:
    void load();
    void keepUnreadFile(const std::string& reason);
    void setAside(const std::string& bytes);
    void persist();  // caller holds mutex_
    void changed();  // caller holds mutex_, after the change

    static constexpr size_t keptUnreadableCopies = 3;

    std::string path_;
    bool keepFile_ = false;  // the file holds what could not be read, and is not written over
    FileState fileState_ = FileState::absent;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    std::atomic<std::uint64_t> version_;
};

}  // namespace platform
