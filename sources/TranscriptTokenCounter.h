#pragma once
// Sums the token counters recorded in a transcript: a text file of JSON objects, one per line, some
// carrying a usage object (what a line adds: TranscriptLine.h). Lines are cut at every newline
// character (LF, CR, VT, FF, NEL, U+2028, U+2029). Totals saturate at the range of a signed 64-bit
// integer.
//
// A total is what a full count of the file gives, read at the moment of the count, except where
// the file looks unchanged or appended to, as follows. Per path the counter keeps the file's
// identity (device, inode and birth time, where the file system keeps one), its size and date, the
// offset just past its last complete line, the total of the lines before it, and a fingerprint of
// those bytes: a hash, seeded at random in each process, of their first fingerprintHeadBytes and of
// their last fingerprintTailBytes. A count of a file that is
//  - the same file, of the same size and date: reads nothing and gives the total kept;
//  - the same file, larger, its bytes at both windows hashing as before: is taken for an append. It
//    reads the two windows and the bytes from that offset on (the unended last line again, with
//    what was added), and adds those lines to the total kept;
//  - anything else (another file at the path, or the same one of the same size with a new date, or
//    smaller, or changed at a window): reads the whole file.
// So a count costs the caller's open and stat, plus what changed: what was added and the windows
// for an append, the whole file for any other change.
//
// What an append believes, that the bytes before the offset are those counted, is trusted only
// until a check has counted them again, once the counter has a queue for checks (checkOn). Each
// file taken for an append is counted again there up to that offset; a total that differs from the
// one kept forgets the file, so the count after reads it whole. A file taken for an append again
// while its check waits or runs is checked again after it, up to where it was counted then. Checks
// run one file at a time in the order asked, and read each byte of what they check once, at most
// checkBytesPerSecond: a step reads a chunk, on to the end of a line when none ended in it, keeps
// the unended line's bytes for the next step, and the next step waits until what it read is paid
// for. So over any time t the checks read at most t × checkBytesPerSecond and a chunk, and a change
// that a count believed shows in the totals from the first count made checkBound() seconds after
// it: the time the checks not yet answered take to read what they check, after the wait of the
// step before them. Without a queue, what an append believes is never checked.
//
// The file is read a chunk at a time into the two halves of a double buffer (ChunkReader.h), on the
// count's own thread. It is read, not mapped: a file truncated while mapped would kill the process.
// A line is held whole while it fits in a chunk. One that goes on past that is read as it comes
// (TranscriptLine.h): each chunk is parsed as it arrives, and a line that proves no JSON object is
// stepped over to its newline character. So however long a line, the buffer holds at most a chunk
// of it besides the chunk being read (more only for a counter's number longer than that, which is
// read whole), and the buffer is kept from one count to the next. A count that needed more than
// that unmaps what it added at its end, so one such number leaves neither the process's size nor
// its resident memory larger. The fingerprint is taken of the very bytes counted, as they pass.
//
// A count that cannot read the file, or finds no memory for its buffer, gives nullopt and leaves
// what was known of the path as it was. A check that cannot read the file forgets it, as a
// difference does.
//
// Thread safety: one counter per thread (the system uses one, on the main thread, whose checks run
// on the receipt monitor's queue). A check reads a descriptor of its own of the file counted, and
// hands its verdict to the counter's thread through the main queue: a counter with a queue lives on
// the main thread.

#include "sources/TranscriptLine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {
class RegularFile;
class SerialQueue;
}  // namespace platform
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
    TranscriptTokenCounter(TranscriptTokenCounter&&) noexcept = default;
    TranscriptTokenCounter& operator=(TranscriptTokenCounter&&) = delete;
    ~TranscriptTokenCounter();  // checkOn(nullptr)

    // The total of the file opened as `file`, which lives at `path`. nullopt when it cannot be read.
    std::optional<long long> count(const std::string& path, const platform::RegularFile& file);

    // The total of a whole transcript held in memory (tests and benchmarks).
    long long countBytes(std::string_view bytes);
    size_t entryCount() const;
    // The windows of the bytes counted before that a count after an append reads again.
    static constexpr size_t fingerprintHeadBytes = 4 << 10, fingerprintTailBytes = 4 << 10;

    // How many bytes the last count() counted past what it had counted before (0 on a cache hit);
    // the read of the fingerprint's windows is not among them.
    size_t lastBytesRead() const { return lastBytesRead_; }
    // The size of the buffer kept between counts (tests): at most usualBufferBytes.
    size_t bufferBytes() const { return (halves_.data() ? usualBufferBytes : 0) + grown_.size(); }

    // Where the checks of what appends believed run from now on (nullptr: nowhere). The queue must
    // outlive the counter or be taken away first: this waits for a step under way on the queue it
    // leaves, and forgets the files whose checks it had not answered, so their next counts read
    // them whole.
    void checkOn(platform::SerialQueue* queue);
    platform::SerialQueue* checkQueue() const;
    static constexpr size_t checkBytesPerSecond = 56 << 10;
    // Seconds from now within which every check asked for so far has answered, its verdict taken.
    double checkBound() const;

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
        size_t taken = 0;             // bytes taken from the input
    };
    class Pass;  // one pass over the input, a chunk at a time
    struct Entry {
        unsigned long long device = 0, inode = 0;
        double birth = 0;
        long long size = 0;
        double mtime = 0;
        long long committed = 0;       // offset just past the last complete line
        long long committedTotal = 0;  // total of the lines before `committed`
        long long total = 0;
        Fingerprint::Digest print;  // of the file's first `committed` bytes
        std::uint64_t check = 0;    // the check asked for what an append believed and not answered yet
        // Set once an append believed again while that check was out: the file to check next.
        std::shared_ptr<const platform::RegularFile> again;
    };
    struct CheckRequest;
    struct CheckVerdict;
    class Checker;  // on the queue of the checks
    struct Known;   // the entries by path and what the checks were asked; the counter's thread only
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
    // A pass given `stopAfter` ends once it has taken that many bytes and ended a line, with at most a
    // chunk taken past that line.
    std::optional<Scan> scan(ChunkReader& reader, size_t from, size_t end, long long total, Fingerprint* print = nullptr,
                             size_t stopAfter = SIZE_MAX);
    // The same of what `read` gives (ChunkReader::Read), in this counter's buffer.
    std::optional<Scan> scanWith(const std::function<bool(size_t, size_t, char*)>& read, size_t from, size_t end,
                                 long long total, Fingerprint* print, size_t stopAfter = SIZE_MAX);
    // Whether the bytes of `file` that `known` was taken of still give it; `print` is then theirs.
    bool knownAgain(const Fingerprint::Digest& known, const platform::RegularFile& file, Fingerprint& print);
    bool haveHalves();
    void releaseBuffer();
    std::array<char*, 2> halves() const { return {halfChunk(0), halfChunk(1)}; }

    Search search_;  // never `fastest`: the way chosen at construction
    Pages halves_;   // usualBufferBytes, in two halves of kHalfBytes
    Pages grown_;    // for a counter's number longer than a chunk, during one count
    std::shared_ptr<Known> known_;  // held by pointer, so a verdict finds it wherever the counter moved
    size_t lastBytesRead_ = 0;
};
