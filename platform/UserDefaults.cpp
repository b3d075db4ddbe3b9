#include "platform/UserDefaults.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/RegularFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

std::string preferencesFile(const std::string& domain) {
    return Files::join(Files::homeDirectory(), "Library/Preferences/" + domain + ".json");
}

// The platform's reading of a text as an integer: leading white space, an optional sign, then as
// many digits as there are; no digits gives 0, and a value past the range is clamped.
long long integerValue(const std::string& s) {
    return std::strtoll(s.c_str(), nullptr, 10);
}

// A file that is not there, or where there is no file to read at all (a folder, a FIFO, a socket, a
// device, a link that leads nowhere), holds no settings: the domain starts empty and a write puts
// a file in its place where it can.
bool holdsNoSettings(int error) {
    return error == ENOENT || error == ENOTDIR || error == EINVAL || error == EISDIR || error == ELOOP;
}

// The moment in UTC as a name can carry it and as names sort by time: 20250102T030405Z.
std::string utcStamp(double seconds) {
    const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm parts{};
    char text[32] = "";
    if (::gmtime_r(&t, &parts)) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// The next version of any store: versions are never reused, so no two stores share one.
std::atomic<std::uint64_t> nextVersion{1};

bool equalsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return i == a.size() && !b[i];
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    // A function-local static: made once, and safely when two threads ask first at the same time.
    static UserDefaults store(preferencesFile(standardDomain));
    return store;
}

std::unique_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
    if (name.empty() || name == standardDomain) return nullptr;
    // A suite name is a domain, never a path: it must not reach outside the preferences folder.
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return nullptr;
    return std::make_unique<UserDefaults>(preferencesFile(name));
}

std::unique_ptr<UserDefaults> UserDefaults::atPath(const std::string& file) {
    return std::make_unique<UserDefaults>(file);
}

UserDefaults::UserDefaults(std::string file) : path_(std::move(file)), version_(nextVersion.fetch_add(1)) { load(); }

void UserDefaults::changed() { version_.store(nextVersion.fetch_add(1), std::memory_order_release); }

void UserDefaults::load() {
    // Opened as every file under the user's folders is, so a FIFO put at its name cannot hang the
    // launch. The link is followed: a user may keep the file elsewhere, in a folder of dotfiles.
    int error = 0;
    const auto file = RegularFile::open(path_, /*followLink=*/true, &error);
    if (!file) {
        if (!holdsNoSettings(error)) keepUnreadFile(std::strerror(error));
        return;
    }
    const auto text = file->readAll(&error);
    if (!text) {
        keepUnreadFile(std::strerror(error));
        return;
    }
    auto parsed = parseJson(*text);
    if (parsed && parsed->is_object()) {
        values_ = std::move(*parsed);
        fileState_ = FileState::read;
        return;
    }
    // Damaged (cut short, not JSON, not UTF-8, not a dictionary): the first write would replace it
    // and every setting in it would be gone. A copy is put aside first, where the user can find it.
    fileState_ = FileState::unread;
    setAside(*text);
}

void UserDefaults::keepUnreadFile(const std::string& reason) {
    // Settings may be in it that this run cannot see: it is not written over, and the values set
    // in this run last only as long as the run.
    keepFile_ = true;
    fileState_ = FileState::unread;
    logLine("[Tovrel] Preferences: " + path_ + " could not be read (" + reason +
            "); it is left as it is and nothing is saved to it in this run");
}

void UserDefaults::setAside(const std::string& bytes) {
    const std::string dir = Files::dirName(path_);
    const std::string prefix = Files::baseName(path_) + ".unreadable-";
    const std::string stamped = prefix + utcStamp(Clock::current().wallNow());
    std::string aside = Files::join(dir, stamped);
    // Two in the same second (a damaged file met twice) must not overwrite each other.
    for (int n = 2; Files::attributesNoFollow(aside); ++n) aside = Files::join(dir, stamped + "-" + std::to_string(n));
    try {
        // Private from its first moment: it holds the user's settings.
        Files::replaceAtomically(aside, bytes, 0600);
    } catch (const FileError& e) {
        keepUnreadFile(std::string("not a preferences file, and no copy could be set aside: ") + e.what());
        return;
    }
    logLine("[Tovrel] Preferences: " + path_ + " could not be read; set aside as " + aside +
            "; going on with the defaults");
    // The newest copies are the ones worth keeping; their names sort by time. Only files of that
    // name are removed, never a folder someone put there.
    std::vector<std::string> copies;
    for (const auto& name : Files::list(dir, /*includeHidden=*/true)) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const auto attributes = Files::attributesNoFollow(Files::join(dir, name));
        if (attributes && attributes->type == FileType::Regular) copies.push_back(name);
    }
    std::sort(copies.begin(), copies.end());
    for (size_t i = 0; i + keptUnreadableCopies < copies.size(); ++i)
        (void)Files::removeItemQuietly(Files::join(dir, copies[i]));
}

std::optional<Json> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    switch (v->type()) {
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::number_integer: return v->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v->get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v->get<double>() != 0.0;
    case Json::value_t::string: {
        const auto& s = v->get_ref<const std::string&>();
        return equalsIgnoringCase(s, "yes") || equalsIgnoringCase(s, "true") || integerValue(s) != 0;
    }
    default: return false;
    }
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    switch (v->type()) {
    case Json::value_t::string: return v->get<std::string>();
    // A Boolean is a number to the platform, and its text is "1" or "0".
    case Json::value_t::boolean: return std::string(v->get<bool>() ? "1" : "0");
    case Json::value_t::number_integer: return std::to_string(v->get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v->get<std::uint64_t>());
    case Json::value_t::number_float: return formatJsonDouble(v->get<double>());
    default: return std::nullopt;
    }
}

std::optional<Json> UserDefaults::arrayForKey(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is_array()) return std::nullopt;
    return v;
}

long long UserDefaults::integerForKey(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    switch (v->type()) {
    case Json::value_t::boolean: return v->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
        auto u = v->get<std::uint64_t>();
        return u > std::uint64_t(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
        double d = v->get<double>();
        // Out of range (or not a number) has no integer value; converting it would be undefined.
        if (!(d > -9.2233720368547758e18 && d < 9.2233720368547758e18)) return 0;
        return static_cast<long long>(d);
    }
    case Json::value_t::string: return integerValue(v->get_ref<const std::string&>());
    default: return 0;
    }
}

void UserDefaults::set(const std::string& key, const Json& value) {
    std::lock_guard lock(mutex_);
    Json previous = values_;
    values_[key] = value;
    changed();
    try {
        persist();
    } catch (const std::invalid_argument& e) {
        // A value the file cannot hold (a double that is not finite, text that is not UTF-8) is
        // refused whole, so memory and file never disagree.
        values_ = std::move(previous);
        logLine("[Tovrel] Preferences: not storing \"" + key + "\": " + e.what());
    }
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) == 0) return;
    changed();
    try {
        persist();
    } catch (const std::invalid_argument&) {
        // Cannot happen: every stored value was writable when it was set.
    }
}

Json UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void UserDefaults::persist() {
    if (keepFile_) {
        // Refused here too, so memory and file follow the same rules while the file is kept.
        (void)writeJson(values_);
        return;
    }
    // Our writer refuses what JSON cannot hold (it throws, and set() undoes the change). The file
    // itself is written by nlohmann's dump, which keeps a whole double as 1.0, so a double stays a
    // double after a reload; our writer would make it an integer.
    (void)writeJson(values_);
    std::string text = values_.dump(2) + "\n";
    try {
        Files::createDirectories(Files::dirName(path_), 0700);
        Files::writeAtomically(path_, text, 0600);
    } catch (const FileError& e) {
        // The value stays in memory for this run; the platform does not report this either.
        logLine(std::string("[Tovrel] Preferences: ") + e.what());
    }
}

}  // namespace platform
