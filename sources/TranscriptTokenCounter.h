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
// A live transcript grows all the time, so the counter keeps, per path, the offset up to its last
// complete line, the total of the lines before it, and a hash of the bytes before that offset: a
// count after an append reads those bytes once to check that hash (a plain read, no parsing) and
// counts only from that offset, the unended last line again with what was added. The hash is XXH3,
// seeded at random in each process, so that no rewrite can be made to hash as the bytes it
// replaced. Any change other than growth (another file at the path, a shorter file, the same size
// with a new date, a byte before that offset that differs) counts the whole file again, so the
// result is always what a full count gives.
//
// The file is read a chunk at a time into the two halves of a double buffer (ReadAhead.h), on the
// count's own thread: reading ahead on a thread of its own was measured to cost more than it hid (a
// wake-up, a switch of threads and the chunk's trip between two cores' caches per chunk, against a
// read that is a small part of a count). A line is held whole while it fits in a chunk. One that goes on
// past that is read as it comes (TranscriptLine.h): each chunk is parsed as it arrives, while it is
// still in the core's cache, and the reader finds where the line ends; a line that proves no JSON
// object is then stepped over to its newline character. So however long a line, the buffer holds at
// most a chunk of it besides the chunk being read (more only for a counter's number longer than
// that, which is read whole), and the buffer is kept from one count to the next: a count touches no
// fresh memory. A count that needed more than that unmaps what it added at its end, so one such
// number leaves neither the process's size nor its resident memory larger. Such a line is
// hashed only if it ends within the count: it is then read once more from its start, its bytes
// hashed as they pass, so the hash is always of the very bytes that were counted. A long last line
// still being written is read once per count and never hashed.
//
// A count that cannot read the file, or finds no memory for its buffer or its hash, gives nullopt
// and leaves what was known of the path as it was.
//
// Thread safety: one counter per thread (the system uses one, on the main thread).

#include "sources/TranscriptLine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {
class RegularFile;
}
struct XXH3_state_s;
class ReadAhead;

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
    // While it runs, `file` is read by the count's reader thread alone.
    std::optional<long long> count(const std::string& path, const platform::RegularFile& file);

    // The total of a whole transcript held in memory (tests and benchmarks).
    long long countBytes(std::string_view bytes);
    size_t entryCount() const { return entries_.size(); }
    // How many bytes the last count() counted past what it had counted before (0 on a cache hit);
    // the read that checks the bytes already counted is not among them.
    size_t lastBytesRead() const { return lastBytesRead_; }
    // The size of the buffer kept between counts (tests): at most usualBufferBytes.
    size_t bufferBytes() const { return (halves_.data() ? usualBufferBytes : 0) + grown_.size(); }

private:
    // A running hash of the bytes from the start of a file (XXH3, streaming, with the process's seed).
    class PrefixHash {
    public:
        PrefixHash();  // of no bytes
        PrefixHash(const PrefixHash& other);
        PrefixHash& operator=(const PrefixHash& other);
        PrefixHash(PrefixHash&&) noexcept = default;
        PrefixHash& operator=(PrefixHash&&) noexcept = default;
        ~PrefixHash() = default;

        // False when there was no memory for the hash's state; such a hash matches nothing.
        bool ok() const { return state_ != nullptr; }
        void add(const char* bytes, size_t n);
        unsigned long long length() const { return length_; }
        // The same number of bytes, hashing alike.
        bool operator==(const PrefixHash& other) const;

    private:
        struct Free {
            void operator()(XXH3_state_s* state) const;
        };
        std::unique_ptr<XXH3_state_s, Free> state_;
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
        PrefixHash hash;  // of the file's first `committed` bytes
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
    // line added to `total` in turn; nullopt when a read fails or memory is short. When `hash` is
    // given, the bytes of the complete lines are added to it.
    std::optional<Scan> scan(ReadAhead& reader, size_t from, size_t end, long long total, PrefixHash* hash = nullptr);
    // Whether the first `expected.length()` bytes that `reader` gives still hash to `expected`.
    bool unchanged(const PrefixHash& expected, ReadAhead& reader);
    bool haveHalves();
    std::array<char*, 2> halves() const { return {halfChunk(0), halfChunk(1)}; }

    Search search_;  // never `fastest`: the way chosen at construction
    Pages halves_;   // usualBufferBytes, in two halves of kHalfBytes
    Pages grown_;    // for a counter's number longer than a chunk, during one count
    std::unordered_map<std::string, Entry> entries_;
    size_t lastBytesRead_ = 0;
};
