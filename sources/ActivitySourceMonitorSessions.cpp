// The session list and the token count of a session's transcript.
#include "sources/ActivitySourceMonitor.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "sources/OpenFolder.h"
#include "sources/RegularFile.h"
#include "sources/TranscriptTokenCounter.h"

#include <algorithm>
#include <unistd.h>

namespace Files = platform::Files;

namespace {

std::optional<std::string> field(const ActivitySourceMonitor::Marker& m, const char* key) {
    auto it = m.fields.find(key);
    if (it == m.fields.end()) return std::nullopt;
    return it->second;
}

// The absolute, lexically normal form of a path, relative ones taken from the current folder.
std::string standardized(const std::string& path) {
    if (!path.empty() && path.front() == '/') return Files::normalize(path);
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return Files::normalize(path);
    return Files::normalize(Files::join(cwd, path));
}

bool isInside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Whether the folder whose real path is `realFolder` is `folder` or lies inside it. A real path holds
// no link, so one that begins with `folder` as written shows that `folder` is real as well; only
// otherwise must `folder` be resolved, component by component.
bool liesIn(const std::string& realFolder, const std::string& folder) {
    if (realFolder == folder || isInside(realFolder, folder)) return true;
    auto realTop = Files::realPath(folder);
    return realTop && (realFolder == *realTop || isInside(realFolder, *realTop));
}

}  // namespace

ActivitySourceSession ActivitySourceMonitor::makeSession(const Marker& m, bool working) {
    ActivitySourceSession s;
    s.id = Files::baseName(m.url);
    s.state = m.state == "waiting" ? "waiting" : "active";
    s.cwd = field(m, "cwd");
    s.terminal = field(m, "term");
    s.transcriptPath = field(m, "tx");
    s.signal = field(m, "signal");
    s.detail = field(m, "detail");
    s.mtime = m.mtime;
    s.working = working;
    s.toolsInFlight = working && s.state != "waiting" ? m.toolCount : 0;
    s.isExternal = m.isExternal();
    return s;
}

std::vector<ActivitySourceSession> ActivitySourceMonitor::snapshotSessions() const {
    const double now = platform::Clock::current().wallNow();
    std::vector<ActivitySourceSession> sessions;
    for (const auto& url : markerURLs()) {
        if (!sourceEnabled(url)) continue;
        // A receipt the queue prunes meanwhile reads as absent and is left out.
        auto marker = readMarker(url);
        if (!marker) continue;
        MarkerClass c = classify(*marker, now);
        if (c == MarkerClass::dead) continue;
        sessions.push_back(makeSession(*marker, c == MarkerClass::working));
    }
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        if (a.working != b.working) return a.working;
        return a.mtime > b.mtime;
    });
    return sessions;
}

std::optional<long long> ActivitySourceMonitor::tokensUsed(const std::string& transcriptPath) {
    const std::string path = standardized(transcriptPath);
    const std::string folder = Files::normalize(Files::join(Files::homeDirectory(), ".claude/projects"));
    if (!isInside(path, folder)) return std::nullopt;
    // The lexical test alone would let a linked folder inside lead elsewhere; the folder holding the
    // transcript must really lie in the transcripts folder too. Without a link anywhere on the path
    // it does, and one call opens it. Otherwise that folder is opened, checked by its real path and
    // the transcript opened in it, so what is checked is what is read.
    // Only a regular file is opened, without following a final link and without blocking: a FIFO or
    // device named as a transcript can never stall the main thread.
    auto file = [&]() -> std::optional<RegularFile> {
        if (auto direct = RegularFile::openWithoutLinks(path)) return direct;
        auto parent = OpenFolder::open(Files::dirName(path));
        auto realParent = parent ? parent->realPath() : std::nullopt;
        if (!realParent || !liesIn(*realParent, folder)) return std::nullopt;
        return RegularFile::openIn(*parent, Files::baseName(path));
    }();
    if (!file || file->size() > MAX_TRANSCRIPT_BYTES) return std::nullopt;

    static TranscriptTokenCounter counter;  // main thread only, like its callers
    return counter.count(transcriptPath, *file);
}
