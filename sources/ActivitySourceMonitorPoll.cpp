// One poll: source by source, prune the dead receipts, then decide whether a trusted one works, while
// the source's receipts are at hand. Both share what the poll reads: each source's name once, each
// receipt once, each process's start time once.
// A receipt or recipe is carried over to the next poll only when its file had settled before it was
// read (FileVersion::settledBefore), and used there only while the file keeps its version, so the
// answers are those of reading everything afresh; a poll in which nothing changed reads no file, it
// only looks at each one. In the same way the sources folder and each active folder stay open with
// their last listings, each process's start time is kept while the process lives, and the trusted set
// while the preferences store keeps its version.
//
// What is kept is found by the order of the listings, not by path: the sources folder's listing and
// each active folder's are sorted by name, and so are the sources and receipts kept, so a poll walks
// them side by side. A poll makes no path of a receipt it had read before.
#include "sources/ActivitySourceMonitor.h"

#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/RegularFile.h"
#include "platform/RunLoop.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "sources/ApprovedTool.h"
#include "sources/BundledSources.h"
#include "sources/ReceiptKeys.h"
#include "sources/SourceCatalog.h"

#include <algorithm>

using platform::RegularFile;

namespace Files = platform::Files;
using platform::FileType;
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kToolsSuffix = ".tools";

const BundledSource* reportedRow(std::string_view slug) {
    const auto& rows = BundledSources::reported();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const BundledSource& r) { return r.slug == slug; });
    return row == rows.end() ? nullptr : &*row;
}

template <class T>
auto byName(std::vector<T>& sorted, std::string_view name) {
    return std::lower_bound(sorted.begin(), sorted.end(), name, [](const T& e, std::string_view n) { return e.name < n; });
}

}  // namespace

ActivitySourceMonitor::PolledSource::PolledSource(const std::string& sourcesDir, const std::string& name)
    : slug(name),
      dir(Files::join(sourcesDir, name)),
      activeName(name + "/active"),
      activePath(Files::join(dir, "active")),
      recipeEntry(name + "/" + SourceCatalog::recipeFileName),
      followsLog(SessionLog::follows(name)) {}

void ActivitySourceMonitor::evaluate() {
    readStartNs_ = FileVersion::wallNowNs();
    // The version first: a change made while the set is read gives the next poll another one.
    if (const std::uint64_t version = Settings::version(); version != trustedVersion_) {
        trusted_ = Settings::enabledSources();
        trustedVersion_ = version;
    }
    unlisted_.clear();
    verdict_ = {};
    ++pollNumber_;
    lastAsked_ = nullptr;
    if (askedProcesses_.size() > maxAskedProcesses) askedProcesses_.clear();
    startTimes_.beginRound();
    const double now = platform::Clock::current().wallNow();
    pruneStaleMarkers(now);
    const bool working = verdict_.working || verdict_.workedSinceLastPoll;
    lastPollAt_ = now;
    // The sources met in this poll are the ones kept; the others let go of their folders now.
    std::erase_if(sources_, [](const PolledSource& source) { return !source.inPoll; });
    logs_.sweep();
    startTimes_.endRound();
    // The evaluation notice goes first so the owner sees onEvaluate before onChange of the same tick;
    // it hands over the findings first, so a snapshot taken from it shows this poll's.
    auto found = std::make_shared<PathMap<Refinement>>(std::move(pollRefinements_));
    pollRefinements_.clear();  // moved from: empty, in a state the next poll may use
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

void ActivitySourceMonitor::readInPoll(const OpenFolder& active, PolledSource& source, PolledReceipt& r) {
    if (r.looked) return;
    r.looked = true;
    auto status = active.statAt(r.name);
    if (status) r.kind = status->type;
    if (r.kind != FileType::Regular) {
        r.readAt.reset();
        return;
    }

    // As readMarker reads it, the text taken over from the last poll while the file is the same one.
    if (!(r.readAt && *r.readAt == status->version)) {
        r.readAt.reset();
        r.marker = Marker{};
        r.marker.url.assign(active.path()).append("/").append(r.name);
        // The version was taken before this read: a file rewritten meanwhile has another version by
        // the next poll, which reads it again. A read that failed (out of descriptors for a moment,
        // an I/O error) tells nothing of the file: it is not kept for a version it never read.
        if (readReceiptText(RegularFile::openIn(active.descriptor(), r.name), r.marker) &&
            status->version.settledBefore(readStartNs_, settleNs))
            r.readAt = status->version;
        r.external = r.marker.isExternal();
        const bool waiting = r.marker.state && std::string_view(*r.marker.state) == "waiting"sv;
        r.asking = waiting && r.marker.fields.count(ReceiptKeys::asked) != 0;
        r.since = writtenMoment(r.marker, ReceiptKeys::since);
        // The configuration is read once for each change of the receipt, and only where the tool
        // waits for hooks at the turn's end.
        r.turnEndHooks.clear();
        r.turnEndHooksSecs = 0;
        const BundledSource* row = waiting && !r.asking && !r.external && r.marker.pid && *r.marker.pid >= 1
                                       ? reportedRow(source.slug) : nullptr;
        if (row && !row->turnEndEvents.empty()) {
            auto cwd = r.marker.fields.find(ReceiptKeys::cwd);
            for (auto& hook : ApprovedTool::configured(*row, Files::homeDirectory(),
                                                        cwd == r.marker.fields.end() ? std::string() : cwd->second))
                // Tovrel's own entry is no hook the turn waits on: a session with no other reads no process.
                if (std::find(row->turnEndEvents.begin(), row->turnEndEvents.end(), hook.event) != row->turnEndEvents.end() &&
                    hook.command.find(ActivitySourceHookInstaller::marker) == std::string::npos) {
                    r.turnEndHooksSecs = std::max(r.turnEndHooksSecs, hook.timeoutSecs);
                    r.turnEndHooks.push_back(std::move(hook));
                }
        }
    }
    Marker& m = r.marker;
    r.view = &m;
    m.mtime = status->modificationTime;
    m.toolCount = 0;  // counted only where it can matter (classifyInPoll)
    // A question is new when the last poll did not read this receipt asking too; the hooks write
    // one again as it stands (another hook of the same question, a reminder).
    r.askedSinceLastPoll = r.asking && r.askingAt + 1 != pollNumber_;
    r.askingAt = r.asking ? pollNumber_ : 0;

    // Only a session whose log may speak, or that may wait on a question, can be refined. A question
    // is about a tool in flight, whose entry is in the receipt's tools folder: without that folder in
    // the listing nothing can be approved, and the process table is not read. (A folder made since
    // the listing is seen at the next poll.)
    auto tx = source.followsLog ? m.fields.find(ReceiptKeys::tx) : m.fields.end();
    const bool logged = tx != m.fields.end();
    const bool mayAsk = m.pid && *m.pid >= 1 && !r.external && r.toolsListed;
    // A turn's end whose hooks the tool may still run: within the longest time-out among them.
    const bool mayHook = !r.turnEndHooks.empty() && double(readStartNs_) / 1e9 < stateChangedAt(m) + r.turnEndHooksSecs;
    if (!logged && !mayHook && !(mayAsk && m.state && std::string_view(*m.state) == "waiting"sv)) return;
    Refinement found;
    if (logged) found.said = logs_.read(source.slug, tx->second);
    // Refined apart: what is carried to the next poll is the receipt as it stands.
    if (found.said) {
        r.refined = std::make_unique<Marker>(m);
        refine(*r.refined, *found.said);
    }
    const Marker& asked = r.refined ? *r.refined : m;
    // Either works as the approved tool does: the receipt's change of state is what it refines.
    if (asked.state == "waiting" && (mayAsk || mayHook) && sourceTrustedInPoll(source) &&
        ((mayAsk && approvedToolRuns(asked, found.said, source.slug)) ||
         (mayHook && turnEndHookRuns(asked, r.turnEndHooks, reportedRow(source.slug)->turnEndEvents))))
        found.approvedFor = stateChangedAt(m);
    if (!found.said && !found.approvedFor) return;
    if (!r.refined) r.refined = std::make_unique<Marker>(m);
    applyApprovedTool(*r.refined, found.approvedFor);
    r.view = r.refined.get();
    pollRefinements_.insert_or_assign(m.url, std::move(found));
}

bool ActivitySourceMonitor::approvedToolRuns(const Marker& m, const std::optional<SessionLog::Said>& said,
                                             const std::string& slug) {
    if (m.isExternal() || !m.pid || *m.pid < 1) return false;
    // Only a question the tool asked stands: a tool an interrupt left in flight (the tool fires only
    // its interrupt's hook) is waited on by nobody, and what its client runs then (its status line,
    // a hook) approves nothing.
    if (!m.fields.count(ReceiptKeys::asked)) return false;
    // A question is about a tool that began and has not ended; a session idle after its turn asks none.
    if (toolCount(m.url, m.toolsSince) == 0) return false;
    const double changed = stateChangedAt(m);
    // Asked when the receipt changed to waiting, or when the log said so later.
    const double asked = said && said->lastAt > changed ? said->lastAt : changed;
    auto boot = platform::ProcessInfo::bootTime();
    if (!boot) return false;
    const ApprovedTool::Question question{.askedAfterBoot = afterBoot(m, asked, *boot),
                                          .nowAfterBoot = platform::ProcessInfo::timeAfterBoot(),
                                          .minimumAge = APPROVED_TOOL_MIN_SECS};
    const std::string home = Files::homeDirectory();
    auto commands = [&] {
        const BundledSource* row = reportedRow(slug);
        if (!row) return std::vector<std::string>{};
        auto cwd = m.fields.find(ReceiptKeys::cwd);
        return ApprovedTool::configuredCommands(*row, home, cwd == m.fields.end() ? std::string() : cwd->second);
    };
    // The client is the process that wrote the receipt: a pid taken over since has no children of it.
    const auto children = ApprovedTool::children(*m.pid, afterBoot(m, m.mtime + PID_START_SLACK, *boot), question.askedAfterBoot);
    return ApprovedTool::runs(question, children, commands, home);
}

bool ActivitySourceMonitor::turnEndHookRuns(const Marker& m, const std::vector<ApprovedTool::Configured>& hooks,
                                            const std::vector<std::string>& events) {
    if (m.isExternal() || !m.pid || *m.pid < 1) return false;
    auto boot = platform::ProcessInfo::bootTime();
    if (!boot) return false;
    const double ended = afterBoot(m, stateChangedAt(m), *boot);
    const auto children = ApprovedTool::children(*m.pid, afterBoot(m, m.mtime + PID_START_SLACK, *boot), ended - TURN_END_HOOK_SLACK);
    return ApprovedTool::turnEndHookRuns(platform::ProcessInfo::timeAfterBoot(), children, hooks, events, Files::homeDirectory());
}

// Inline: the verdict asks again of every receipt the pruning classified.
inline ActivitySourceMonitor::MarkerClass ActivitySourceMonitor::classifyInPoll(PolledReceipt& r, double now) {
    // Time counts only through freshness (the tools too: toolsCanMatter), and the owners' answers are
    // this poll's.
    const bool fresh = now - r.view->mtime < STALE_CEILING;
    if (r.classified && r.classifiedFresh == fresh) return *r.classified;
    return classifyAfreshInPoll(r, fresh, now);
}

ActivitySourceMonitor::MarkerClass ActivitySourceMonitor::classifyAfreshInPoll(PolledReceipt& r, bool fresh, double now) {
    Marker& m = *r.view;
    if (!r.toolsCounted && toolsCanMatter(m, now)) {
        m.toolCount = toolCount(m.url, m.toolsSince);
        r.toolsCounted = true;
    }
    r.classifiedFresh = fresh;
    return *(r.classified = classify(m, now, [&](std::int32_t pid, double mtime) {
        AskedProcess& asked = askedInPoll(pid);
        return ownsMarker(asked.start, mtime, [&] {
            if (!asked.alive) asked.alive = pidAlive(pid);
            return *asked.alive;
        });
    }));
}

ActivitySourceMonitor::AskedProcess& ActivitySourceMonitor::askedAgainInPoll(std::int32_t pid) {
    // The map's entries stay where they are as it grows, so the one at hand stays valid all the poll.
    AskedProcess& asked = askedProcesses_[pid];
    if (asked.poll != pollNumber_)
        asked = {pollNumber_, procStartTime ? procStartTime(pid) : startTimes_.startTime(pid), std::nullopt};
    lastAskedPid_ = pid;
    lastAsked_ = &asked;
    return asked;
}

bool ActivitySourceMonitor::listInPoll(const OpenFolder& folder, PolledSource& source) {
    auto entries = folder.entries(/*includeHidden=*/true);
    if (!entries) return false;
    // What was known of each entry goes with its name into the new listing; both are sorted by name.
    std::vector<PolledReceipt> listed;
    listed.reserve(entries->size());
    auto known = source.receipts.begin();
    for (auto& entry : *entries) {
        while (known != source.receipts.end() && known->name < entry.name) ++known;
        if (known != source.receipts.end() && known->name == entry.name) listed.push_back(std::move(*known));
        else listed.push_back(PolledReceipt{.name = std::move(entry.name)});
        listed.back().listedType = entry.type;
        listed.back().toolsListed = false;
    }
    for (const auto& entry : listed) {
        if (!entry.name.ends_with(kToolsSuffix)) continue;
        const std::string_view owner = std::string_view(entry.name).substr(0, entry.name.size() - kToolsSuffix.size());
        if (auto at = byName(listed, owner); at != listed.end() && at->name == owner) {
            at->toolsListed = true;
            if (at->toolsListedFrom == 0 || at->toolsRemoved) at->toolsListedFrom = pollNumber_;
        }
    }
    for (auto& entry : listed) {
        if (!entry.toolsListed) entry.toolsListedFrom = 0;
        entry.toolsRemoved = false;
    }
    source.receipts = std::move(listed);
    return true;
}

template <class List>
const OpenFolder* ActivitySourceMonitor::folderInPoll(HeldFolder& held, const std::optional<OpenFolder::Status>& now,
                                                      const std::string& path, bool refuseLink, bool mayHold,
                                                      std::optional<OpenFolder>& passing, List&& list) {
    // The version is taken before the listing: a folder changed meanwhile has another by the next
    // poll. A folder keeps its inode and size as entries come and go, so two changes within the
    // timestamp granularity can leave its version as it was: a listing is kept only once the folder
    // had settled for the full margin, whatever margin the files are given.
    auto listAt = [&](const OpenFolder& folder, const FileVersion& version) {
        if (!list(folder)) return false;
        held.listedAt = version;
        held.listingSettled = version.settledBefore(readStartNs_);
        return true;
    };
    if (!now || now->type != FileType::Directory) return nullptr;
    if (held.folder && held.identity.device == now->version.device && held.identity.inode == now->version.inode) {
        if (!(held.listingSettled && held.listedAt == now->version) && !listAt(*held.folder, now->version)) return nullptr;
        return &*held.folder;
    }
    held.folder.reset();
    auto folder = OpenFolder::openToList(path, refuseLink);
    if (!folder) return nullptr;
    // What was opened, which the path may no longer name: that is what is listed and held.
    auto opened = folder->status();
    if (!opened || !listAt(*folder, opened->version)) return nullptr;
    held.identity = opened->version;
    if (!mayHold) return &passing.emplace(std::move(*folder));
    return &held.folder.emplace(std::move(*folder));
}

const OpenFolder* ActivitySourceMonitor::activeFolderInPoll(const OpenFolder& sources, PolledSource& source, size_t& held,
                                                            std::optional<OpenFolder>& passing) {
    // What the path names now; a link is reported as one and never followed. Beyond the folders held
    // from poll to poll, one is open only while the poll goes through it: holding every source's
    // folder at once would take a descriptor each, and with enough sources every open of the process
    // (this poll's own first) would fail.
    const OpenFolder* folder = folderInPoll(source.active, sources.statAt(source.activeName), source.activePath,
                                            /*refuseLink=*/true, held < maxHeldFolders, passing,
                                            [&](const OpenFolder& f) { return listInPoll(f, source); });
    if (folder && source.active.folder && folder == &*source.active.folder) ++held;
    return folder;
}

ActivitySourceMonitor::PolledReceipt& ActivitySourceMonitor::receiptNamed(PolledSource& source, std::string_view name) {
    auto at = byName(source.receipts, name);
    if (at != source.receipts.end() && at->name == name) return *at;
    // Not listed (made since, or never there): looked at on its own, and not kept. Only a listed tools
    // folder asks for it.
    return unlisted_.emplace_back(PolledReceipt{.name = std::string(name), .toolsListed = true});
}

bool ActivitySourceMonitor::sourceTrustedInPoll(PolledSource& source) {
    if (source.trustedInPoll) return *source.trusted;
    source.trustedInPoll = true;
    // By the recipe's name, else the folder's own; the recipe is read again only once it changed.
    // Looked at through the sources folder held for the poll, as the active folder is.
    auto status = sourcesFolder_.folder->statAt(source.recipeEntry);
    if (!status) {
        source.recipeAt.reset();
        source.recipeName.reset();
    } else if (!(source.recipeAt && *source.recipeAt == status->version)) {
        source.recipeAt.reset();
        source.recipeName.reset();
        if (auto rec = SourceCatalog::record(source.dir)) source.recipeName = std::move(rec->name);
        if (status->version.settledBefore(readStartNs_, settleNs)) source.recipeAt = status->version;
    }
    // The trusted set is asked again only once it or the recipe changed (or the recipe is not one
    // that is carried).
    if (!(source.trusted && source.recipeAt && source.trustedFor == *trustedVersion_ && source.trustedRecipe == source.recipeAt)) {
        source.trusted = trusted_.contains(source.recipeName ? *source.recipeName : source.slug);
        source.trustedFor = *trustedVersion_;
        source.trustedRecipe = source.recipeAt;
    }
    return *source.trusted;
}

bool ActivitySourceMonitor::shouldPruneMarker(PolledReceipt& r, double now) {
    return r.view && classifyInPoll(r, now) == MarkerClass::dead;
}

void ActivitySourceMonitor::pruneStaleMarkers(double now) {
    for (auto& source : sources_) source.inPoll = false;
    // The sources folder may be a link; what lies below a source's own folder may not.
    std::optional<OpenFolder> passingSources;  // never used: the sources folder is always held
    // Made again when it is gone; looked at once when it stands, as every poll finds it.
    auto sourcesNow = OpenFolder::statPath(sourcesDir_, /*followLink=*/true);
    if (!sourcesNow || sourcesNow->type != FileType::Directory) {
        ensureDirExists();
        sourcesNow = OpenFolder::statPath(sourcesDir_, /*followLink=*/true);
    }
    const OpenFolder* sources = folderInPoll(sourcesFolder_, sourcesNow, sourcesDir_,
                                             /*refuseLink=*/false, /*mayHold=*/true, passingSources, [&](const OpenFolder& f) {
                                                 auto entries = f.entries(/*includeHidden=*/false);
                                                 if (entries) sourceEntries_ = std::move(*entries);
                                                 return entries.has_value();
                                             });
    if (!sources) return;
    size_t held = 0;
    size_t at = 0;  // in sources_, walked beside the listing
    // Dead receipts go whatever their source, trusted or not; hidden source folders are never touched.
    for (const auto& entry : sourceEntries_) {
        // Through a linked source or active folder we would delete the user's own files, so neither
        // is followed. A plain file's "active" cannot be opened and contributes nothing.
        if (sources->typeOf(entry) == FileType::Symlink) continue;
        while (at < sources_.size() && sources_[at].slug < entry.name) ++at;
        if (at == sources_.size() || sources_[at].slug != entry.name)
            sources_.emplace(sources_.begin() + static_cast<std::ptrdiff_t>(at), sourcesDir_, entry.name);
        PolledSource& source = sources_[at++];
        std::optional<OpenFolder> passing;  // an active folder not held: closed once it is gone through
        const OpenFolder* active = activeFolderInPoll(*sources, source, held, passing);
        if (!active) continue;
        source.inPoll = true;
        source.trustedInPoll = false;
        verdictOrder_.clear();
        for (PolledReceipt& r : source.receipts) {
            // This poll's findings start afresh. A tools folder looks at its receipt, listed before it
            // ("x" sorts before "x.tools"), so no receipt is looked at before it is met here.
            r.looked = false;
            r.kind.reset();
            r.view = nullptr;
            r.refined.reset();
            r.toolsCounted = false;
            r.removed = false;
            r.classified.reset();
            pruneInPoll(*active, source, r, now);
            // What this poll did not look at is not carried past it. (A receipt looked at later, by its
            // tools folder, is read afresh then.)
            if (!r.looked) r.readAt.reset();
        }
        // What the verdict asks of a source lies in its own receipts alone, which no later source's
        // pruning touches.
        if (!verdict_.working) judgeInPoll(source, now);
    }
}

void ActivitySourceMonitor::pruneInPoll(const OpenFolder& active, PolledSource& source, PolledReceipt& r, double now) {
    const std::string& name = r.name;
    // Made only for what is removed or gone into.
    auto path = [&]() -> const std::string& { return entryPath_.assign(active.path()).append("/").append(name); };
    if (std::string_view(name) == ".DS_Store"sv) {
        Files::removeItemQuietly(path());
        return;
    }
    // Folders and links are told apart by the listing; what may be a receipt is looked at (and read)
    // once, which tells its kind for certain.
    auto type = r.listedType;
    if (!type || type == FileType::Regular) {
        readInPoll(active, source, r);
        type = r.kind;
    }
    if (type == FileType::Directory && name.ends_with(kToolsSuffix)) {
        PolledReceipt& owner = receiptNamed(source, std::string_view(name).substr(0, name.size() - kToolsSuffix.size()));
        readInPoll(active, source, owner);
        const std::string& tools = path();
        pruneToolMarkers(tools);
        bool gone = false;
        if (!owner.kind || shouldPruneMarker(owner, now)) gone = Files::removeItemQuietly(tools);
        // A hook may be making its tool's entry at this moment: the folder goes only while empty.
        else if (isDirectoryEmpty(tools)) gone = Files::removeEmptyDirectoryQuietly(tools);
        // One listed at the next poll was made since.
        owner.toolsRemoved = gone;
    } else if (type == FileType::Regular) {
        if (shouldPruneMarker(r, now)) {
            // Each deletion's failure is its own: the tools folder goes even if the receipt stayed.
            Files::removeItemQuietly(path());
            Files::removeItemQuietly(entryPath_ + std::string(kToolsSuffix));
            r.removed = true;
        }
        if (name.front() != '.') verdictOrder_.push_back(&r);
    }
    // Anything else (another folder, a link, an entry of unknown kind) is left alone.
}

void ActivitySourceMonitor::judgeInPoll(PolledSource& source, double now) {
    // Work the last poll did not see: a question asked since (marked so, or about a tool begun
    // since: some tools ask before the tool's own hook runs, some mark no question), or a whole turn
    // with its tool in between (prompt, tool, a question answered at once, the tool's end, the
    // turn's end), which leaves the folder the tool made since with no entry in it. A folder the
    // last poll listed too held the tools it knew of, whose end (a question refused) is no new work.
    const bool mayHaveWorkedSince = !anySourceWorking_ && lastPollAt_;
    bool trustAsked = false;
    for (PolledReceipt* receipt : verdictOrder_) {
        if (receipt->removed) continue;
        // Trust first; a source's name comes from its recipe, looked at only for sources with receipts.
        if (!trustAsked && !sourceTrustedInPoll(source)) return;
        trustAsked = true;
        const MarkerClass verdict = classifyInPoll(*receipt, now);
        if (verdict == MarkerClass::working) {
            verdict_.working = true;
            return;
        }
        // A refined view keeps the receipt's fields and time, so its `since` is the one read.
        const Marker& m = *receipt->view;
        if (mayHaveWorkedSince && !verdict_.workedSinceLastPoll && verdict == MarkerClass::idle &&
            m.state && std::string_view(*m.state) == "waiting"sv && stateChangedAt(m.mtime, receipt->since) > *lastPollAt_)
            verdict_.workedSinceLastPoll =
                receipt->askedSinceLastPoll ||
                (receipt->toolsListed && (toolCount(m.url, *lastPollAt_) > 0 ||
                                          (receipt->toolsListedFrom == pollNumber_ && toolCount(m.url) == 0)));
    }
}
