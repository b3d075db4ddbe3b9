#include "sources/TranscriptTokenCounter.h"

#include "sources/RegularFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The keys of the prefix hash: one per lane for each of the 16 places of a block in a group, and
// the scramble's; any fixed numbers with well-mixed bits serve.
struct HashKeys {
    std::uint64_t place[16][8];
    std::uint64_t scramble[8];
};

constexpr HashKeys makeHashKeys() {
    HashKeys keys{};
    std::uint64_t state = 0x243F6A8885A308D3ull;
    auto next = [&state] {  // splitmix64
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    for (auto& place : keys.place)
        for (auto& key : place) key = next();
    for (auto& key : keys.scramble) key = next();
    return keys;
}

alignas(64) constexpr HashKeys kHashKeys = makeHashKeys();
constexpr std::uint64_t kScramblePrime = 0x9E3779B1u;

// Folds `blocks` 64-byte blocks at `p` into `lanes`; `first` is the first one's index in the file.
// Every way computes the same numbers.
void foldPortable(std::uint64_t* lanes, std::uint64_t first, const unsigned char* p, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        const size_t place = (first + b) % 16;
        for (int l = 0; l < 8; ++l) {
            std::uint64_t d;
            std::memcpy(&d, p + 8 * l, 8);
            const std::uint64_t dk = d ^ kHashKeys.place[place][l];
            lanes[l ^ 1] += d;
            lanes[l] += (dk & 0xFFFFFFFFu) * (dk >> 32);
        }
        if (place == 15)
            for (int l = 0; l < 8; ++l) lanes[l] = (lanes[l] ^ (lanes[l] >> 47) ^ kHashKeys.scramble[l]) * kScramblePrime;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i timesPrime(__m256i a) {
    const __m256i prime = _mm256_set1_epi64x(kScramblePrime);
    return _mm256_add_epi64(_mm256_mul_epu32(a, prime), _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), prime), 32));
}

__attribute__((target("avx2"))) void foldAvx2(std::uint64_t* lanes, std::uint64_t first, const unsigned char* p, size_t blocks) {
    __m256i acc[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes)),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 4))};
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        const size_t place = (first + b) % 16;
        for (int k = 0; k < 2; ++k) {
            const __m256i d = at(p + 32 * k);
            const __m256i dk =
                _mm256_xor_si256(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(kHashKeys.place[place] + 4 * k)));
            // The raw words go to the neighbouring lane: 64-bit halves of each 128 bits swapped.
            acc[k] = _mm256_add_epi64(acc[k], _mm256_add_epi64(_mm256_mul_epu32(dk, _mm256_srli_epi64(dk, 32)),
                                                               _mm256_shuffle_epi32(d, 0x4E)));
        }
        if (place == 15)
            for (int k = 0; k < 2; ++k) {
                const __m256i key = _mm256_load_si256(reinterpret_cast<const __m256i*>(kHashKeys.scramble + 4 * k));
                acc[k] = timesPrime(_mm256_xor_si256(_mm256_xor_si256(acc[k], _mm256_srli_epi64(acc[k], 47)), key));
            }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc[0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4), acc[1]);
}

// GCC 12's AVX-512 header starts these intrinsics from a deliberately undefined register and then
// warns that it may be used uninitialized; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw"))) void foldAvx512(std::uint64_t* lanes, std::uint64_t first, const unsigned char* p,
                                                            size_t blocks) {
    const __m512i prime = _mm512_set1_epi64(kScramblePrime);
    const __m512i scramble = _mm512_load_si512(kHashKeys.scramble);
    __m512i acc = _mm512_loadu_si512(lanes);
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        const size_t place = (first + b) % 16;
        const __m512i d = _mm512_loadu_si512(p);
        const __m512i dk = _mm512_xor_si512(d, _mm512_load_si512(kHashKeys.place[place]));
        acc = _mm512_add_epi64(acc, _mm512_add_epi64(_mm512_mul_epu32(dk, _mm512_srli_epi64(dk, 32)),
                                                     _mm512_shuffle_epi32(d, static_cast<_MM_PERM_ENUM>(0x4E))));
        if (place == 15) {
            const __m512i a = _mm512_xor_si512(_mm512_xor_si512(acc, _mm512_srli_epi64(acc, 47)), scramble);
            acc = _mm512_add_epi64(_mm512_mul_epu32(a, prime), _mm512_slli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(a, 32), prime), 32));
        }
    }
    _mm512_storeu_si512(lanes, acc);
}
#pragma GCC diagnostic pop
#endif

using Folder = void (*)(std::uint64_t*, std::uint64_t, const unsigned char*, size_t);

Folder folder(Search search) {
    switch (search) {
#if defined(__x86_64__)
    case Search::avx512: return foldAvx512;
    case Search::avx2: return foldAvx2;
#endif
    default: return foldPortable;
    }
}

}  // namespace

TranscriptTokenCounter::TranscriptTokenCounter(Search search) : search_(transcript::resolve(search)) {}

void TranscriptTokenCounter::fold(PrefixHash& hash, const char* bytes, size_t n) const {
    const Folder foldBlocks = folder(search_);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    if (hash.held) {
        const size_t take = std::min<size_t>(64 - hash.held, n);
        std::memcpy(hash.rest.data() + hash.held, p, take);
        hash.held = static_cast<std::uint8_t>(hash.held + take);
        p += take;
        n -= take;
        if (hash.held < 64) return;
        foldBlocks(hash.lanes.data(), hash.blocks++, hash.rest.data(), 1);
        hash.rest = {};
        hash.held = 0;
    }
    const size_t whole = n / 64;
    foldBlocks(hash.lanes.data(), hash.blocks, p, whole);
    hash.blocks += whole;
    std::memcpy(hash.rest.data(), p + 64 * whole, n % 64);
    hash.held = static_cast<std::uint8_t>(n % 64);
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

void TranscriptTokenCounter::releaseLargeBuffer() {
    // A very long line grew the buffer; give that memory back rather than keep it for the next count.
    if (capacity_ > 4 * chunkBytes) {
        buffer_.reset();
        capacity_ = 0;
    }
}

std::optional<TranscriptTokenCounter::Scan> TranscriptTokenCounter::scan(size_t length, const Read& read, long long total,
                                                                         PrefixHash* hash, size_t hashFrom) {
    // Bytes go through one reused buffer a chunk at a time, so a count touches no fresh memory and
    // holds at most a chunk plus the longest line.
    Scan out;
    out.completeTotal = total;
    Cursor cur;
    size_t base = 0;    // offset of buffer_[0] in the input
    size_t filled = 0;  // bytes held in buffer_
    size_t done = 0;    // bytes taken from the input
    std::optional<Scan> result;
    for (;;) {
        const size_t want = std::min(chunkBytes, length - done);
        if (!ensureCapacity(std::max(filled + want, chunkBytes))) break;
        char* const chunk = buffer_.get() + filled;
        if (want && !read(done, want, chunk)) break;
        if (hash && done + want > hashFrom) {
            const size_t skip = hashFrom > done ? hashFrom - done : 0;
            fold(*hash, chunk + skip, want - skip);
        }
        filled += want;
        done += want;
        const bool final = done == length;
        scanLines(filled, final, base, cur, out);
        if (final) {
            result = out;
            break;
        }
        // Keep the unended line and the bytes not yet searched; the rest is done with.
        const size_t keep = std::min(cur.lineStart, cur.next);
        std::memmove(buffer_.get(), buffer_.get() + keep, filled - keep);
        base += keep;
        filled -= keep;
        cur.dropFront(keep);
    }
    releaseLargeBuffer();
    return result;
}

bool TranscriptTokenCounter::unchanged(const PrefixHash& expected, const Read& read) {
    if (!ensureCapacity(chunkBytes)) return false;
    PrefixHash hash;
    const size_t length = static_cast<size_t>(expected.length());
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(chunkBytes, length - done);
        if (!read(done, n, buffer_.get())) return false;
        fold(hash, buffer_.get(), n);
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
    // Growth is only believed while every byte seen before is still there: a file rewritten in place
    // and then grown must count in full. Only then are the lines after the last complete one read.
    const bool grown = sameFile && size > known->size && unchanged(known->hash, readAt(0));
    Entry next;
    long long from = 0;
    if (grown) {
        next = *known;
        from = known->committed;
    }
    // The lines after `from` add to the total of those before, line by line, as a full count adds
    // them: saturation makes the order matter.
    const auto scanned = scan(static_cast<size_t>(size - from), readAt(from), next.committedTotal, &next.hash,
                              static_cast<size_t>(next.hash.length() - static_cast<unsigned long long>(from)));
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
