#pragma once
// Sums the token counters recorded in a transcript: a text file of JSON objects, one per line, some
// carrying a usage object (what a line adds: TranscriptLine.h). Lines are cut at every newline
// character (LF, CR, VT, FF, NEL, U+2028, U+2029). Totals saturate at the range of a signed 64-bit
// integer.
//
// Most lines (the user's turns, tool output) carry no usage, and they hold most of the bytes. A line
// can carry a usage object only if it holds the key "usage", written either as those bytes between
// quotes or with escapes; and an escape can spell one of its letters only as \u and that letter's
// code. So a line holding neither the quoted key nor such an escape is skipped unread, whatever
// other escapes its text is full of; the search for both runs in the same pass that finds the line
// ends.
//
// A live transcript grows all the time, and the tools only ever append to it, so a count after an
// append reads the new bytes only, as a log follower does: the counter keeps, per path, the offset
// up to its last complete line, the total of the lines before it, and a fingerprint of those bytes
// (an XXH3 hash, seeded at random in each process, of their first fingerprintHeadBytes and of their
// last fingerprintTailBytes before that offset). It believes the lines before that offset unchanged
// while the path holds the same file (device and inode), no smaller than at the last count, whose
// bytes at those two places still hash as they did: then it reads those two windows and counts from
// that offset on, the unended last line again with what was added. A file that fails any of these
// (another file at the path, a shorter file, a file truncated and written again, a rewrite of its
// head or of the lines just before where the count ended) is counted again in full. A file of the
// same size and date is not read at all: a call on an unchanged file costs only the caller's open
// and stat, so what counting costs follows how often files change, not how often totals are asked.
// A rewrite that keeps a file's identity, does not shrink it and leaves both windows as they were
// (an earlier line changed in place, the file's head and its latest lines untouched) is not seen,
// and there is no periodic full count to catch it: no tool writes its transcript so, and its total
// is right again once the file is replaced, shortened or rewritten where the fingerprint looks. So a
// recount costs the bytes added, the unended last line and the two windows (8 KiB), whatever the
// file's size: five sessions appending every second read 2.4 MiB of windows a minute.
//
// The file is read a chunk at a time into the two halves of a double buffer (ChunkReader.h), on the
// count's own thread. It is read, not mapped: a file written a line at a time, as every tool writes
// its transcript, lies in the page cache in small pieces, and faulting those in through a map was
// measured to cost more than copying them (10.7 against 9.2 ms per 64 MiB; a map gains only on a
// file written in one go), besides a file truncated while mapped killing the process.
//
// A line is held whole while it fits in a chunk. One that goes on past that is read as it comes
// (TranscriptLine.h): each chunk is parsed as it arrives, while it is still in the core's cache, and
// the reader finds where the line ends; a line that proves no JSON object is then stepped over to
// its newline character. So however long a line, the buffer holds at
// most a chunk of it besides the chunk being read (more only for a counter's number longer than
// that, which is read whole), and the buffer is kept from one count to the next: a count touches no
// fresh memory. A count that needed more than that unmaps what it added at its end, so one such
// number leaves neither the process's size nor its resident memory larger. The fingerprint is
// taken of the very bytes counted, as they pass; of a line read as it comes it keeps the last
// fingerprintTailBytes, a copy of a few kilobytes per chunk. A long last line still being written
// is read once per count.
//
// A count that cannot read the file, or finds no memory for its buffer, gives nullopt and leaves
// what was known of the path as it was.
//
// Thread safety: one counter per thread (the system uses one, on the main thread).

#include "sources/TranscriptLine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {
class RegularFile;
}
class ChunkReader;

class TranscriptTokenCounter {
public:
    // More entries than this when a new one is stored empties the cache first.
    static constexpr size_t maxEntries = 64;
    // Bytes read at a time: a chunk still fits the core's second-level cache while it is searched.
    static constexpr size_t chunkBytes = 256 << 10;
    // The buffer kept between counts: two halves, one read into while the other is searched, each a
    // chunk and room before it for a chunk of the line it continues.
    static constexpr size_t usualBufferBytes = 4 * chunkBytes;

    // How the bytes are searched for line ends, keys and the ends of strings. Every way gives the
    // same totals; the default is the fastest this processor runs, and tests try each.
    using Search = transcript::Search;
    static bool runs(Search search) { return transcript::runs(search); }
    explicit TranscriptTokenCounter(Search search = Search::fastest);

    // The total of the file opened as `file`, which lives at `path`. nullopt when it cannot be read.
    std::optional<long long> count(const std::string& path, const platform::RegularFile& file);

    // The total of a whole transcript held in memory (tests and benchmarks).
    long long countBytes(std::string_view bytes);
    size_t entryCount() const { return entries_.size(); }
    // The windows of the bytes counted before that a count after an append reads again.
    static constexpr size_t fingerprintHeadBytes = 4 << 10, fingerprintTailBytes = 4 << 10;

    // How many bytes the last count() counted past what it had counted before (0 on a cache hit);
    // the read of the fingerprint's windows is not among them.
    size_t lastBytesRead() const { return lastBytesRead_; }
    // The size of the buffer kept between counts (tests): at most usualBufferBytes.
    size_t bufferBytes() const { return (halves_.data() ? usualBufferBytes : 0) + grown_.size(); }

private:
    // What a count keeps of the bytes from the start of a file up to some offset: the first
    // fingerprintHeadBytes and the last fingerprintTailBytes of them, and their hash.
    class Fingerprint {
    public:
        struct Digest {
            unsigned long long length = 0;
            std::uint64_t head = 0, tail = 0;
            bool operator==(const Digest&) const = default;
        };
        // The next `n` bytes.
        void add(const char* bytes, size_t n);
        // Goes on at `offset`, the bytes before it not seen: only past the head, and not back.
        void skipTo(unsigned long long offset);
        unsigned long long length() const { return length_; }
        Digest digest() const;

    private:
        std::array<char, fingerprintHeadBytes> head_{};
        std::array<char, 2 * fingerprintTailBytes> tail_{};  // the last bytes added end at tailUsed_
        size_t tailUsed_ = 0;
        unsigned long long length_ = 0;
    };

    struct Scan {
        long long completeTotal = 0;  // the total handed in, plus the lines ended by a newline character
        size_t completeEnd = 0;       // offset just past the last newline character
        long long tailTotal = 0;      // the unended last line, counted as it stands
    };
    class Pass;  // one pass over the input, a chunk at a time
    struct Entry {
        unsigned long long device = 0, inode = 0;
        long long size = 0;
        double mtime = 0;
        long long committed = 0;       // offset just past the last complete line
        long long committedTotal = 0;  // total of the lines before `committed`
        long long total = 0;
        Fingerprint::Digest print;  // of the file's first `committed` bytes
    };
    // Readable bytes past the held ones, for the searches that read whole registers.
    static constexpr size_t kPadding = 128;
    // Memory of its own mapping, so that giving it back gives it to the system, not only to the
    // allocator; `kPadding` readable zero bytes follow its size.
    class Pages {
    public:
        Pages() = default;
        Pages(Pages&& other) noexcept;
        Pages& operator=(Pages&& other) noexcept;
        ~Pages();
        // Mapped anew at `bytes` (its contents lost); false, and none, when memory is short.
        bool map(size_t bytes);
        void unmap();
        char* data() const { return data_; }
        size_t size() const { return size_; }

    private:
        char* data_ = nullptr;
        size_t size_ = 0;
    };
    // The two halves: the room for the kept bytes of a line, then the chunk read after them.
    static constexpr size_t kHalfBytes = 2 * chunkBytes + kPadding;
    char* halfChunk(int half) const { return halves_.data() + half * kHalfBytes + chunkBytes; }

    // Counts the bytes from `from` to `end` that `reader` hands over a chunk at a time, each complete
    // line added to `total` in turn; nullopt when a read fails or memory is short. When `print` is
    // given, the bytes of the complete lines are added to it.
    std::optional<Scan> scan(ChunkReader& reader, size_t from, size_t end, long long total, Fingerprint* print = nullptr);
    // Whether the bytes of `file` that `known` was taken of still give it; `print` is then theirs.
    bool knownAgain(const Fingerprint::Digest& known, const platform::RegularFile& file, Fingerprint& print);
    bool haveHalves();
    std::array<char*, 2> halves() const { return {halfChunk(0), halfChunk(1)}; }

    Search search_;  // never `fastest`: the way chosen at construction
    Pages halves_;   // usualBufferBytes, in two halves of kHalfBytes
    Pages grown_;    // for a counter's number longer than a chunk, during one count
    std::unordered_map<std::string, Entry> entries_;
    size_t lastBytesRead_ = 0;
};
