#pragma once
// Holds the Mac awake in Auto mode for observed Activity Sources: local work that reports nothing
// itself (a model server busy on the processor, a log that shows a request in progress, a file just
// written, a process with an open TCP connection).
//
// Every 5 s (main run loop, common modes) the watcher reloads its sources from the recipes under
// ~/.tovrel/sources, probes each ticked observed source and keeps one heartbeat receipt
// <slug>/active/state for each busy one, rewritten at every poll so its date stays fresh. The receipt
// monitor reads that file like any other receipt. When a source turns idle, is unticked, or Auto is
// off, the heartbeat is deleted. Built-in reported sources never get one: they report through hooks.
//
// The static part also lists the configured sources as the user sees them and deletes one.
//
// Threads: main thread only, everything. The probes run /bin/ps and lsof to completion on the main
// thread, each bounded by TOOL_TIME_LIMIT; a tool that does not finish in time is ended and its
// probe answers not busy.
// Failure: polling and probing are silent and best effort (a failure leaves that source, in that
// poll, as if nothing were found). deleteConfiguredSource() throws, with the user-visible text as
// what().

#include "platform/Process.h"
#include "platform/RunLoop.h"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

struct SourceRecord;

class ExternalSourceWatcher final {
public:
    // One observed or placeholder source as the watcher sees it.
    struct Source {
        // Every member has an initializer so designated initializers may leave any out.
        std::string name{};                         // the key: recipe "name" or built-in key
        std::optional<std::string> displayName{};   // only used to derive a slug without folderSlug
        std::optional<std::string> folderSlug{};    // the recipe's folder; absent for built-in lists
        std::string type{};                         // "file", "logPattern", "process", "socket", other
        std::optional<std::string> path{};          // file path or pattern, "~" kept as written
        std::optional<std::string> match{};         // piece of a process command line
        std::optional<std::string> activePattern{}; // work markers, "|"-separated
        std::optional<std::string> idlePattern{};   // idle markers, "|"-separated
        double minCpu = 0;                        // percent, as the %cpu column
        double freshSecs = 45;                    // seconds
    };

    // One configured source as listed to the user.
    struct ConfiguredSourceInfo {
        std::string key;
        std::string displayName;
        std::string type;
        std::string method;
        std::string folderSlug;
        bool isReported() const;  // method or type is exactly "reported"
    };

    // The refusal of deleteConfiguredSource() for a folder not strictly inside the sources folder.
    class DeleteError : public std::runtime_error {
    public:
        DeleteError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
        static constexpr const char* domain = "TovrelActivitySource";
        int code;
    };

    static constexpr double POLL = 5.0;
    // How long /bin/ps or lsof may run before the probe gives up on it and ends it.
    static constexpr double TOOL_TIME_LIMIT = 3.0;
    static constexpr size_t LOG_TAIL_BYTES = 65536;
    static constexpr size_t LOG_FILE_LIMIT = 4;
    static constexpr size_t FIELD_MAX_CHARACTERS = 160;

    ExternalSourceWatcher() = default;
    ExternalSourceWatcher(const ExternalSourceWatcher&) = delete;
    ExternalSourceWatcher& operator=(const ExternalSourceWatcher&) = delete;

    // start() only while stopped, stop() only after start(); the owner guards both.
    void start();
    void stop();
    bool isRunning() const { return timer_.isValid(); }
    const std::vector<Source>& sources() const { return sources_; }

    // --- Shared names.
    static std::string sourcesFolderURL();  // $HOME/.tovrel/sources, at each call
    static const std::set<std::string>& bundledSourceNames();
    static const std::set<std::string>& bundledReportedSourceNames();

    // --- Listing and deletion of configured sources.
    static std::vector<ConfiguredSourceInfo> configuredSourceInfo();
    // Folder name of a source: the built-in slug for a built-in key, else the display name (or the
    // name) lower-cased, letters, marks and digits kept, other runs as one "-"; never empty.
    static std::string slug(const std::string& name, const std::optional<std::string>& displayName);
    // Neutralises a reported source's hooks (or removes them with cleanupHooks), removes its folder
    // and updates the trusted and deleted marks. Throws DeleteError when the folder would not lie
    // strictly inside the sources folder (or its path passes through a symbolic link), and passes on
    // the errors of the hook operations and of the removal; nothing after a failing step happens.
    static void deleteConfiguredSource(const ConfiguredSourceInfo& info, bool cleanupHooks = false);
    static std::string publicDisplayName(const std::string& name, const std::optional<std::string>& displayName);
    static std::string publicDisplayName(const Source& source);

    // --- Loading. Each reads the disk again; none fails.
    std::vector<Source> loadConfig() const;
    static std::vector<SourceRecord> loadRecords();
    static bool isRetiredAliasFolder(const std::string& slug);
    static std::optional<Source> source(const SourceRecord& record);
    static const std::vector<Source>& defaults();         // built-in observed sources
    static const std::vector<Source>& reportedSources();  // placeholders of the reported ones

    // --- Heartbeats.
    static std::string sourceFolderURL(const Source& source);
    static std::string heartbeatURL(const Source& source);
    // The receipt lines of a busy source, each ended by a line feed.
    static std::string heartbeatText(const Source& source);
    // A value made safe for one receipt line: control, format and line/paragraph separator
    // characters removed, then cut to 160 user-perceived characters.
    static std::string field(const std::string& text);
    static std::string signalDetail(const Source& source);
    static void removeObservedStateMarkers();
    static bool observedMarker(const std::string& path);

    // --- Probes and their helpers, stateless; the poll calls them through isActive().
    static bool isActive(const Source& source);
    static bool fileFresh(const Source& source);
    static bool logPatternActive(const Source& source);
    static bool processBusy(const Source& source);
    static bool processHasEstablishedSocket(const Source& source);
    static std::vector<std::string> matchingFiles(const std::string& pattern);
    static std::vector<std::string> newestRegularFiles(const std::string& pattern, size_t limit);
    static std::optional<std::string> tailText(const std::string& path, size_t maxBytes);
    static std::vector<std::string> splitPattern(const std::string& text);
    static std::optional<size_t> lastIndex(const std::string& text, const std::vector<std::string>& needles);
    // The lines of "/bin/ps -axo <fields>", trimmed of blanks and tabs; empty when ps cannot be run
    // or does not finish within TOOL_TIME_LIMIT.
    static std::vector<std::string> psLines(const std::string& fields);
    static std::vector<std::int32_t> matchingProcessIDs(const std::string& needle);
    // Runs a probe's tool with its output piped and its errors discarded, for at most
    // TOOL_TIME_LIMIT; a child still running then is ended and reaped (timedOut is set).
    static platform::RunResult runTool(const std::string& path, std::vector<std::string> args);

private:
    void poll();
    void writeHeartbeat(const Source& source) const;
    static void removeHeartbeat(const Source& source);
    void removeAllExternal() const;

    platform::Timer timer_;  // valid exactly between start() and stop()
    std::vector<Source> sources_;
};
