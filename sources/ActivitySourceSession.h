#pragma once
// One live session of an Activity Source, as the menu, the Activity panel and the status file show
// it: a snapshot built from one receipt by ActivitySourceMonitor::snapshotSessions() and never
// changed. The labels are pure functions of the fields; any thread.

#include <optional>
#include <string>

struct ActivitySourceSession {
    std::string id;     // the receipt's file name (the session id)
    std::string state;  // "waiting" or "active"
    std::optional<std::string> cwd;
    std::optional<std::string> terminal;
    std::optional<std::string> transcriptPath;
    std::optional<std::string> signal;
    std::optional<std::string> detail;
    double mtime = 0;         // the receipt's modification time, seconds since 1970
    bool working = false;     // the receipt classified working
    int toolsInFlight = 0;    // tools running, only for a working session that is not waiting
    bool isExternal = false;  // an observed source's heartbeat rather than a tool's own report

    bool operator==(const ActivitySourceSession&) const = default;

    // "iTerm · ~/app": the friendly terminal name, then the working folder's last part.
    std::string terminalLabel() const;
    // "process · cpu >= 8%", or nullopt without a signal.
    std::optional<std::string> signalLabel() const;
    // "heartbeat 12s ago", or for an external session "<signal label> · seen 12s ago".
    std::string proofLabel(double now) const;
    std::string proofLabel() const;  // at the current wall time

    // Control and format characters removed, then cut to 40 user-perceived characters plus "…".
    static std::string clean(const std::string& text);
    // "59s ago", "1m ago", "2h ago" for a number of seconds (rounded, never negative).
    static std::string ago(double seconds);
};
