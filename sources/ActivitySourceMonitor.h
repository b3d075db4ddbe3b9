#pragma once
// Answers one question for Auto mode: is any trusted Activity Source working right now?
//
// Once a second, on a serial queue of its own, the monitor lists the receipts under the sources
// folder (~/.tovrel/sources/<slug>/active/<session-id>), deletes the dead ones with their tools
// folders, and decides whether a receipt of a trusted source (Settings::isSourceEnabled) classifies
// working. After every evaluation it calls onEvaluate on the main thread, and onChange(new value)
// after it whenever the answer flips. It never writes a receipt; its only writes are creating the
// sources folder (0700) and deleting receipts, tools folders and stray entries of active folders.
// Every file-system failure is silent: an unreadable entry is skipped and the next tick tries again.
//
// A tick reads each receipt once (pruning and the verdict share it) and each process's start time
// once. A receipt's text and a source's recipe name are carried to the next tick when it was read
// and the file had settled before (its last change a second or more earlier), and used there only
// while the file keeps its identity, size and times, so a tick in which nothing changed opens no
// receipt: it looks at each one. A process's start time is kept while the process has not exited
// (ProcessInfo::StartTimes), and the trusted set until the preferences store changes.
//
// A source that keeps a session log of its own (Copilot, Gemini: SessionLog.h) fires no hook for
// some of what its sessions do, so its receipts are refined from the log their `tx` names: whichever
// is later, the receipt's last change of state or the last record of the log that counts, gives the
// state, and tools begun before a record that ended the work no longer count (refine()). The log is
// followed, on the queue only, from where the last poll left it. A log that is missing, unreadable or
// not JSON lines leaves the receipt as it is.
//
// No tool fires a hook when the user approves a tool it asked about. A session waiting with a tool
// begun and a question asked (marked `asked`: a tool an interrupt left in flight is waited on by
// nobody) works while the approved tool runs, a child of its receipt's
// `pid` as sources/ApprovedTool.h tells it (started after the question, run APPROVED_TOOL_MIN_SECS,
// a session of its own, no hook or status line of the tool's). Nothing below a child the client had
// before the question counts: a background job's loop, a server's workers. Start times are compared
// after boot, where a step of the wall clock moves none of them. Each poll hands what it found of the
// sessions (Refinement) to the main thread with its evaluation notice, and the session snapshots
// show the receipts refined by it, so they never read a log or the process table themselves.
//
// A turn may ask about a tool within a moment of its start, or run its tool and end, before any poll
// saw it work: while the flag is false, a receipt that changed to waiting since the last poll worked
// in between, and counts as working in this poll (so that the grace runs from then), when it asks a
// question the last poll did not read (marked `asked`), a tool began since then (its tools entry is
// newer), or its tools folder was made since and is empty again (a whole turn with its tool).
//
// Threads: construct, set the callbacks, start(), stop(), isAnySourceWorking() and
// snapshotSessions() on the main thread; callbacks run there. isAnySourceWorking() waits for a tick
// in progress; never call it on the monitor's queue. tokensUsed() is main-thread only; its counter
// checks what it believes of appended transcripts on the queue of the first monitor alive
// (TranscriptTokenCounter::checkOn), so the main thread never reads a transcript for that.
// The receipt operations (readMarker, classify, ...) touch no monitor state and may run anywhere.
// The owner stops the monitor before destroying it; destruction also cancels the poll timer, and
// work or notices still queued after that do nothing.

#include "platform/ProcessInfo.h"
#include "platform/RegularFile.h"
#include "sources/ActivitySourceSession.h"
#include "sources/ApprovedTool.h"
#include "sources/OpenFolder.h"
#include "sources/SessionLog.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {
class SerialQueue;
class QueueTimer;
}  // namespace platform
class TranscriptTokenCounter;

class ActivitySourceMonitor {
public:
    // One parsed receipt.
    struct Marker {
        // What a poll asks of every receipt first, so that it lies in few cache lines.
        double mtime = 0;  // content-modification time, seconds since 1970: the heartbeat
        std::optional<std::string> state;  // "active", "waiting", or absent (unrecognised)
        std::optional<std::int32_t> pid;
        int toolCount = 0;  // tools in flight in "<url>.tools"
        std::string url;    // path of the receipt file
        std::map<std::string, std::string> fields;
        // Set by refine(): tools whose entries were made before this no longer count.
        std::optional<double> toolsSince;
        // Set by applyRefinement(): a tool the user approved runs, though no hook told of it.
        bool toolRunning = false;
        // An observed signal rather than a live tool session: name "ext-..." or a "signal" field.
        bool isExternal() const;
    };
    enum class MarkerClass { working, idle, dead };

    static constexpr double POLL_SECS = 1.0;
    static constexpr double STALE_CEILING = 900.0;   // a receipt this old or older is stale
    static constexpr double PID_START_SLACK = 2.0;   // how much later than the receipt its writer may start
    static constexpr long long MAX_TRANSCRIPT_BYTES = 64ll * 1024 * 1024;
    static constexpr const char* queueLabel = "app.gettovrel.sourcemonitor";

    // Without a folder, the sources folder is $HOME/.tovrel/sources. Touches no file, starts nothing.
    explicit ActivitySourceMonitor(std::optional<std::string> directory = std::nullopt);
    ~ActivitySourceMonitor();
    ActivitySourceMonitor(const ActivitySourceMonitor&) = delete;
    ActivitySourceMonitor& operator=(const ActivitySourceMonitor&) = delete;

    std::function<void(bool)> onChange;  // main thread, when the working flag flips
    std::function<void()> onEvaluate;    // main thread, after every evaluation
    // Process start-time lookup used by the ownership test; tests set it before start(). Unset, the
    // process table is read, and a poll keeps each start time while its process lives.
    std::function<std::optional<double>(std::int32_t)> procStartTime;
    // How long before a poll (or a session snapshot) a file must have last changed for what was read
    // of it to be carried to the next one (FileVersion::settledBefore); a folder's listing always
    // waits FileVersion::settleNs. Tests that write files a moment before a tick set 0 before
    // start(), so what they wrote is carried and its version checks are exercised.
    long long settleNs = FileVersion::settleNs;

    // Both return at once; their work runs on the monitor's queue in call order.
    void start();
    void stop();
    // The last computed answer; waits for a tick in progress. Survives stop().
    bool isAnySourceWorking();

    const std::string& sourcesDir() const { return sourcesDir_; }

    // Live sessions of trusted sources, working first, then newest receipt first. Reads the folders on
    // the calling thread; deletes nothing and never touches the queue. Main thread only: what it read
    // of a receipt or an active folder's listing is carried to the next call as the poll carries a
    // receipt (settled before the call, used while the file keeps its version), so a call in which
    // nothing changed opens no file or folder below the sources folder: it looks at each.
    std::vector<ActivitySourceSession> snapshotSessions() const;
    // Total tokens recorded in a transcript under ~/.claude/projects; nullopt when it is not counted
    // (outside that folder, not a regular file, larger than 64 MiB, unreadable). Main thread only.
    static std::optional<long long> tokensUsed(const std::string& transcriptPath);

    // --- Receipts. Read-only; any thread.
    // The receipt at a listed entry; nullopt when it is not a regular file or its date is unreadable.
    static std::optional<Marker> readMarker(const std::string& url);
    // Regular, non-hidden files in "<url>.tools", made at `since` or later when it is given; 0 when
    // it cannot be listed.
    static int toolCount(const std::string& url, std::optional<double> since = std::nullopt);
    // The class of a receipt at `now` (wall seconds); callers take `now` once per pass.
    MarkerClass classify(const Marker& marker, double now) const;
    // The same with the ownership test given: owns(pid, mtime) tells whether pid can be the writer
    // of a receipt last written at mtime. It is asked only on the rows that consult it.
    template <class OwnerTest>
    static MarkerClass classify(const Marker& marker, double now, OwnerTest&& owns);
    // Whether the tool count can change the class of `marker` at `now`; a poll counts tools only then.
    static bool toolsCanMatter(const Marker& marker, double now);
    // Whether `pid` can be the writer of a receipt last written at `mtime`.
    bool pidOwnsMarker(std::int32_t pid, double mtime) const;
    // The ownership rule itself, given the process's start time (nullopt: unknown) and its liveness
    // (alive(), asked only without a start time).
    template <class Liveness>
    static bool ownsMarker(std::optional<double> start, double mtime, Liveness&& alive) {
        if (!start) return alive();
        // A process that started later than this is a newer one that reuses the id.
        return *start - mtime <= PID_START_SLACK;
    }
    // Both take a process that has exited and waits to be reaped (a zombie) for one that is gone.
    static std::optional<double> processStartTime(std::int32_t pid);
    static bool pidAlive(std::int32_t pid);
    // The receipt text as the reader parses it (status line, then key=value lines).
    static void parseReceiptText(const std::string& bytes, Marker& into);
    // The state, fields and pid of the receipt opened as `file` (nullopt: it could not be opened),
    // into `into`; false when its text could not be read, which leaves an "active" receipt without
    // fields.
    static bool readReceiptText(const std::optional<platform::RegularFile>& file, Marker& into);
    static std::optional<std::int32_t> parsePid(const std::string& text);
    // When the receipt's state last changed: the hook writes the second of each change as `since`,
    // and a tool's end refreshes only the heartbeat (the modification time), set to the start of its
    // second. The start of `since`'s second when the modification time is a whole second (a
    // heartbeat) or more than a second past it; else the modification time itself (the write's own,
    // also one that crossed into the next second), as it is without `since`.
    static double stateChangedAt(const Marker& marker);
    // A moment as the hook writes one (`since`, `uptime`, `answered`): decimal seconds, with a
    // fraction where its clock tells one. Nullopt when the field is absent or not such a number.
    struct WrittenMoment {
        double value = 0;
        bool fractional = false;
    };
    static std::optional<WrittenMoment> writtenMoment(const Marker& marker, std::string_view key);
    // stateChangedAt() for a receipt last modified at `mtime` whose `since` reads as given.
    static double stateChangedAt(double mtime, const std::optional<WrittenMoment>& since);
    // A moment near the receipt's `since` (wall seconds) in seconds after boot. The hook writes the
    // moment of `since` after boot too, as `uptime`, where the system tells it: from that pair a later
    // step of the wall clock changes nothing. Without it, by `bootTime` (ProcessInfo::bootTime()).
    static double afterBoot(const Marker& marker, double moment, double bootTime);
    // The receipt as its tool's log says (see the head of this file): the state of the log's last
    // record when that is later than stateChangedAt(), and toolsSince from the last record that ended
    // the work. A receipt with no state, or an external one, is left as it is.
    static void refine(Marker& marker, const SessionLog::Said& said);
    // What a poll found of a session beyond its receipt: what its tool's log says, and whether a
    // tool the user approved runs, which tells of the receipt's state change at `approvedFor`
    // (its stateChangedAt()) only.
    struct Refinement {
        std::optional<SessionLog::Said> said;
        std::optional<double> approvedFor;
    };
    // The receipt as the poll saw the session: refine() by the log, then, while the receipt still
    // waits from the change the approved tool answered, working with that tool in flight. The poll and
    // the session snapshots both see a session through this, with the poll's findings.
    static void applyRefinement(Marker& marker, const Refinement& found);
    // The second step of applyRefinement, for a receipt already refined by its log.
    static void applyApprovedTool(Marker& marker, std::optional<double> approvedFor);
    // How long a process started after a question must have run to count as the approved tool: a
    // hook's own steps (the next hook's, or the question's own after it wrote) end well within it.
    static constexpr double APPROVED_TOOL_MIN_SECS = 1.0;
    // How much earlier than the receipt's change to waiting a hook of the turn's end may start: the
    // tool starts the hooks of one event together, and Tovrel's own writes a moment after it began.
    static constexpr double TURN_END_HOOK_SLACK = 5.0;

    // --- Listing and trust, shared with the session snapshot. Any thread.
    std::vector<std::string> markerURLs() const;
    static std::vector<std::string> markerURLs(const std::string& activeDir);
    bool sourceEnabled(const std::string& receiptURL) const;
    std::string sourceName(const std::string& receiptURL) const;

private:
    struct Token {};
    // tokensUsed()'s, which lives until the process ends.
    static TranscriptTokenCounter& transcriptCounter();

    // Queue side.
    void startOnQueue();
    void stopOnQueue();
    void ensureDirExists();
    void armPollTimer();
    void evaluate();
    // What the polls know of each source folder and of each entry of its active folder (below).
    struct PolledReceipt;
    struct PolledSource;
    // Prunes each source, then judges it (judgeInPoll) while its receipts are at hand.
    void pruneStaleMarkers(double now);
    // The verdict on this source's receipts (verdictOrder_), added to the poll's (verdict_): whether a
    // trusted receipt works, else whether one worked since the last poll. Asked only while none works.
    void judgeInPoll(PolledSource& source, double now);
    struct Verdict {
        bool working = false;
        bool workedSinceLastPoll = false;
    };
    Verdict verdict_;  // this poll's
    static void pruneToolMarkers(const std::string& toolsDir);
    bool shouldPruneMarker(PolledReceipt& receipt, double now);
    static bool isDirectoryEmpty(const std::string& dir);
    // A poll's pruning of one entry of a source's active folder, which puts a receipt that stays in the
    // verdict's order.
    void pruneInPoll(const OpenFolder& active, PolledSource& source, PolledReceipt& receipt, double now);
    // A poll's look at an entry of a source's active folder, and its reading when it is a receipt.
    void readInPoll(const OpenFolder& active, PolledSource& source, PolledReceipt& receipt);
    // A folder held open from one poll to the next with its last listing: the folder held is used
    // only while the path names that one, and its listing only while the folder keeps the version it
    // was listed at, and had settled then.
    struct HeldFolder {
        std::optional<OpenFolder> folder;
        FileVersion identity;  // of the folder when it was opened: its device and inode count
        FileVersion listedAt;
        bool listingSettled = false;
    };
    // The folder at `path` for this poll, given what the path names now (`now`); `list(folder,
    // version)` makes its listing again where the one kept cannot stand, and returns false when the
    // folder cannot be listed. Null when the path names no folder, or it cannot be opened or listed:
    // then it shows nothing this poll, and no empty listing is kept, which would hide its entries for
    // as long as the folder stood still. A folder opened anew is held in `held` while `mayHold`, else
    // in `passing`, which the caller closes once it has gone through it.
    template <class List>
    const OpenFolder* folderInPoll(HeldFolder& held, const std::optional<OpenFolder::Status>& now, const std::string& path,
                                   bool refuseLink, bool mayHold, std::optional<OpenFolder>& passing, List&& list);
    // The source's active folder with its listing for this poll (source.receipts), as folderInPoll.
    // A link is no active folder.
    const OpenFolder* activeFolderInPoll(const OpenFolder& sources, PolledSource& source, size_t& held,
                                         std::optional<OpenFolder>& passing);
    bool listInPoll(const OpenFolder& folder, PolledSource& source);
    // The entry of the source's listing named `name`; one of this poll's own when it is not listed.
    PolledReceipt& receiptNamed(PolledSource& source, std::string_view name);
    MarkerClass classifyInPoll(PolledReceipt& receipt, double now);
    MarkerClass classifyAfreshInPoll(PolledReceipt& receipt, bool fresh, double now);
    // Once a poll holds the sources folder: the recipe is looked at through it.
    bool sourceTrustedInPoll(PolledSource& source);
    // Posts to the main queue a notice that runs only while this monitor still exists.
    void postNotice(std::function<void(ActivitySourceMonitor&)> fn);

    static ActivitySourceSession makeSession(const Marker& marker, bool working);

    // An entry of an active folder, in the order of the folder's listing. What was read of a receipt
    // is carried to the next poll, and trusted there only while the file keeps the version (identity,
    // size and times) it was read at; the rest is what this poll found. A poll goes through all of
    // them, so what it touches of each lies together at the front, in three whole cache lines, and
    // the rare refined copy apart.
    struct alignas(64) PolledReceipt {
        std::string name;
        std::optional<FileVersion> readAt{};  // set while `marker` may be taken over
        // This poll's:
        Marker* view = nullptr;  // the receipt, when it is a regular file: `marker` or `refined`
        std::unique_ptr<Marker> refined{};  // `marker` as its tool's log or an approved tool refine it
        std::optional<platform::FileType> listedType{};  // as the listing says
        std::optional<platform::FileType> kind{};  // of what is at the path; none when nothing is
        // The class found, and whether the receipt was fresh then: the verdict, a moment after the
        // pruning, gets the same class while the receipt is as fresh, and the owners answer the same.
        std::optional<MarkerClass> classified{};
        bool toolsListed = false;  // the listing shows an entry "<name>.tools"
        // The poll since which the listings have shown "<name>.tools" without a break (the poll's
        // own removal of it is one); 0 while they do not.
        std::uint64_t toolsListedFrom = 0;
        bool toolsRemoved = false;  // by the poll that listed it last
        std::uint64_t askingAt = 0;  // the last poll that read it waiting on a question it marks
        // Of `marker`'s text, taken when it is read: every poll asks them of every receipt, and the
        // fields' lookups cost more than all else a receipt asks.
        bool asking = false;  // waiting, on a question it marks
        // Waiting with no question: the hooks its tool runs at the turn's end and waits for, as the
        // configuration named them when the receipt was read, and the longest time-out among them.
        std::vector<ApprovedTool::Configured> turnEndHooks{};
        double turnEndHooksSecs = 0;
        std::optional<WrittenMoment> since{};
        bool askedSinceLastPoll = false;  // this poll's: a question that poll did not read
        bool external = false;  // marker.isExternal()
        bool looked = false;    // kind (and marker) known
        bool toolsCounted = false;
        bool removed = false;
        bool classifiedFresh = false;
        Marker marker{};  // as read; its time and tools are this poll's
    };
    // A source folder, by its name in the sources folder, with its active folder held.
    struct PolledSource {
        PolledSource(const std::string& sourcesDir, const std::string& name);
        std::string slug, dir, activeName, activePath;
        std::string recipeEntry;  // the recipe's name in the sources folder
        bool followsLog = false;  // a source whose tool keeps a session log (SessionLog.h)
        HeldFolder active;
        std::vector<PolledReceipt> receipts;  // the last listing, sorted by name, hidden entries too
        // The recipe's name (none when it gives none), while the recipe keeps this version.
        std::optional<FileVersion> recipeAt;
        std::optional<std::string> recipeName;
        // Whether the source is trusted, for the trusted set's version and the recipe's it was worked
        // out for (the recipe's is none when there is none).
        std::optional<bool> trusted;
        std::uint64_t trustedFor = 0;
        std::optional<FileVersion> trustedRecipe;
        bool trustedInPoll = false;  // this poll's answer is `trusted`
        bool inPoll = false;  // met by this poll with its active folder; let go of at its end otherwise
    };
    // More sources are opened, listed and closed one at a time at every poll, so a poll never holds
    // more than this many descriptors of active folders, plus the one it goes through and the sources
    // folder.
    static constexpr size_t maxHeldFolders = 128;
    // The sources folder, held as the active folders are, with its non-hidden entries.
    HeldFolder sourcesFolder_;
    std::vector<OpenFolder::Entry> sourceEntries_;
    // Queue only. The sources of the last poll, sorted by name, which a poll updates in place: one in
    // which no source came or went moves none. Sources not met in a poll are let go at its end.
    std::vector<PolledSource> sources_;
    // This poll's: receipts that its listings do not show, the non-hidden receipts of the source gone
    // through in listing order, the path of the entry gone through. Kept from poll to poll for their
    // room.
    std::deque<PolledReceipt> unlisted_;
    std::vector<PolledReceipt*> verdictOrder_;
    // What this poll asked of each process its receipts name; an entry of an earlier poll is asked
    // again. Entries are kept from poll to poll, so that a poll makes none for the processes it met
    // before.
    struct AskedProcess {
        std::uint64_t poll = 0;
        std::optional<double> start;
        std::optional<bool> alive;
    };
    std::unordered_map<std::int32_t, AskedProcess> askedProcesses_;
    // This poll's entry for `pid`. The last one asked is at hand: a source's receipts, which a poll
    // goes through one after another, mostly name one process.
    AskedProcess& askedInPoll(std::int32_t pid) {
        return lastAsked_ && lastAskedPid_ == pid ? *lastAsked_ : askedAgainInPoll(pid);
    }
    AskedProcess& askedAgainInPoll(std::int32_t pid);
    std::int32_t lastAskedPid_ = 0;
    AskedProcess* lastAsked_ = nullptr;  // this poll's, or none
    std::uint64_t pollNumber_ = 0;
    static constexpr size_t maxAskedProcesses = 4096;  // more are all let go at the next poll
    std::string entryPath_;
    long long readStartNs_ = 0;  // the real wall clock before the poll looked at anything
    // The clock's time of the last poll; none before a start's first.
    std::optional<double> lastPollAt_;
    // The trusted set, read again only once the preferences store changed (Settings::version).
    std::set<std::string> trusted_;
    std::optional<std::uint64_t> trustedVersion_;
    // The start times of the processes receipts name, kept while each process lives. Queue only.
    platform::ProcessInfo::StartTimes startTimes_;
    // The same for what the main thread's session snapshots read, main thread only: the receipts, and
    // each source's active folder listed.
    struct KnownText {
        FileVersion version;
        Marker marker;
    };
    struct KnownListing {
        FileVersion version;
        std::vector<OpenFolder::Entry> entries;
    };
    struct PathHash {
        using is_transparent = void;
        size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
    };
    template <class T>
    using PathMap = std::unordered_map<std::string, T, PathHash, std::equal_to<>>;
    mutable PathMap<KnownText> sessionTexts_;
    mutable PathMap<KnownListing> sessionListings_;
    // The start times of the processes those receipts name, kept while each process lives, so that
    // a snapshot of sessions that stand still reads nothing of the process table. Main thread only.
    mutable platform::ProcessInfo::StartTimes sessionStartTimes_;
    // The session logs the receipts name, followed by the polls from where each last stood. Queue only.
    SessionLog::Reader logs_;
    // Whether an approved tool runs for a receipt (see the head of this file); the receipt as the log
    // left it, the log's findings, and its source's folder name (whose tool's hooks are no tool).
    bool approvedToolRuns(const Marker& marker, const std::optional<SessionLog::Said>& said, const std::string& slug);
    // Whether a hook the user configured for the turn's end still runs for a receipt that went waiting
    // at it (ApprovedTool::turnEndHookRuns), among the receipt's `hooks`.
    static bool turnEndHookRuns(const Marker& marker, const std::vector<ApprovedTool::Configured>& hooks,
                                const std::vector<std::string>& events);
    // What this poll found of the sessions by receipt path (queue only), and the last poll's, handed
    // over with its evaluation notice (main thread only).
    PathMap<Refinement> pollRefinements_;
    PathMap<Refinement> sessionRefinements_;

    const std::string sourcesDir_;
    bool anySourceWorking_ = false;  // queue only
    bool running_ = false;           // queue only
    // Alive while the monitor is; notices on the main queue hold it weakly.
    std::shared_ptr<Token> token_ = std::make_shared<Token>();
    std::unique_ptr<platform::SerialQueue> queue_;
    std::unique_ptr<platform::QueueTimer> pollTimer_;  // queue only; declared after the queue it runs on
};

template <class OwnerTest>
ActivitySourceMonitor::MarkerClass ActivitySourceMonitor::classify(const Marker& m, double now, OwnerTest&& owns) {
    if (!m.state) return MarkerClass::dead;
    const bool fresh = now - m.mtime < STALE_CEILING;
    const bool usablePid = m.pid && *m.pid >= 1;
    // Ownership needs a process-table query, so it is asked only on the rows that consult it.
    auto owned = [&] { return owns(*m.pid, m.mtime); };
    auto alive = [](bool yes, MarkerClass c) { return yes ? c : MarkerClass::dead; };

    if (std::string_view(*m.state) == std::string_view("waiting")) return alive(usablePid ? owned() : fresh, MarkerClass::idle);
    if (m.isExternal()) return alive(fresh, MarkerClass::working);
    if (m.toolCount > 0 || m.toolRunning) return alive(usablePid ? owned() : fresh, MarkerClass::working);
    return alive(usablePid ? (fresh && owned()) : fresh, MarkerClass::working);
}
