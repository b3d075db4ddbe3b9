#include "sources/TranscriptTokenCounter.h"

#include "platform/RegularFile.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <unistd.h>
#include <xxhash.h>
#if defined(__x86_64__)
#include <immintrin.h>
// The library's own choice of the widest vectors this processor runs.
#include <xxh_x86dispatch.h>
#endif

using platform::RegularFile;

namespace {

using transcript::saturatingAdd;

// What one 64-byte block holds, one bit per byte. `newlines`: the first byte of each newline
// character: 0x0A-0x0D, NEL (C2 85), U+2028 and U+2029 (E2 80 A8/A9). Working on raw bytes gives
// the same lines as decoding first: 0xC2 and 0xE2 are never continuation bytes, so a decoder always
// starts a character there, and a complete NEL, U+2028 or U+2029 decodes as itself. `interest`: the
// start of the quoted key "usage" (its quotes, "u" and "g" compared), or of an escape that may spell
// one of its letters: \u006 or \u007 and an odd digit (a, e, g, s, u and a few more). A line holding
// neither can carry no usage object and need not be read.
struct BlockMarks {
    std::uint64_t newlines = 0, interest = 0;
};

// Marks `blocks` blocks from `p`; reads up to 70 bytes past the last block's start, which the
// buffers handed in hold or pad. Each block is first sifted with what every byte needs (the
// single-byte line breaks, the lead bytes C2/E2, a quote or backslash followed by "u"); only the
// few blocks that hold such a lead or start are looked at further.
#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i at(const unsigned char* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

__attribute__((target("avx2"))) inline __m256i eq(__m256i v, int byte) {
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(byte)));
}

__attribute__((target("avx2"))) inline __m256i eqMasked(__m256i v, int bits, int byte) {
    return eq(_mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>(bits))), byte);
}

__attribute__((target("avx2"))) inline std::uint32_t bitsOf(__m256i v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

__attribute__((target("avx2"))) void findMarksAvx2(const unsigned char* p, size_t blocks, BlockMarks* out) {
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        BlockMarks m;
        for (int k = 0; k < 2; ++k) {
            const unsigned char* q = p + 32 * k;
            const __m256i v = at(q), v1 = at(q + 1);
            const __m256i t = _mm256_sub_epi8(v, _mm256_set1_epi8(0x0A));
            __m256i newlines = _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(3)), t);  // 0x0A <= byte <= 0x0D
            const __m256i quote = eq(v, '"'), backslash = eq(v, '\\');
            const __m256i start = _mm256_and_si256(_mm256_or_si256(quote, backslash), eq(v1, 'u'));
            if (bitsOf(eqMasked(v, 0xDF, 0xC2))) {  // C2 or E2
                const __m256i nel = _mm256_and_si256(eq(v, 0xC2), eq(v1, 0x85));
                const __m256i ls = _mm256_and_si256(_mm256_and_si256(eq(v, 0xE2), eq(v1, 0x80)), eqMasked(at(q + 2), 0xFE, 0xA8));
                newlines = _mm256_or_si256(newlines, _mm256_or_si256(nel, ls));
            }
            __m256i interest = _mm256_setzero_si256();
            if (bitsOf(start)) {
                const __m256i v4 = at(q + 4);
                const __m256i key = _mm256_and_si256(_mm256_and_si256(start, quote), _mm256_and_si256(eq(v4, 'g'), eq(at(q + 6), '"')));
                const __m256i escape = _mm256_and_si256(
                    _mm256_and_si256(_mm256_and_si256(start, backslash), _mm256_and_si256(eq(at(q + 2), '0'), eq(at(q + 3), '0'))),
                    _mm256_and_si256(eqMasked(v4, 0xFE, '6'), eqMasked(at(q + 5), 0xF9, '1')));
                interest = _mm256_or_si256(key, escape);
            }
            m.newlines |= static_cast<std::uint64_t>(bitsOf(newlines)) << (32 * k);
            m.interest |= static_cast<std::uint64_t>(bitsOf(interest)) << (32 * k);
        }
        out[b] = m;
    }
}

#endif

void findMarksPortable(const unsigned char* p, size_t blocks, BlockMarks* out) {
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        BlockMarks m;
        for (int k = 0; k < 64; ++k) {
            const unsigned char* q = p + k;
            const unsigned char c = q[0];
            const bool newline = static_cast<unsigned char>(c - 0x0A) < 4 || (c == 0xC2 && q[1] == 0x85) ||
                                 (c == 0xE2 && q[1] == 0x80 && (q[2] & 0xFE) == 0xA8);
            const bool key = c == '"' && q[1] == 'u' && q[4] == 'g' && q[6] == '"';
            const bool escape = c == '\\' && q[1] == 'u' && q[2] == '0' && q[3] == '0' && (q[4] & 0xFE) == '6' &&
                                (q[5] & 0xF9) == '1';
            m.newlines |= std::uint64_t{newline} << k;
            m.interest |= std::uint64_t{key || escape} << k;
        }
        out[b] = m;
    }
}

using MarkFinder = void (*)(const unsigned char*, size_t, BlockMarks*);
using Search = TranscriptTokenCounter::Search;

MarkFinder markFinder(Search search) {
    switch (search) {
#if defined(__x86_64__)
    case Search::avx2: return findMarksAvx2;
#endif
    default: return findMarksPortable;
    }
}

// The length of the newline character whose first byte is `c`.
size_t newlineLength(unsigned char c) { return c < 0x80 ? 1 : c == 0xC2 ? 2 : 3; }

// The seed of every prefix hash in this process. Drawn at random, so that no one can write bytes
// that hash as those they replace; when the system has no randomness to give, the clock and the
// process id still make it differ from run to run.
std::uint64_t processSeed() {
    static const std::uint64_t seed = [] {
        std::uint64_t drawn = 0;
        if (::getentropy(&drawn, sizeof drawn) != 0)
            drawn = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(::getpid()) << 32);
        return drawn;
    }();
    return seed;
}

}  // namespace

TranscriptTokenCounter::TranscriptTokenCounter(Search search) : search_(transcript::resolve(search)) {}

void TranscriptTokenCounter::PrefixHash::Free::operator()(XXH3_state_s* state) const { XXH3_freeState(state); }

TranscriptTokenCounter::PrefixHash::PrefixHash() : state_(XXH3_createState()) {
    if (state_) XXH3_64bits_reset_withSeed(state_.get(), processSeed());
}

TranscriptTokenCounter::PrefixHash::PrefixHash(const PrefixHash& other)
    : state_(other.ok() ? XXH3_createState() : nullptr), length_(other.length_) {
    if (state_) XXH3_copyState(state_.get(), other.state_.get());
}

TranscriptTokenCounter::PrefixHash& TranscriptTokenCounter::PrefixHash::operator=(const PrefixHash& other) {
    if (this != &other) *this = PrefixHash(other);
    return *this;
}

void TranscriptTokenCounter::PrefixHash::add(const char* bytes, size_t n) {
    if (state_) XXH3_64bits_update(state_.get(), bytes, n);
    length_ += n;
}

bool TranscriptTokenCounter::PrefixHash::operator==(const PrefixHash& other) const {
    return ok() && other.ok() && length_ == other.length_ &&
           XXH3_64bits_digest(state_.get()) == XXH3_64bits_digest(other.state_.get());
}

void TranscriptTokenCounter::FreeAligned::operator()(char* bytes) const { ::operator delete[](bytes, std::align_val_t{kAlignment}); }

bool TranscriptTokenCounter::ensureCapacity(size_t bytes) {
    if (bytes <= capacity_) return true;
    // The usual size at once, so that growing within it never copies.
    size_t next = std::max({bytes, capacity_ * 2, usualBufferBytes});
    std::unique_ptr<char[], FreeAligned> grown(new (std::align_val_t{kAlignment}, std::nothrow) char[next + kPadding]);
    if (!grown) return false;
    if (buffer_) std::memcpy(grown.get(), buffer_.get(), capacity_);
    // The search reads a little past the held bytes; let it read zeros rather than whatever was there.
    std::memset(grown.get() + next, 0, kPadding);
    buffer_ = std::move(grown);
    capacity_ = next;
    return true;
}

// One pass over the input. Bytes go through the counter's buffer a chunk at a time: each chunk is
// searched for line ends and marks of interest while it is still in the core's cache, and the lines
// it ends are counted. The bytes before the line not yet ended are then dropped; a line that goes on
// past a chunk is read on as it comes, so the bytes held never grow with the length of a line.
class TranscriptTokenCounter::Pass final : public transcript::LineInput {
public:
    Pass(TranscriptTokenCounter& counter, size_t length, const Read& read, long long total, PrefixHash* hash)
        : counter_(counter), length_(length), read_(read), hash_(hash) {
        out_.completeTotal = total;
    }

    std::optional<Scan> run() {
        for (;;) {
            if (!readChunk()) return std::nullopt;
            for (;;) {
                const bool final = done_ == length_;
                scanLines(final);
                if (rereadFrom_ && !skipping_) {
                    if (!readAgainHashed(*rereadFrom_)) return std::nullopt;
                    continue;
                }
                if (final || skipping_ || filled_ - lineStart_ <= chunkBytes) break;
                streamLine();
                if (failed_) return std::nullopt;
            }
            hashCompleteLines();
            if (done_ == length_) return out_;
            // Keep the unended line and the bytes not yet searched; the rest is done with. While one
            // line goes on there is nothing to drop, and moving the bytes held onto themselves at
            // every chunk would cost a pass over the whole line each time.
            if (skipping_) lineStart_ = next_;
            const size_t drop = std::min(lineStart_, next_);
            if (drop == 0) continue;
            if (!dropFront(drop)) return std::nullopt;
            lineStart_ -= drop;
            next_ -= drop;
            // Only a mark inside the kept line matters; one before it means none.
            lastInterest_ = lastInterest_ >= static_cast<long long>(drop) ? lastInterest_ - static_cast<long long>(drop) : -1;
        }
    }

    // The next chunk for the line being read as it comes, once the bytes before `keep` are done with.
    const char* more(const char* keep, const char*& end, bool& last) override {
        if (!dropFront(static_cast<size_t>(keep - data()))) {
            failed_ = true;
            last = true;
            return keep;  // nothing moved, nor grew
        }
        if (!readChunk()) failed_ = true;
        end = data() + filled_;
        last = failed_ || done_ == length_;
        return data();
    }

private:
    char* data() const { return counter_.buffer_.get() + front_; }

    // Reads the next chunk after the bytes held; false when the read fails or there is no memory.
    bool readChunk() {
        const size_t want = std::min(chunkBytes, length_ - done_);
        if (!counter_.ensureCapacity(std::max(front_ + filled_ + want, chunkBytes))) return false;
        if (want && !read_(done_, want, data() + filled_)) return false;
        filled_ += want;
        done_ += want;
        return true;
    }

    // Forgets the first `bytes` bytes held. While a line is read with its bytes hashed as they pass
    // (see streamLine), those of it go to a hash of their own first: the prefix hash covers complete
    // lines only, so it takes them once the line has ended.
    bool dropFront(size_t bytes) {
        if (hash_) {
            hashCompleteLines();
            const size_t upTo = base_ + bytes;
            if (hashAhead_ && upTo > (ahead_ ? aheadEnd_ : hashed_)) {
                if (!ahead_) {
                    ahead_.emplace(*hash_);
                    if (!ahead_->ok()) return false;
                    aheadEnd_ = hashed_;
                }
                ahead_->add(data() + (aheadEnd_ - base_), upTo - aheadEnd_);
                aheadEnd_ = upTo;
            }
        }
        // What is kept goes where it ends on the alignment, so the next read starts on it (a little
        // further in than it stood, when little is dropped).
        const size_t kept = filled_ - bytes, front = (kAlignment - kept % kAlignment) % kAlignment;
        if (!counter_.ensureCapacity(front + kept)) return false;
        std::memmove(counter_.buffer_.get() + front, data() + bytes, kept);
        front_ = front;
        base_ += bytes;
        filled_ = kept;
        return true;
    }

    // Starts over at `offset` of the input, holding nothing before it.
    bool rewind(size_t offset) {
        base_ = done_ = offset;
        front_ = filled_ = lineStart_ = next_ = 0;
        lastInterest_ = -1;
        return readChunk();
    }

    // Brings the prefix hash up to the last complete line, once what ran ahead of it has ended.
    void hashCompleteLines() {
        if (!hash_ || out_.completeEnd == hashed_) return;
        if (ahead_) {
            if (out_.completeEnd < aheadEnd_) return;
            ahead_->add(data() + (aheadEnd_ - base_), out_.completeEnd - aheadEnd_);
            *hash_ = std::move(*ahead_);
            ahead_.reset();
        } else {
            hash_->add(data() + (hashed_ - base_), out_.completeEnd - hashed_);
        }
        hashed_ = out_.completeEnd;
    }

    // Counts the lines that end in the bytes held, from next_ on; at the end of the input (`final`)
    // also the unended last line.
    void scanLines(bool final) {
        const MarkFinder findMarks = markFinder(counter_.search_);
        const size_t length = filled_;
        const char* const text = data();
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        // Before the end of the input a block is searched only once the bytes its search looks at
        // past it (a newline's trailing bytes, the rest of the quoted key or escape) are held too.
        constexpr size_t lookAhead = 8;
        const size_t end = final ? length : (length >= 64 + lookAhead ? length - 64 - lookAhead + 1 : 0);
        // Marks are found a few kilobytes at a time, so the bytes are still in the nearest cache when
        // the lines are walked.
        constexpr size_t batch = 64;
        BlockMarks marks[batch];
        while (next_ < end) {
            const size_t blocks = std::min(batch, (end - next_ + 63) / 64);
            findMarks(p + next_, blocks, marks);
            for (size_t b = 0; b < blocks; ++b, next_ += 64) {
                BlockMarks m = marks[b];
                if (!(m.newlines | m.interest)) continue;
                const size_t block = next_;
                if (length - block < 64) {
                    const std::uint64_t held = (std::uint64_t{1} << (length - block)) - 1;
                    m.newlines &= held;
                    m.interest &= held;
                }
                while (m.newlines) {
                    const size_t i = block + static_cast<size_t>(__builtin_ctzll(m.newlines));
                    m.newlines &= m.newlines - 1;
                    const size_t nl = newlineLength(p[i]);
                    if (i + nl > length) continue;  // its trailing bytes lie past the input: no newline
                    if (skipping_) {
                        skipping_ = hashAhead_ = false;  // the end of a line that counts nothing
                        if (rereadFrom_) return;          // to be read again, its bytes hashed
                    } else if (i > lineStart_) {
                        const std::uint64_t before = m.interest & ((std::uint64_t{1} << (i - block)) - 1);
                        const long long last = before ? static_cast<long long>(block + 63 - static_cast<size_t>(__builtin_clzll(before)))
                                                      : lastInterest_;
                        if (last >= static_cast<long long>(lineStart_))
                            out_.completeTotal = saturatingAdd(
                                out_.completeTotal, transcript::lineUsage(text + lineStart_, i - lineStart_, counter_.search_));
                    }
                    lineStart_ = i + nl;
                    out_.completeEnd = base_ + lineStart_;
                }
                if (m.interest)
                    lastInterest_ = static_cast<long long>(block + 63 - static_cast<size_t>(__builtin_clzll(m.interest)));
            }
        }
        if (final && !skipping_ && length > lineStart_ && lastInterest_ >= static_cast<long long>(lineStart_))
            out_.tailTotal = transcript::lineUsage(text + lineStart_, length - lineStart_, counter_.search_);
    }

    // Reads the unended line on as it comes, parsing each chunk as it arrives rather than holding the
    // line whole (and without the search for marks, whose only use here would be its end). Afterwards
    // the search goes on where the reader stopped: after the line, or, when it proved no JSON object,
    // from there on to its end.
    //
    // The bytes of the line are not kept, nor hashed as they pass: a line that goes on to the end of
    // the input (a long line being written) is read in full at every count, and hashing it each time
    // would be wasted, as only complete lines are hashed. A line that turns out to end before the
    // input does is read once more from its start, now with its bytes hashed as they pass, so the
    // hash is always of the very bytes that were counted.
    void streamLine() {
        hashCompleteLines();  // the line's bytes, and any before it, are about to be dropped
        const size_t start = base_ + lineStart_;
        const transcript::LineStop stop = transcript::lineUsage(data() + lineStart_, data() + filled_, *this, counter_.search_);
        if (failed_) return;
        if (hash_ && stop.ended && stop.at != data() + filled_) {
            if (!readAgainHashed(start)) failed_ = true;
            return;
        }
        if (hash_ && !stop.ended) rereadFrom_ = start;  // should it end before the input does
        settle(stop);
    }

    // Reads the line at `start` of the input once more, as it comes, hashing its bytes as they pass.
    bool readAgainHashed(size_t start) {
        rereadFrom_.reset();
        hashAhead_ = true;
        if (!rewind(start)) return false;
        const transcript::LineStop stop = transcript::lineUsage(data(), data() + filled_, *this, counter_.search_);
        if (failed_) return false;
        settle(stop);
        return true;
    }

    // Goes on from where reading a line as it came stopped.
    void settle(const transcript::LineStop& stop) {
        const auto at = static_cast<size_t>(stop.at - data());
        lastInterest_ = -1;
        if (!stop.ended) {
            skipping_ = true;  // no JSON object: only its end is still to be found
            lineStart_ = next_ = at;
        } else if (at == filled_) {
            out_.tailTotal = stop.total;  // the input ended first: the unended last line
            lineStart_ = next_ = at;
        } else {
            out_.completeTotal = saturatingAdd(out_.completeTotal, stop.total);
            lineStart_ = next_ = at + newlineLength(static_cast<unsigned char>(data()[at]));
            out_.completeEnd = base_ + lineStart_;
            hashAhead_ = false;
        }
    }

    TranscriptTokenCounter& counter_;
    const size_t length_;
    const Read& read_;
    PrefixHash* const hash_;
    bool hashAhead_ = false;           // the bytes of the line not yet ended are hashed as they are dropped
    std::optional<size_t> rereadFrom_;  // where a line stepped over without its bytes hashed began
    std::optional<PrefixHash> ahead_;  // the prefix hash run on into that line
    size_t aheadEnd_ = 0;              // bytes in *ahead_ (offsets here count from the pass's start)
    Scan out_;
    size_t front_ = 0;   // where in the buffer the held bytes begin
    size_t base_ = 0;    // offset of the first byte held in the input
    size_t filled_ = 0;  // bytes held
    size_t done_ = 0;    // bytes taken from the input
    size_t hashed_ = 0;  // bytes added to *hash_
    bool failed_ = false;
    // Where the search stands, in offsets into the buffer.
    size_t lineStart_ = 0;         // start of the line not yet ended
    size_t next_ = 0;              // the first byte not yet searched
    long long lastInterest_ = -1;  // the last byte that makes a line worth parsing; -1 for none
    bool skipping_ = false;        // the line not yet ended is no JSON object: its bytes need no holding
};

std::optional<TranscriptTokenCounter::Scan> TranscriptTokenCounter::scan(size_t length, const Read& read, long long total,
                                                                         PrefixHash* hash) {
    auto out = Pass(*this, length, read, total, hash).run();
    // Only a counter's number longer than a chunk grows the buffer past its usual size; the next
    // count makes a buffer of the usual size again.
    if (capacity_ > usualBufferBytes) {
        buffer_.reset();
        capacity_ = 0;
    }
    return out;
}

bool TranscriptTokenCounter::unchanged(const PrefixHash& expected, const Read& read) {
    if (!ensureCapacity(chunkBytes)) return false;
    PrefixHash hash;
    if (!hash.ok()) return false;
    const size_t length = static_cast<size_t>(expected.length());
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(chunkBytes, length - done);
        if (!read(done, n, buffer_.get())) return false;
        hash.add(buffer_.get(), n);
        done += n;
    }
    return hash == expected;
}

long long TranscriptTokenCounter::countBytes(std::string_view bytes) {
    auto s = scan(bytes.size(), [&](size_t offset, size_t n, char* into) {
        std::memcpy(into, bytes.data() + offset, n);
        return true;
    }, 0);
    return s ? saturatingAdd(s->completeTotal, s->tailTotal) : 0;
}

std::optional<long long> TranscriptTokenCounter::count(const std::string& path, const RegularFile& file) {
    lastBytesRead_ = 0;
    const long long size = file.size();
    auto it = entries_.find(path);
    const Entry* known = it == entries_.end() ? nullptr : &it->second;
    const bool sameFile = known && known->device == file.device() && known->inode == file.inode();
    if (sameFile && known->size == size && known->mtime == file.modificationTime()) return known->total;

    auto readAt = [&file](long long from) {
        return [&file, from](size_t offset, size_t n, char* into) { return file.read(from + static_cast<off_t>(offset), n, into); };
    };
    // Growth is only believed while every byte of the lines counted before is still there: a file
    // rewritten in place and then grown must count in full. Only then are the lines after the last
    // complete one read.
    const bool grown = sameFile && size > known->size && unchanged(known->hash, readAt(0));
    Entry next;
    long long from = 0;
    if (grown) {
        next = *known;
        from = known->committed;
    }
    if (!next.hash.ok()) return std::nullopt;
    // The lines after `from` add to the total of those before, line by line, as a full count adds
    // them: saturation makes the order matter.
    const auto scanned = scan(static_cast<size_t>(size - from), readAt(from), next.committedTotal, &next.hash);
    if (!scanned) return std::nullopt;
    lastBytesRead_ = static_cast<size_t>(size - from);

    next.device = file.device();
    next.inode = file.inode();
    next.size = size;
    next.mtime = file.modificationTime();
    next.committed = from + static_cast<long long>(scanned->completeEnd);
    next.committedTotal = scanned->completeTotal;
    next.total = saturatingAdd(next.committedTotal, scanned->tailTotal);

    if (!known && entries_.size() > maxEntries) entries_.clear();
    const long long total = next.total;
    entries_[path] = std::move(next);
    return total;
}
