// The session list and the token count of a session's transcript.
#include "sources/ActivitySourceMonitor.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/RegularFile.h"
#include "platform/RunLoop.h"
#include "sources/OpenFolder.h"
#include "sources/ReceiptKeys.h"
#include "sources/TranscriptTokenCounter.h"

#include <algorithm>
#include <unistd.h>

using platform::RegularFile;

namespace Files = platform::Files;
using platform::FileType;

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

// Whether the listing of an active folder (sorted by name) shows an entry at the place of receipt
// `name`'s tools folder. Without one the receipt has no tool in flight, and nothing is counted.
bool hasToolsFolder(const std::vector<OpenFolder::Entry>& entries, const std::string& name) {
    const std::string tools = name + ".tools";
    auto at = std::lower_bound(entries.begin(), entries.end(), tools,
                               [](const OpenFolder::Entry& e, const std::string& n) { return e.name < n; });
    return at != entries.end() && at->name == tools;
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
    s.cwd = field(m, ReceiptKeys::cwd);
    s.terminal = field(m, ReceiptKeys::term);
    s.transcriptPath = field(m, ReceiptKeys::tx);
    s.signal = field(m, "signal");
    s.detail = field(m, "detail");
    s.mtime = m.mtime;
    s.working = working;
    // An approved tool that no hook told of is one in flight.
    s.toolsInFlight = working && s.state != "waiting" ? std::max(m.toolCount, m.toolRunning ? 1 : 0) : 0;
    s.isExternal = m.isExternal();
    return s;
}

std::vector<ActivitySourceSession> ActivitySourceMonitor::snapshotSessions() const {
    TOVREL_ASSERT_MAIN_THREAD();  // what it carries over is the main thread's alone
    const long long readStartNs = FileVersion::wallNowNs();
    const double now = platform::Clock::current().wallNow();
    std::vector<ActivitySourceSession> sessions;
    // What the next call may take over.
    PathMap<KnownText> texts;
    PathMap<KnownListing> listings;
    texts.reserve(sessionTexts_.size());
    listings.reserve(sessionListings_.size());
    sessionStartTimes_.beginRound();
    // A start time held is that of a process that had not exited when this call began; only one
    // not held is looked up in the process table, as the poll does.
    auto owns = [this](std::int32_t pid, double mtime) {
        if (procStartTime) return pidOwnsMarker(pid, mtime);
        return ownsMarker(sessionStartTimes_.startTime(pid), mtime, [pid] { return pidAlive(pid); });
    };

    // As markerURLs() lists them: the non-hidden entries of each source's own "active" folder, never
    // one reached through a link. Everything below the sources folder is looked at relative to it,
    // by a source folder's name that the listing shows to be a folder.
    auto sources = OpenFolder::openToList(sourcesDir_, /*refuseLink=*/false);
    if (auto sourceEntries = sources ? sources->entries(/*includeHidden=*/false) : std::nullopt) {
        for (const auto& source : *sourceEntries) {
            if (sources->typeOf(source) != FileType::Directory) continue;  // a file beside the sources, or a link
            const std::string activeName = source.name + "/active";
            const auto activeStatus = sources->statAt(activeName);
            if (!activeStatus || activeStatus->type != FileType::Directory) continue;
            const std::string activeDir = Files::join(Files::join(sourcesDir_, source.name), "active");

            const std::vector<OpenFolder::Entry>* entries = nullptr;
            if (auto known = sessionListings_.find(std::string_view(activeDir));
                known != sessionListings_.end() && known->second.version == activeStatus->version) {
                entries = &listings.insert(sessionListings_.extract(known)).position->second.entries;
            } else {
                // The version was taken before the listing: a folder changed meanwhile has another one
                // at the next call.
                // A folder that cannot be listed shows nothing this time, and nothing of it is kept:
                // its empty listing would hide its sessions for as long as the folder stood still.
                auto active = OpenFolder::openToList(activeDir, /*refuseLink=*/true);
                auto listed = active ? active->entries(/*includeHidden=*/false) : std::nullopt;
                if (!listed) continue;
                KnownListing kept{activeStatus->version, std::move(*listed)};
                entries = &listings.insert_or_assign(activeDir, std::move(kept)).first->second.entries;
            }

            std::optional<bool> trusted;  // asked once the source shows a receipt
            for (const auto& entry : *entries) {
                if (entry.type && *entry.type != FileType::Regular) continue;
                // A receipt the queue prunes meanwhile reads as absent and is left out.
                const auto status = sources->statAt(activeName + "/" + entry.name);
                if (!status || status->type != FileType::Regular) continue;
                std::string url = Files::join(activeDir, entry.name);
                if (!trusted) trusted = sourceEnabled(url);
                if (!*trusted) break;

                Marker fresh;
                Marker* marker = &fresh;
                if (auto known = sessionTexts_.find(std::string_view(url));
                    known != sessionTexts_.end() && known->second.version == status->version) {
                    marker = &texts.insert(sessionTexts_.extract(known)).position->second.marker;
                } else {
                    fresh.url = std::move(url);
                    // As for the folder, the version was taken before this read. A text that could not
                    // be read is not carried over. Only a regular file opens, never through a link.
                    if (readReceiptText(RegularFile::open(fresh.url), fresh)) {
                        auto& kept = texts.insert_or_assign(fresh.url, KnownText{status->version, fresh}).first->second;
                        marker = &kept.marker;
                    }
                }
                marker->mtime = status->modificationTime;
                Marker refined;
                if (auto found = sessionRefinements_.find(std::string_view(marker->url)); found != sessionRefinements_.end()) {
                    // A copy: what is carried to the next call is the receipt as it stands.
                    refined = *marker;
                    applyRefinement(refined, found->second);
                    marker = &refined;
                }
                marker->toolCount = hasToolsFolder(*entries, entry.name) ? toolCount(marker->url, marker->toolsSince) : 0;
                const MarkerClass c = classify(*marker, now, owns);
                if (c == MarkerClass::dead) continue;
                sessions.push_back(makeSession(*marker, c == MarkerClass::working));
            }
        }
    }

    std::erase_if(texts, [&](const auto& kv) { return !kv.second.version.settledBefore(readStartNs, settleNs); });
    // A folder keeps its version when entries come and go within its times' granularity, as a test
    // making receipts one after the other does: its listing waits for the full margin, always.
    std::erase_if(listings, [&](const auto& kv) { return !kv.second.version.settledBefore(readStartNs); });
    sessionTexts_ = std::move(texts);
    sessionListings_ = std::move(listings);
    sessionStartTimes_.endRound();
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
        return RegularFile::openIn(parent->descriptor(), Files::baseName(path));
    }();
    if (!file || file->size() > MAX_TRANSCRIPT_BYTES) return std::nullopt;

    return transcriptCounter().count(transcriptPath, *file);
}

TranscriptTokenCounter& ActivitySourceMonitor::transcriptCounter() {
    // Main thread only, like its callers. Never destroyed, so the end of the process waits on no queue.
    static TranscriptTokenCounter& counter = *new TranscriptTokenCounter;
    return counter;
}
