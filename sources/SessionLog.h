#pragma once
// What a tool's own session log says of a session where its hooks say nothing. Copilot and Gemini
// keep a log of JSON lines for each session (Copilot's events.jsonl, Gemini's chat log: the
// transcript path their hooks pass, kept as the receipt's `tx`), and it records what fires no hook:
// a permission answered, a turn cancelled. `SessionLog::records()` is the one table of the records
// that count, for each tool, and what each means; `SessionLog::Reader` follows logs as they grow.
//
// A log is read as transcripts are: a regular file only, opened without blocking and never through
// a final link, and each time from the end of the last complete line read before, so a log that only
// grows has each of its bytes read once; another file at the path, or a shorter one, is read again
// from its start. Of a log larger than a transcript may be, only the last maxTailBytes are read. A line counts once a line feed ends it. A log that is missing or unreadable, or
// holds a line that is no JSON object, says nothing.
//
// Thread safety: one Reader per thread (the monitor's queue holds the one that follows the logs).
// The table is immutable.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace SessionLog {

// What a record says of the session's work.
enum class Meaning {
    waiting,  // it waits for the user: the grace may run
    working,  // it works again, as after a prompt, until a hook or a record pauses or ends it
    ended,    // the prompt's work is over: waiting, and the tools it began are no longer in flight
};

// One kind of record that counts: its "type" and, where named, the text it holds at a path of keys
// (such as data, result, kind).
struct Record {
    std::string source;  // the key of the built-in source whose log it is
    std::string type;
    std::vector<std::string> path;  // empty: the type alone decides
    std::string value;
    Meaning meaning;
};
const std::vector<Record>& records();
// Whether the built-in source whose folder has this slug keeps such a log.
bool follows(std::string_view slug);

// The last record of a log that counts, when it was written (seconds since 1970, from its
// "timestamp"), and when the last one that ended the work was written.
struct Said {
    Meaning last = Meaning::waiting;
    double lastAt = 0;
    std::optional<double> endedAt;
};

// "2026-12-16T17:17:42.667Z" and the like (a fraction of any length, "Z" or an offset such as
// "+01:00"); nullopt for anything else.
std::optional<double> parseTimestamp(std::string_view text);

class Reader {
public:
    // Lines longer than this are never taken for a record that counts (those are a few hundred
    // bytes), only checked for being an object, so a log of huge lines is read in bounded memory.
    static constexpr size_t maxRecordBytes = 1 << 20;
    static constexpr size_t chunkBytes = 64 << 10;
    // Only this much of a log's end is read, as much as a transcript is at most: the first read of a
    // larger log, or bytes gained beyond it, begin at the first line that starts within it.
    static constexpr off_t maxTailBytes = off_t(64) << 20;

    // What the log at `path` of the source with folder slug `slug` says; nullopt when it says
    // nothing (no record that counts, or the log is missing, unreadable or not JSON lines).
    std::optional<Said> read(std::string_view slug, const std::string& path);
    // Forgets the logs not read since the last sweep.
    void sweep();
    void clear() { logs_.clear(); }
    size_t followedCount() const { return logs_.size(); }

    // How far a log was read and what it said up to there.
    struct Followed {
        dev_t device = 0;
        ino_t inode = 0;
        off_t offset = 0;  // just past the last complete line read
        bool spoiled = false;  // a line was no JSON object
        bool midLine = false;  // the read began inside a line that has not ended yet
        std::optional<Said> said;
        bool met = true;  // read since the last sweep
    };

private:
    std::unordered_map<std::string, Followed> logs_;
};

}  // namespace SessionLog
