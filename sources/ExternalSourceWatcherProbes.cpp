// The four probes of the observed-source watcher and the file and process helpers they share. Each
// probe is a plain yes-or-no test over the file system or the process table with no memory between
// polls; whatever fails counts as not busy for that item, silently.

#include "sources/ExternalSourceWatcher.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/RegularFile.h"
#include "platform/Text.h"

#include <algorithm>
#include <charconv>
#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

namespace Files = platform::Files;
namespace Text = platform::Text;

namespace {

constexpr const char* psPath = "/bin/ps";
constexpr const char* lsofPath = "/usr/sbin/lsof";
constexpr const char* busyFields = "%cpu=,command=";
constexpr const char* pidFields = "pid=,command=";

std::string homeOf(const std::string& user) {
    if (user.empty()) return Files::homeDirectory();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return {};
    return pw.pw_dir;
}

// "~" or "~user" at the start becomes that home folder; an unknown user leaves the pattern as it is.
std::string expandTilde(const std::string& pattern) {
    if (!pattern.starts_with("~")) return pattern;
    size_t slash = pattern.find('/');
    std::string user = pattern.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = homeOf(user);
    if (home.empty()) return pattern;
    return slash == std::string::npos ? home : Files::join(home, pattern.substr(slash + 1));
}

// Relative patterns are taken against the process's current folder, as a relative file path is.
std::string currentFolder() {
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    return ".";
}

std::optional<double> modificationTime(const std::string& path) {
    auto attrs = Files::attributesNoFollow(path);
    if (!attrs) return std::nullopt;
    return attrs->modificationTime;
}

// Splits "<head> <rest>" at the first space; nullopt when there is none.
std::optional<std::pair<std::string_view, std::string_view>> splitAtFirstSpace(std::string_view line) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return std::make_pair(line.substr(0, space), line.substr(space + 1));
}

template <typename T>
std::optional<T> readNumber(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The command line of this process as the process list shows it: its arguments joined by spaces.
std::string ownCommandLine() {
    std::string line;
    for (const auto& arg : platform::ProcessInfo::arguments()) {
        if (!line.empty()) line += ' ';
        line += arg;
    }
    return line;
}

}  // namespace

platform::RunResult ExternalSourceWatcher::runTool(const std::string& path, std::vector<std::string> args) {
    // A hung tool costs one bounded wait and leaves nothing behind: runToCompletion ends and reaps it.
    platform::ProcessSpec spec{.path = path, .args = std::move(args), .out = platform::Output::Pipe,
                               .err = platform::Output::Null};
    return platform::runToCompletion(spec, TOOL_TIME_LIMIT);
}

bool ExternalSourceWatcher::isActive(const Source& source) {
    if (source.type == "file") return fileFresh(source);
    if (source.type == "logPattern") return logPatternActive(source);
    if (source.type == "process") return processBusy(source);
    if (source.type == "socket") return processHasEstablishedSocket(source);
    return false;
}

std::vector<std::string> ExternalSourceWatcher::matchingFiles(const std::string& pattern) {
    const std::string expanded = expandTilde(pattern);
    if (expanded.find('*') == std::string::npos) {
        return {expanded.starts_with("/") ? expanded : Files::join(currentFolder(), expanded)};
    }
    std::vector<std::string> components;
    for (size_t start = 0; start <= expanded.size();) {
        size_t end = std::min(expanded.find('/', start), expanded.size());
        if (end > start) components.push_back(expanded.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> current{expanded.starts_with("/") ? std::string("/") : currentFolder()};
    for (const auto& component : components) {
        std::vector<std::string> next;
        const bool wildcard = component.find('*') != std::string::npos;
        for (const auto& folder : current) {
            if (!wildcard) {
                next.push_back(Files::join(folder, component));
                continue;
            }
            // Hidden names too: "*" matches a leading dot here, as fnmatch without flags does.
            for (const auto& name : Files::list(folder, /*includeHidden=*/true)) {
                if (::fnmatch(component.c_str(), name.c_str(), 0) == 0) next.push_back(Files::join(folder, name));
            }
        }
        if (next.empty()) return {};
        current = std::move(next);
    }
    return current;
}

bool ExternalSourceWatcher::fileFresh(const Source& source) {
    if (!source.path) return false;
    const double now = platform::Clock::current().wallNow();
    for (const auto& path : matchingFiles(*source.path)) {
        auto mtime = modificationTime(path);
        if (mtime && now - *mtime < source.freshSecs) return true;
    }
    return false;
}

std::vector<std::string> ExternalSourceWatcher::newestRegularFiles(const std::string& pattern, size_t limit) {
    std::vector<std::pair<double, std::string>> files;
    for (const auto& path : matchingFiles(pattern)) {
        auto attrs = Files::attributesNoFollow(path);
        if (attrs && attrs->type == platform::FileType::Regular) files.emplace_back(attrs->modificationTime, path);
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < files.size() && i < limit; ++i) out.push_back(files[i].second);
    return out;
}

std::optional<std::string> ExternalSourceWatcher::tailText(const std::string& path, size_t maxBytes) {
    // Opened without blocking on the main thread: what was a regular file when the folder was
    // listed may be a FIFO by now.
    const auto file = platform::RegularFile::open(path);
    if (!file) return std::nullopt;
    const off_t length = std::min<off_t>(file->size(), static_cast<off_t>(maxBytes));
    std::string bytes(static_cast<size_t>(length), '\0');
    if (!file->read(file->size() - length, bytes.size(), bytes.data())) return std::nullopt;
    // A character cut at the start of the tail becomes U+FFFD, which matches no marker.
    return Text::decodeUtf8Lossy(bytes);
}

std::vector<std::string> ExternalSourceWatcher::splitPattern(const std::string& text) {
    std::vector<std::string> markers;
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('|', start), text.size());
        std::string marker = Text::lowercased(Text::trimWhitespace(std::string_view(text).substr(start, end - start)));
        if (!marker.empty()) markers.push_back(std::move(marker));
        start = end + 1;
    }
    return markers;
}

std::optional<size_t> ExternalSourceWatcher::lastIndex(const std::string& text, const std::vector<std::string>& needles) {
    std::optional<size_t> best;
    for (const auto& needle : needles) {
        if (needle.empty()) continue;
        size_t at = text.rfind(needle);
        if (at != std::string::npos && (!best || at > *best)) best = at;
    }
    return best;
}

bool ExternalSourceWatcher::logPatternActive(const Source& source) {
    if (!source.path || !source.activePattern || source.activePattern->empty()) return false;
    const double now = platform::Clock::current().wallNow();
    const auto work = splitPattern(*source.activePattern);
    const auto idle = source.idlePattern ? splitPattern(*source.idlePattern) : std::vector<std::string>{};
    if (work.empty()) return false;
    for (const auto& path : newestRegularFiles(*source.path, LOG_FILE_LIMIT)) {
        auto mtime = modificationTime(path);
        if (!mtime || now - *mtime >= source.freshSecs) continue;  // a stale log is not read at all
        auto tail = tailText(path, LOG_TAIL_BYTES);
        if (!tail) continue;
        const std::string text = Text::lowercased(*tail);
        auto lastWork = lastIndex(text, work);
        if (!lastWork) continue;
        auto lastIdle = lastIndex(text, idle);
        if (!lastIdle || *lastIdle <= *lastWork) return true;
    }
    return false;
}

std::vector<std::string> ExternalSourceWatcher::psLines(const std::string& fields) {
    platform::RunResult r = runTool(psPath, {"-axo", fields});
    if (!r.started || r.timedOut) return {};
    std::vector<std::string> lines;
    for (const auto& line : Text::splitLines(Text::decodeUtf8Lossy(r.out))) {
        if (line.empty()) continue;
        size_t first = line.find_first_not_of(" \t");
        size_t last = line.find_last_not_of(" \t");
        lines.push_back(first == std::string::npos ? std::string() : line.substr(first, last - first + 1));
    }
    return lines;
}

bool ExternalSourceWatcher::processBusy(const Source& source) {
    if (!source.match || source.match->empty()) return false;
    const std::string needle = Text::lowercased(*source.match);
    // The listing holds the ps child itself, whose command line carries the field list, and this
    // application: a match found in either would keep the Mac awake for ever, so both are left out.
    const std::string psCommand = std::string(psPath) + " -axo " + busyFields;
    const std::string ownCommand = ownCommandLine();
    for (const auto& line : psLines(busyFields)) {
        auto parts = splitAtFirstSpace(line);
        if (!parts) continue;
        const std::string_view command = parts->second;
        if (command == psCommand || (!ownCommand.empty() && command == ownCommand)) continue;
        const double cpu = readNumber<double>(parts->first).value_or(0);
        if (cpu >= source.minCpu && Text::lowercased(command).find(needle) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::int32_t> ExternalSourceWatcher::matchingProcessIDs(const std::string& needle) {
    std::vector<std::int32_t> ids;
    for (const auto& line : psLines(pidFields)) {
        auto parts = splitAtFirstSpace(line);
        if (!parts) continue;
        auto pid = readNumber<std::int32_t>(parts->first);
        if (pid && Text::lowercased(parts->second).find(needle) != std::string::npos) ids.push_back(*pid);
    }
    return ids;
}

bool ExternalSourceWatcher::processHasEstablishedSocket(const Source& source) {
    if (!source.match || source.match->empty()) return false;
    for (std::int32_t pid : matchingProcessIDs(Text::lowercased(*source.match))) {
        platform::RunResult r = runTool(lsofPath, {"-nP", "-a", "-p", std::to_string(pid), "-iTCP", "-sTCP:ESTABLISHED"});
        if (!r.started) continue;
        // A hung lsof ends the whole probe: trying the next process could hang again and again,
        // and the main thread must stay responsive.
        if (r.timedOut) return false;
        if (r.status == 0 && Text::decodeUtf8Lossy(r.out).find("ESTABLISHED") != std::string::npos) return true;
    }
    return false;
}
