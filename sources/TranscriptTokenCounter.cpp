#include "sources/TranscriptTokenCounter.h"

#include "platform/RegularFile.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// The same with 64-byte registers: each compare after the first of a condition runs under the
// mask of the ones before it.
__attribute__((target("avx512f,avx512bw"))) inline __m512i set(int byte) { return _mm512_set1_epi8(static_cast<char>(byte)); }

__attribute__((target("avx512f,avx512bw"))) void findMarksAvx512(const unsigned char* p, size_t blocks, BlockMarks* out) {
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        const __m512i v = _mm512_loadu_si512(p), v1 = _mm512_loadu_si512(p + 1);
        __mmask64 newlines = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, set(0x0A)), set(3));  // 0x0A <= byte <= 0x0D
        const __mmask64 quote = _mm512_cmpeq_epi8_mask(v, set('"')), backslash = _mm512_cmpeq_epi8_mask(v, set('\\'));
        const __mmask64 start = _mm512_mask_cmpeq_epi8_mask(quote | backslash, v1, set('u'));
        if (const __mmask64 lead = _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, set(0xDF)), set(0xC2))) {  // C2 or E2
            const __mmask64 nel = _mm512_mask_cmpeq_epi8_mask(_mm512_mask_cmpeq_epi8_mask(lead, v, set(0xC2)), v1, set(0x85));
            const __mmask64 ls = _mm512_mask_cmpeq_epi8_mask(
                _mm512_mask_cmpeq_epi8_mask(_mm512_mask_cmpeq_epi8_mask(lead, v, set(0xE2)), v1, set(0x80)),
                _mm512_and_si512(_mm512_loadu_si512(p + 2), set(0xFE)), set(0xA8));
            newlines |= nel | ls;
        }
        __mmask64 interest = 0;
        if (start) {
            const __m512i v4 = _mm512_loadu_si512(p + 4);
            const __mmask64 key = _mm512_mask_cmpeq_epi8_mask(_mm512_mask_cmpeq_epi8_mask(start & quote, v4, set('g')),
                                                              _mm512_loadu_si512(p + 6), set('"'));
            __mmask64 escape = _mm512_mask_cmpeq_epi8_mask(start & backslash, _mm512_loadu_si512(p + 2), set('0'));
            escape = _mm512_mask_cmpeq_epi8_mask(escape, _mm512_loadu_si512(p + 3), set('0'));
            escape = _mm512_mask_cmpeq_epi8_mask(escape, _mm512_and_si512(v4, set(0xFE)), set('6'));
            escape = _mm512_mask_cmpeq_epi8_mask(escape, _mm512_and_si512(_mm512_loadu_si512(p + 5), set(0xF9)), set('1'));
            interest = key | escape;
        }
        out[b] = {newlines, interest};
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
    case Search::avx512: return findMarksAvx512;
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

// Where a pass over the held bytes stands, carried from chunk to chunk (offsets into the buffer).
struct TranscriptTokenCounter::Cursor {
    size_t lineStart = 0;         // start of the line not yet ended
    size_t next = 0;              // the first 64-byte block not yet searched
    long long lastInterest = -1;  // the last byte that makes a line worth parsing; -1 for none

    void dropFront(size_t bytes) {
        lineStart -= bytes;
        next -= bytes;
        // Only a mark inside the kept line matters; one before it means none.
        lastInterest = lastInterest >= static_cast<long long>(bytes) ? lastInterest - static_cast<long long>(bytes) : -1;
    }
};

void TranscriptTokenCounter::scanLines(size_t length, bool final, size_t base, Cursor& cur, Scan& out) {
    const MarkFinder findMarks = markFinder(search_);
    const char* data = buffer_.get();
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    // Before the end of the input a block is searched only once the bytes its search looks at past
    // it (a newline's trailing bytes, the rest of the quoted key or escape) are held too.
    constexpr size_t lookAhead = 8;
    const size_t end = final ? length : (length >= 64 + lookAhead ? length - 64 - lookAhead + 1 : 0);
    // Marks are found a few kilobytes at a time, so the bytes are still in the nearest cache when
    // the lines are walked.
    constexpr size_t batch = 64;
    BlockMarks marks[batch];
    while (cur.next < end) {
        const size_t blocks = std::min(batch, (end - cur.next + 63) / 64);
        findMarks(p + cur.next, blocks, marks);
        for (size_t b = 0; b < blocks; ++b, cur.next += 64) {
            BlockMarks m = marks[b];
            if (!(m.newlines | m.interest)) continue;
            const size_t block = cur.next;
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
                if (i > cur.lineStart) {
                    const std::uint64_t before = m.interest & ((std::uint64_t{1} << (i - block)) - 1);
                    const long long last = before ? static_cast<long long>(block + 63 - static_cast<size_t>(__builtin_clzll(before)))
                                                  : cur.lastInterest;
                    if (last >= static_cast<long long>(cur.lineStart))
                        out.completeTotal = saturatingAdd(
                            out.completeTotal, transcript::lineUsage(data + cur.lineStart, i - cur.lineStart, search_));
                }
                cur.lineStart = i + nl;
                out.completeEnd = base + cur.lineStart;
            }
            if (m.interest)
                cur.lastInterest = static_cast<long long>(block + 63 - static_cast<size_t>(__builtin_clzll(m.interest)));
        }
    }
    if (final && length > cur.lineStart && cur.lastInterest >= static_cast<long long>(cur.lineStart))
        out.tailTotal = transcript::lineUsage(data + cur.lineStart, length - cur.lineStart, search_);
}

bool TranscriptTokenCounter::ensureCapacity(size_t bytes) {
    if (bytes <= capacity_) return true;
    size_t next = std::max(bytes, capacity_ * 2);
    std::unique_ptr<char[]> grown(new (std::nothrow) char[next + kPadding]);
    if (!grown) return false;
    if (buffer_) std::memcpy(grown.get(), buffer_.get(), capacity_);
    // The search reads a little past the held bytes; let it read zeros rather than whatever was there.
    std::memset(grown.get() + next, 0, kPadding);
    buffer_ = std::move(grown);
    capacity_ = next;
    return true;
}

std::optional<TranscriptTokenCounter::Scan> TranscriptTokenCounter::scan(size_t length, const Read& read, long long total,
                                                                         PrefixHash* hash) {
    // Bytes go through one buffer a chunk at a time, kept between counts, so a count touches no
    // fresh memory and holds at most a chunk plus the longest line.
    Scan out;
    out.completeTotal = total;
    Cursor cur;
    size_t base = 0;    // offset of buffer_[0] in the input
    size_t filled = 0;  // bytes held in buffer_
    size_t done = 0;    // bytes taken from the input
    size_t hashed = 0;  // bytes added to `hash`
    std::optional<Scan> result;
    for (;;) {
        const size_t want = std::min(chunkBytes, length - done);
        if (!ensureCapacity(std::max(filled + want, chunkBytes))) break;
        char* const chunk = buffer_.get() + filled;
        if (want && !read(done, want, chunk)) break;
        filled += want;
        done += want;
        const bool final = done == length;
        scanLines(filled, final, base, cur, out);
        // The lines just ended are still held: the bytes before the line not yet ended are dropped
        // only below.
        if (hash) {
            hash->add(buffer_.get() + (hashed - base), out.completeEnd - hashed);
            hashed = out.completeEnd;
        }
        if (final) {
            result = out;
            break;
        }
        // Keep the unended line and the bytes not yet searched; the rest is done with. While one
        // line goes on there is nothing to drop, and moving the bytes held onto themselves at every
        // chunk would cost a pass over the whole line each time.
        const size_t drop = std::min(cur.lineStart, cur.next);
        if (drop == 0) continue;
        std::memmove(buffer_.get(), buffer_.get() + drop, filled - drop);
        base += drop;
        filled -= drop;
        cur.dropFront(drop);
    }
    return result;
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
