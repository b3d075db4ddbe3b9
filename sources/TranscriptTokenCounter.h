#pragma once
// Sums the token counters recorded in a transcript: a text file of JSON objects, one per line, some
// carrying a usage object ("message.usage", else the top-level "usage") with "input_tokens",
// "output_tokens", "cache_creation_input_tokens" and "cache_read_input_tokens". Lines are cut at
// every newline character (LF, CR, VT, FF, NEL, U+2028, U+2029); a line that is not a JSON object
// counts nothing. Totals saturate at the range of a signed 64-bit integer.
//
// Most lines (the user's turns, tool output) carry no usage, and they hold most of the bytes. A key
// is written either as its plain bytes or with an escape, so a line that holds neither the quoted
// key "usage" nor a backslash cannot carry a usage object: it is skipped without being parsed, and
// the search for both runs in the same pass that finds the line ends.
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

namespace platform {
class RegularFile;
}

class TranscriptTokenCounter {
public:
    // More entries than this when a new one is stored empties the cache first.
    static constexpr size_t maxEntries = 64;
    // Bytes read at a time: small enough that a chunk just read is still in the core's cache when
    // it is searched.
    static constexpr size_t chunkBytes = 256 << 10;

    // How the bytes are searched for line ends and keys. Every way gives the same totals; the
    // default is the fastest this processor runs, and tests try each in turn.
    enum class Search { fastest, avx512, avx2, portable };
    static bool runs(Search search);
    explicit TranscriptTokenCounter(Search search = Search::fastest);

    // The total of the file opened as `file`, which lives at `path`. nullopt when it cannot be read.
    std::optional<long long> count(const std::string& path, const platform::RegularFile& file);

    // The total of a whole transcript held in memory (tests and benchmarks).
    long long countBytes(std::string_view bytes);
    size_t entryCount() const { return entries_.size(); }
    // How many bytes the last count() read past what it had counted before (0 on a cache hit); the
    // few bytes read to check that the file only grew are not among them.
    size_t lastBytesRead() const { return lastBytesRead_; }

private:
    struct Scan {
        long long completeTotal = 0;  // lines ended by a newline character
        size_t completeEnd = 0;       // offset just past the last newline character
        long long tailTotal = 0;      // the unended last line, counted as it stands
        size_t heldFrom = 0;          // input offset of the bytes buffer_ still holds at the end
        size_t held = 0;              // how many
        bool leadMatched = true;      // the input began with the bytes it was expected to
    };
    struct Cursor;  // where a pass over the held bytes stands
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

    // Readable bytes past the held ones: simdjson's padding, and the search's look-ahead.
    static constexpr size_t kPadding = simdjson::SIMDJSON_PADDING > 128 ? simdjson::SIMDJSON_PADDING : 128;

    // Counts `length` bytes that `read` hands over a chunk at a time; nullopt when a read fails. The
    // input begins with `lead`, bytes already counted: they are only checked (one read serves both),
    // and when they differ nothing is counted and `leadMatched` is false. Offsets in the result are
    // those of the input, `lead` included.
    std::optional<Scan> scan(size_t length, const std::function<bool(size_t offset, size_t n, char* into)>& read,
                             std::string_view lead = {});
    // Counts the lines that end in the `length` held bytes, from `cursor` on; at the end of the
    // input (`final`) also the unended last line. `base` is buffer_[0]'s input offset.
    void scanLines(size_t length, bool final, size_t base, Cursor& cursor, Scan& out);
    bool ensureCapacity(size_t bytes);
    // `data` must be readable for `length + simdjson::SIMDJSON_PADDING` bytes.
    long long countLine(const char* data, size_t length);

    Search search_;  // never `fastest`: the way chosen at construction
    simdjson::dom::parser parser_;
    std::unique_ptr<char[]> buffer_;  // capacity_ bytes plus kPadding
    size_t capacity_ = 0;
    std::unordered_map<std::string, Entry> entries_;
    size_t lastBytesRead_ = 0;
};
