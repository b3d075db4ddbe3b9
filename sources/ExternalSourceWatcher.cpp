// The watcher's life cycle, its poll, and the heartbeat receipts it writes and sweeps.

#include "sources/ExternalSourceWatcher.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "sources/BundledSources.h"
#include "sources/SourceCatalog.h"


namespace Files = platform::Files;

// --- Life cycle and poll.

void ExternalSourceWatcher::start() {
    TOVREL_ASSERT_MAIN_THREAD();
    sources_ = loadConfig();
    // The timer is a member, so destroying the watcher invalidates it: its action never outlives us.
    timer_.schedule(POLL, [this] { poll(); }, platform::RunLoopMode::Common, POLL);
    poll();
}

void ExternalSourceWatcher::stop() {
    TOVREL_ASSERT_MAIN_THREAD();
    timer_.invalidate();
    removeAllExternal();
}

std::vector<ExternalSourceWatcher::Source> ExternalSourceWatcher::loadConfig() const {
    std::vector<Source> out;
    for (const auto& record : loadRecords()) {
        if (auto s = source(record)) out.push_back(std::move(*s));
    }
    if (out.empty()) {
        out = defaults();
        out.insert(out.end(), reportedSources().begin(), reportedSources().end());
    }
    return out;
}

void ExternalSourceWatcher::poll() {
    TOVREL_ASSERT_MAIN_THREAD();
    sources_ = loadConfig();
    if (!Settings::autoSourceEnabled()) {
        removeAllExternal();
        return;
    }
    for (const auto& s : sources_) {
        // A built-in reported source reports through its hooks; a heartbeat of ours would fake it.
        if (bundledReportedSourceNames().contains(s.name)) {
            removeHeartbeat(s);
        } else if (Settings::isSourceEnabled(s.name) && isActive(s)) {
            writeHeartbeat(s);
        } else {
            removeHeartbeat(s);
        }
    }
}

// --- Sources from recipes and from the built-in table.

std::optional<ExternalSourceWatcher::Source> ExternalSourceWatcher::source(const SourceRecord& record) {
    if (record.type.empty()) return std::nullopt;
    const platform::Json& raw = record.raw;
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!raw.is_object()) return std::nullopt;
        auto it = raw.find(key);
        if (it == raw.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A JSON number, or a Boolean as 1 or 0, as the platform's number bridging reads it.
    auto number = [&](const char* key, double fallback) {
        if (!raw.is_object()) return fallback;
        auto it = raw.find(key);
        if (it == raw.end()) return fallback;
        if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
        if (it->is_number()) return it->get<double>();
        return fallback;
    };
    return Source{record.name,         record.displayName,     record.folderSlug,   record.type,
                  text("path"),        text("match"),          text("activePattern"), text("idlePattern"),
                  number("minCpu", 0), number("freshSecs", 45)};
}

const std::vector<ExternalSourceWatcher::Source>& ExternalSourceWatcher::defaults() {
    static const std::vector<Source> list = [] {
        std::vector<Source> out;
        for (const auto& row : BundledSources::observed()) {
            // Every observed row carries a recipe; one without would have nothing to probe.
            if (!row.recipe) continue;
            const auto& r = *row.recipe;
            out.push_back(Source{row.key, row.displayName, std::nullopt, r.type, r.path, r.match, r.activePattern,
                                 r.idlePattern, r.minCpu, r.freshSecs});
        }
        return out;
    }();
    return list;
}

const std::vector<ExternalSourceWatcher::Source>& ExternalSourceWatcher::reportedSources() {
    static const std::vector<Source> list = [] {
        std::vector<Source> out;
        for (const auto& row : BundledSources::reported()) {
            out.push_back(Source{row.key, row.displayName, std::nullopt, "reported", std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, 0, 0});
        }
        return out;
    }();
    return list;
}

const std::set<std::string>& ExternalSourceWatcher::bundledSourceNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        for (const auto& row : BundledSources::all()) out.insert(row.key);
        return out;
    }();
    return names;
}

const std::set<std::string>& ExternalSourceWatcher::bundledReportedSourceNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        for (const auto& row : BundledSources::reported()) out.insert(row.key);
        return out;
    }();
    return names;
}

// --- Heartbeats.

std::string ExternalSourceWatcher::sourcesFolderURL() { return SourceCatalog::defaultDirectory(); }

std::string ExternalSourceWatcher::sourceFolderURL(const Source& s) {
    return Files::join(sourcesFolderURL(), s.folderSlug ? *s.folderSlug : slug(s.name, s.displayName));
}

std::string ExternalSourceWatcher::heartbeatURL(const Source& s) {
    return Files::join(Files::join(sourceFolderURL(s), "active"), "state");
}

void ExternalSourceWatcher::writeHeartbeat(const Source& s) const {
    // Through a linked source or active folder the heartbeat would land in a folder of the user's.
    if (!SourceCatalog::isOwnSourceFolder(sourceFolderURL(s))) return;
    const std::string path = heartbeatURL(s);
    try {
        Files::createDirectories(Files::dirName(path), 0700);
    } catch (const platform::FileError&) {
        // The write below fails too and is ignored the same way.
    }
    try {
        // Rewritten even when unchanged: the new date is what keeps the receipt fresh. A link put
        // at the heartbeat's place is replaced, never written through.
        Files::writeAtomically(path, heartbeatText(s), 0644, /*followLink=*/false);
    } catch (const platform::FileError&) {
        // Best effort: the next poll writes again.
    }
}

void ExternalSourceWatcher::removeHeartbeat(const Source& s) {
    // A "state" reached through a linked folder is the user's file, not our heartbeat.
    if (SourceCatalog::isOwnSourceFolder(sourceFolderURL(s))) Files::removeItemQuietly(heartbeatURL(s));
}

void ExternalSourceWatcher::removeAllExternal() const {
    for (const auto& s : sources_) {
        if (!bundledReportedSourceNames().contains(s.name)) removeHeartbeat(s);
    }
    removeObservedStateMarkers();
}

void ExternalSourceWatcher::removeObservedStateMarkers() {
    const std::string root = sourcesFolderURL();
    for (const auto& entry : Files::list(root, /*includeHidden=*/false)) {
        const std::string folder = Files::join(root, entry);
        if (!SourceCatalog::isOwnSourceFolder(folder)) continue;
        const std::string path = Files::join(Files::join(folder, "active"), "state");
        if (observedMarker(path)) Files::removeItemQuietly(path);
    }
}
