#pragma once
// Sums the token counters recorded in a transcript: a text file of JSON objects, one per line, some
// carrying a usage object ("message.usage", else the top-level "usage") with "input_tokens",
// "output_tokens", "cache_creation_input_tokens" and "cache_read_input_tokens". Lines are cut at
// every newline character (LF, CR, VT, FF, NEL, U+2028, U+2029); a line that is not a JSON object
// counts nothing. Totals saturate at the range of a signed 64-bit integer.
//
// A live transcript grows all the time, so the counter keeps, per path, the offset up to its last
// complete line and the total of the lines before it: a count after an append reads only from that
// offset. Any change other than growth (another file at the path, a shorter file, the same size with
// a new date, bytes before the offset that differ from those seen) counts the whole file again, so
// the result is always what a full count gives.
//
// Thread safety: one counter per thread (the system uses one, on the main thread).

#include <simdjson.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class RegularFile;

class TranscriptTokenCounter {
public:
    // More entries than this when a new one is stored empties the cache first.
    static constexpr size_t maxEntries = 64;

    // The total of the file opened as `file`, which lives at `path`. nullopt when it cannot be read.
    std::optional<long long> count(const std::string& path, const RegularFile& file);

    // The total of a whole transcript held in memory (tests and benchmarks).
    long long countBytes(std::string_view bytes);
    size_t entryCount() const { return entries_.size(); }
    // How many bytes the last count() read from disk (0 on a cache hit).
    size_t lastBytesRead() const { return lastBytesRead_; }

private:
    struct Scan {
        long long completeTotal = 0;  // lines ended by a newline character
        size_t completeEnd = 0;       // offset just past the last newline character
        long long tailTotal = 0;      // the unended last line, counted as it stands
    };
    struct Entry {
        unsigned long long device = 0, inode = 0;
        long long size = 0;
        double mtime = 0;
        long long committed = 0;       // offset just past the last complete line
        long long committedTotal = 0;  // total of the lines before `committed`
        long long total = 0;
        std::string head;   // the first bytes of the file
        std::string guard;  // the bytes just before `committed`
    };

    static constexpr size_t kChunkBytes = 1 << 20;

    // Counts `length` bytes that `read` hands over a chunk at a time; nullopt when a read fails.
    std::optional<Scan> scan(size_t length, const std::function<bool(size_t offset, size_t n, char* into)>& read);
    // Counts the lines of one chunk that end in it; returns where the first unended line starts and
    // sets `stoppedAt` to where the newline search stopped. `base` is the chunk's input offset.
    size_t scanLines(const char* data, size_t length, bool final, size_t resumeAt, size_t base, Scan& out,
                     size_t& stoppedAt);
    bool ensureCapacity(size_t bytes);
    // `data` must be readable for `length + simdjson::SIMDJSON_PADDING` bytes.
    long long countLine(const char* data, size_t length);
    bool stillPrefix(const Entry& e, const RegularFile& file) const;

    simdjson::dom::parser parser_;
    std::unique_ptr<char[]> buffer_;  // capacity_ bytes plus simdjson's padding
    size_t capacity_ = 0;
    std::unordered_map<std::string, Entry> entries_;
    size_t lastBytesRead_ = 0;
};
