// One poll: prune the dead receipts, then decide whether a trusted source works. Both passes share
// what the poll reads: the trusted set once, each source's name once, each receipt once, each
// process's start time once. A receipt or recipe is carried over to the next poll only when its
// file had settled before it was read (FileVersion::settledBefore), and used there only while the
// file keeps its version, so the answers are those of reading everything afresh; a poll in which
// nothing changed reads no file, it only looks at each one. In the same way each active folder stays
// open with its last listing, and each process's start time is kept while the process lives.
#include "sources/ActivitySourceMonitor.h"

#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/RegularFile.h"
#include "platform/RunLoop.h"
#include "sources/SourceCatalog.h"

#include <algorithm>
#include <deque>
#include <set>

using platform::RegularFile;

namespace Files = platform::Files;
using platform::FileType;

namespace {

constexpr std::string_view kToolsSuffix = ".tools";

}  // namespace

// An entry of an active folder as one poll saw it.
struct ActivitySourceMonitor::TickReceipt {
    std::string name;
    size_t source = 0;             // index into Tick::sources
    bool looked = false;           // kind (and marker) known
    std::optional<FileType> kind;  // of what is at the path; none when nothing is
    Marker* marker = nullptr;      // the receipt, when it is a regular file (held in Tick::texts)
    std::optional<Marker> refined;  // what `marker` points to when its tool's log refines it
    bool toolsCounted = false;
    bool removed = false;
};

struct ActivitySourceMonitor::Tick {
    std::set<std::string> trusted;
    struct Source {
        std::string dir;
        std::optional<bool> trusted;  // worked out when the verdict first needs it
        bool followsLog = false;      // a source whose tool keeps a session log (SessionLog.h)
    };
    std::vector<Source> sources;
    std::deque<TickReceipt> receipts;         // stable addresses
    std::vector<TickReceipt*> verdictOrder;   // non-hidden receipts in listing order
    std::unordered_map<std::int32_t, std::optional<double>> startTimes;
    std::unordered_map<std::int32_t, bool> alive;
    std::string path;  // reused for the paths of entries
    long long readStartNs = 0;  // the real wall clock before anything was looked at
    // Receipts whose text could not be read this poll: they count as the reader's default now, and
    // are read again at the next poll rather than carried to it.
    std::deque<Marker> unread;
    // What the next poll may take over, once what changed too recently is left out.
    PathMap<KnownText> texts;
    PathMap<KnownRecipe> recipes;
    PathMap<HeldFolder> folders;
    // What this poll found of the sessions, for the main thread's snapshots.
    PathMap<Refinement> refinements;
};

void ActivitySourceMonitor::evaluate() {
    Tick tick;
    tick.readStartNs = FileVersion::wallNowNs();
    tick.trusted = Settings::enabledSources();
    tick.texts.reserve(knownTexts_.size());
    tick.recipes.reserve(knownRecipes_.size());
    startTimes_.beginRound();
    pruneStaleMarkers(platform::Clock::current().wallNow(), tick);
    const bool working = computeAnyWorking(tick);
    std::erase_if(tick.texts, [&](const auto& kv) { return !kv.second.version.settledBefore(tick.readStartNs, settleNs); });
    std::erase_if(tick.recipes, [&](const auto& kv) { return !kv.second.version.settledBefore(tick.readStartNs, settleNs); });
    knownTexts_ = std::move(tick.texts);
    knownRecipes_ = std::move(tick.recipes);
    heldFolders_ = std::move(tick.folders);  // never more than maxHeldFolders
    logs_.sweep();
    startTimes_.endRound();
    // The evaluation notice goes first so the owner sees onEvaluate before onChange of the same tick;
    // it hands over the findings first, so a snapshot taken from it shows this poll's.
    auto found = std::make_shared<PathMap<Refinement>>(std::move(tick.refinements));
    postNotice([found](ActivitySourceMonitor& m) {
        m.sessionRefinements_ = std::move(*found);
        if (m.onEvaluate) m.onEvaluate();
    });
    if (working != anySourceWorking_) {
        anySourceWorking_ = working;
        postNotice([working](ActivitySourceMonitor& m) {
            if (m.onChange) m.onChange(working);
        });
    }
}

void ActivitySourceMonitor::readInTick(const OpenFolder& active, TickReceipt& r, Tick& tick) {
    if (r.looked) return;
    r.looked = true;
    auto status = active.statAt(r.name);
    if (status) r.kind = status->attributes.type;
    if (r.kind != FileType::Regular) return;

    // As readMarker reads it, the text taken over from the last poll while the file is the same one.
    tick.path.assign(active.path()).append("/").append(r.name);
    auto known = knownTexts_.find(std::string_view(tick.path));
    if (known != knownTexts_.end() && known->second.version == status->version) {
        r.marker = &tick.texts.insert(knownTexts_.extract(known)).position->second.marker;
    } else {
        Marker m;
        m.url = tick.path;
        // The version was taken before this read: a file rewritten meanwhile has another version by
        // the next poll, which reads it again. A read that failed (out of descriptors for a moment,
        // an I/O error) tells nothing of the file: it is not kept for a version it never read.
        if (readReceiptText(RegularFile::openIn(active.descriptor(), r.name), m))
            r.marker = &tick.texts.insert_or_assign(tick.path, KnownText{status->version, std::move(m)}).first->second.marker;
        else
            r.marker = &tick.unread.emplace_back(std::move(m));
    }
    r.marker->mtime = status->attributes.modificationTime;
    r.marker->toolCount = 0;  // counted only where it can matter (classifyInTick)

    // Only a session whose log may speak, or that may wait on a question, can be refined.
    const Tick::Source& source = tick.sources[r.source];
    auto tx = source.followsLog ? r.marker->fields.find("tx") : r.marker->fields.end();
    const bool logged = tx != r.marker->fields.end();
    const bool mayAsk = r.marker->pid && *r.marker->pid >= 1 && !r.marker->isExternal();
    if (!logged && !(mayAsk && r.marker->state == "waiting")) return;
    Refinement found;
    if (logged) found.said = logs_.read(Files::baseName(source.dir), tx->second);
    // A copy: what is carried to the next poll is the receipt as it stands.
    Marker view = *r.marker;
    if (found.said) refine(view, *found.said);
    if (view.state == "waiting" && sourceTrustedInTick(r.source, tick) && approvedToolRuns(view, found.said))
        found.approvedFor = stateChangedAt(*r.marker);
    if (!found.said && !found.approvedFor) return;
    r.refined = *r.marker;
    applyRefinement(*r.refined, found);
    r.marker = &*r.refined;
    tick.refinements.insert_or_assign(r.marker->url, std::move(found));
}

bool ActivitySourceMonitor::approvedToolRuns(const Marker& m, const std::optional<SessionLog::Said>& said) {
    if (m.isExternal() || !m.pid || *m.pid < 1) return false;
    // A question is about a tool that began and has not ended; a session idle after its turn asks none.
    if (toolCount(m.url, m.toolsSince) == 0) return false;
    const double changed = stateChangedAt(m);
    // Asked when the receipt changed to waiting, or when the log said so later.
    const double asked = said && said->lastAt > changed ? said->lastAt : changed;
    auto boot = platform::ProcessInfo::bootTime();
    if (!boot) return false;
    const double askedAfterBoot = afterBoot(m, asked, *boot);
    const double now = platform::ProcessInfo::timeAfterBoot();
    // The client is the process that wrote the receipt: a pid taken over since has no children of it.
    for (const auto& c : platform::ProcessInfo::children(*m.pid, afterBoot(m, m.mtime + PID_START_SLACK, *boot)))
        if (c.startAfterBoot > askedAfterBoot && c.startAfterBoot <= now - APPROVED_TOOL_MIN_SECS) return true;
    return false;
}

ActivitySourceMonitor::MarkerClass ActivitySourceMonitor::classifyInTick(TickReceipt& r, double now, Tick& tick) {
    Marker& m = *r.marker;
    if (!r.toolsCounted && toolsCanMatter(m, now)) {
        m.toolCount = toolCount(m.url, m.toolsSince);
        r.toolsCounted = true;
    }
    return classify(m, now, [&](std::int32_t pid, double mtime) {
        auto start = tick.startTimes.find(pid);
        if (start == tick.startTimes.end())
            start = tick.startTimes.emplace(pid, procStartTime ? procStartTime(pid) : startTimes_.startTime(pid)).first;
        return ownsMarker(start->second, mtime, [&] {
            auto alive = tick.alive.find(pid);
            if (alive == tick.alive.end()) alive = tick.alive.emplace(pid, pidAlive(pid)).first;
            return alive->second;
        });
    });
}

const ActivitySourceMonitor::HeldFolder* ActivitySourceMonitor::activeFolderInTick(const OpenFolder& sources,
                                                                                  const std::string& sourceName, Tick& tick,
                                                                                  std::optional<HeldFolder>& passing) {
    std::string path = Files::join(Files::join(sourcesDir_, sourceName), "active");
    // What the path names now; a link is reported as one and never followed.
    auto now = sources.statAt(sourceName + "/active");
    if (!now || now->attributes.type != FileType::Directory) return nullptr;
    // False when the folder cannot be listed: then it shows nothing this poll, and neither it nor an
    // empty listing is kept, which would hide its receipts for as long as the folder stood still.
    auto list = [&](HeldFolder& held, const FileVersion& version) {
        // The version is taken before the listing: a folder changed meanwhile has another by the next
        // poll. A folder keeps its inode and size as entries come and go, so two changes within the
        // timestamp granularity can leave its version as it was: a listing is kept only once the
        // folder had settled for the full margin, whatever margin the files are given.
        auto entries = held.folder.entries(/*includeHidden=*/true);
        if (!entries) return false;
        held.listedAt = version;
        held.listingSettled = version.settledBefore(tick.readStartNs);
        held.entries = std::move(*entries);
        return true;
    };
    auto known = heldFolders_.find(std::string_view(path));
    if (known != heldFolders_.end() && known->second.identity.device == now->version.device &&
        known->second.identity.inode == now->version.inode) {
        auto at = tick.folders.insert(heldFolders_.extract(known)).position;
        HeldFolder& held = at->second;
        if (!(held.listingSettled && held.listedAt == now->version) && !list(held, now->version)) {
            tick.folders.erase(at);
            return nullptr;
        }
        return &held;
    }
    auto folder = OpenFolder::openToList(path, /*refuseLink=*/true);
    if (!folder) return nullptr;
    // What was opened, which the path may no longer name: that is what is listed and held.
    auto opened = folder->status();
    if (!opened) return nullptr;
    HeldFolder fresh{std::move(*folder), opened->version, {}, false, {}};
    if (!list(fresh, opened->version)) return nullptr;
    // Beyond the folders held from poll to poll, one is open only while the poll goes through it:
    // holding every source's folder at once would take a descriptor each, and with enough sources
    // every open of the process (this poll's own first) would fail.
    if (tick.folders.size() >= maxHeldFolders) return &passing.emplace(std::move(fresh));
    auto [at, added] = tick.folders.try_emplace(std::move(path), std::move(fresh));
    if (!added) return nullptr;  // the same source met twice in one listing cannot happen; be safe
    return &at->second;
}

bool ActivitySourceMonitor::sourceTrustedInTick(size_t index, Tick& tick) {
    auto& source = tick.sources[index];
    if (source.trusted) return *source.trusted;
    // By the recipe's name, else the folder's own; the recipe is read again only once it changed.
    std::optional<std::string> name;
    if (auto status = OpenFolder::statPath(Files::join(source.dir, SourceCatalog::recipeFileName))) {
        auto known = knownRecipes_.find(std::string_view(source.dir));
        if (known != knownRecipes_.end() && known->second.version == status->version) {
            name = known->second.name;
        } else if (auto rec = SourceCatalog::record(source.dir)) {
            name = rec->name;
        }
        tick.recipes.insert_or_assign(source.dir, KnownRecipe{status->version, name});
    }
    source.trusted = tick.trusted.contains(name ? *name : Files::baseName(source.dir));
    return *source.trusted;
}

bool ActivitySourceMonitor::shouldPruneMarker(TickReceipt& r, double now, Tick& tick) {
    return r.marker && classifyInTick(r, now, tick) == MarkerClass::dead;
}

void ActivitySourceMonitor::pruneStaleMarkers(double now, Tick& tick) {
    // The sources folder may be a link; what lies below a source's own folder may not.
    auto sources = OpenFolder::openToList(sourcesDir_, /*refuseLink=*/false);
    auto sourceEntries = sources ? sources->entries(/*includeHidden=*/false) : std::nullopt;
    if (!sourceEntries) return;
    // Dead receipts go whatever their source, trusted or not; hidden source folders are never touched.
    for (const auto& source : *sourceEntries) {
        // Through a linked source or active folder we would delete the user's own files, so neither
        // is followed. A plain file's "active" cannot be opened and contributes nothing.
        if (sources->typeOf(source) == FileType::Symlink) continue;
        std::optional<HeldFolder> passing;  // an active folder not held: closed once it is gone through
        const HeldFolder* held = activeFolderInTick(*sources, source.name, tick, passing);
        if (!held) continue;
        const OpenFolder* active = &held->folder;
        const size_t sourceIndex = tick.sources.size();
        tick.sources.push_back({Files::join(sourcesDir_, source.name), std::nullopt, SessionLog::follows(source.name)});

        const auto& entries = held->entries;
        // One record per entry, made when first needed: a tools folder may ask for its receipt
        // before the listing reaches it.
        std::vector<TickReceipt*> seen(entries.size(), nullptr);
        auto fresh = [&](const std::string& name) -> TickReceipt& {
            TickReceipt& r = tick.receipts.emplace_back();
            r.name = name;
            r.source = sourceIndex;
            return r;
        };
        auto entryAt = [&](size_t i) -> TickReceipt& {
            if (!seen[i]) seen[i] = &fresh(entries[i].name);
            return *seen[i];
        };
        auto receiptNamed = [&](const std::string& name) -> TickReceipt& {
            auto at = std::lower_bound(entries.begin(), entries.end(), name,
                                       [](const OpenFolder::Entry& e, const std::string& n) { return e.name < n; });
            if (at != entries.end() && at->name == name) return entryAt(static_cast<size_t>(at - entries.begin()));
            return fresh(name);  // not listed (made since, or never there): looked at on its own
        };

        std::string path;
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string& name = entries[i].name;
            path.assign(active->path()).append("/").append(name);
            if (name == ".DS_Store") {
                Files::removeItemQuietly(path);
                continue;
            }
            // Folders and links are told apart by the listing; what may be a receipt is looked at
            // (and read) once, which tells its kind for certain.
            auto type = entries[i].type;
            if (!type || type == FileType::Regular) {
                readInTick(*active, entryAt(i), tick);
                type = entryAt(i).kind;
            }
            if (type == FileType::Directory && name.ends_with(kToolsSuffix)) {
                TickReceipt& r = receiptNamed(name.substr(0, name.size() - kToolsSuffix.size()));
                readInTick(*active, r, tick);
                pruneToolMarkers(path);
                if (!r.kind || shouldPruneMarker(r, now, tick)) Files::removeItemQuietly(path);
                // A hook may be making its tool's entry at this moment: the folder goes only while empty.
                else if (isDirectoryEmpty(path)) Files::removeEmptyDirectoryQuietly(path);
            } else if (type == FileType::Regular) {
                TickReceipt& r = entryAt(i);
                if (shouldPruneMarker(r, now, tick)) {
                    // Each deletion's failure is its own: the tools folder goes even if the receipt stayed.
                    Files::removeItemQuietly(path);
                    Files::removeItemQuietly(path + std::string(kToolsSuffix));
                    r.removed = true;
                }
                if (name.front() != '.') tick.verdictOrder.push_back(&r);
            }
            // Anything else (another folder, a link, an entry of unknown kind) is left alone.
        }
    }
}

bool ActivitySourceMonitor::computeAnyWorking(Tick& tick) {
    const double now = platform::Clock::current().wallNow();
    for (TickReceipt* receipt : tick.verdictOrder) {
        if (receipt->removed) continue;
        // Trust first; a source's name comes from its recipe, looked at only for sources with receipts.
        if (!sourceTrustedInTick(receipt->source, tick)) continue;
        if (classifyInTick(*receipt, now, tick) == MarkerClass::working) return true;
    }
    return false;
}
