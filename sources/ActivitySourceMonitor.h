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
// Threads: construct, set the callbacks, start(), stop(), isAnySourceWorking() and
// snapshotSessions() on the main thread; callbacks run there. isAnySourceWorking() waits for a tick
// in progress; never call it on the monitor's queue. tokensUsed() is main-thread only.
// The receipt operations (readMarker, classify, ...) touch no monitor state and may run anywhere.
// The owner stops the monitor before destroying it; destruction also cancels the poll timer, and
// work or notices still queued after that do nothing.

#include "sources/ActivitySourceSession.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class SerialQueue;
class QueueTimer;
}  // namespace platform

class ActivitySourceMonitor {
public:
    // One parsed receipt.
    struct Marker {
        std::string url;   // path of the receipt file
        double mtime = 0;  // content-modification time, seconds since 1970: the heartbeat
        std::optional<std::string> state;  // "active", "waiting", or absent (unrecognised)
        std::optional<std::int32_t> pid;
        int toolCount = 0;  // tools in flight in "<url>.tools"
        std::map<std::string, std::string> fields;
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
    // Process start-time lookup used by the ownership test; tests replace it before start().
    std::function<std::optional<double>(std::int32_t)> procStartTime;

    // Both return at once; their work runs on the monitor's queue in call order.
    void start();
    void stop();
    // The last computed answer; waits for a tick in progress. Survives stop().
    bool isAnySourceWorking();

    const std::string& sourcesDir() const { return sourcesDir_; }

    // Live sessions of trusted sources, working first, then newest receipt first. Reads the folders on
    // the calling thread; deletes nothing and never touches the queue.
    std::vector<ActivitySourceSession> snapshotSessions() const;
    // Total tokens recorded in a transcript under ~/.claude/projects; nullopt when it is not counted
    // (outside that folder, not a regular file, larger than 64 MiB, unreadable). Main thread only.
    static std::optional<long long> tokensUsed(const std::string& transcriptPath);

    // --- Receipts. Read-only; any thread.
    // The receipt at a listed entry; nullopt when it is not a regular file or its date is unreadable.
    static std::optional<Marker> readMarker(const std::string& url);
    // Regular, non-hidden files in "<url>.tools"; 0 when it cannot be listed.
    static int toolCount(const std::string& url);
    // The class of a receipt at `now` (wall seconds); callers take `now` once per pass.
    MarkerClass classify(const Marker& marker, double now) const;
    // Whether `pid` can be the writer of a receipt last written at `mtime`.
    bool pidOwnsMarker(std::int32_t pid, double mtime) const;
    static std::optional<double> processStartTime(std::int32_t pid);
    static bool pidAlive(std::int32_t pid);
    // The receipt text as the reader parses it (status line, then key=value lines).
    static void parseReceiptText(const std::string& bytes, Marker& into);
    static std::optional<std::int32_t> parsePid(const std::string& text);

    // --- Listing and trust, shared with the session snapshot. Any thread.
    std::vector<std::string> markerURLs() const;
    static std::vector<std::string> markerURLs(const std::string& activeDir);
    bool sourceEnabled(const std::string& receiptURL) const;
    std::string sourceName(const std::string& receiptURL) const;

private:
    struct Token {};

    // Queue side.
    void startOnQueue();
    void stopOnQueue();
    void ensureDirExists();
    void armPollTimer();
    void evaluate();
    void pruneStaleMarkers(double now);
    bool computeAnyWorking();
    static void pruneToolMarkers(const std::string& toolsDir);
    bool shouldPruneMarker(const std::string& receiptURL, double now) const;
    static bool isDirectoryEmpty(const std::string& dir);
    // Posts to the main queue a notice that runs only while this monitor still exists.
    void postNotice(std::function<void(ActivitySourceMonitor&)> fn);

    static ActivitySourceSession makeSession(const Marker& marker, bool working);

    const std::string sourcesDir_;
    bool anySourceWorking_ = false;  // queue only
    bool running_ = false;           // queue only
    // Alive while the monitor is; notices on the main queue hold it weakly.
    std::shared_ptr<Token> token_ = std::make_shared<Token>();
    std::unique_ptr<platform::SerialQueue> queue_;
    std::unique_ptr<platform::QueueTimer> pollTimer_;  // queue only; declared after the queue it runs on
};
