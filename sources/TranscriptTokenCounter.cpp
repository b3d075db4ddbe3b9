#include "sources/TranscriptTokenCounter.h"

#include "platform/RegularFile.h"
#include "platform/Text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

using platform::RegularFile;

namespace {

constexpr size_t kHeadBytes = 64;
constexpr size_t kGuardBytes = 256;

long long saturatingAdd(long long a, long long b) {
    long long out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return out;
}

// What one 64-byte block holds, one bit per byte. `newlines`: the first byte of each newline
// character: 0x0A-0x0D, NEL (C2 85), U+2028 and U+2029 (E2 80 A8/A9). Working on raw bytes gives
// the same lines as decoding first: 0xC2 and 0xE2 are never continuation bytes, so a decoder always
// starts a character there, and a complete NEL, U+2028 or U+2029 decodes as itself. `interest`: a
// backslash, or the start of the quoted key "usage" (its quotes, "u" and "g" compared). A key is
// written either as those bytes or with an escape, so a line holding neither can carry no usage
// object and need not be parsed.
struct BlockMarks {
    std::uint64_t newlines = 0, interest = 0;
};

// Marks `blocks` blocks from `p`; reads up to 70 bytes past the last block's start, which the
// buffers handed in hold or pad.
#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i at(const unsigned char* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

__attribute__((target("avx2"))) void findMarksAvx2(const unsigned char* p, size_t blocks, BlockMarks* out) {
    const __m256i lf = _mm256_set1_epi8(0x0A), three = _mm256_set1_epi8(3);
    const __m256i c2 = _mm256_set1_epi8(static_cast<char>(0xC2)), x85 = _mm256_set1_epi8(static_cast<char>(0x85));
    const __m256i e2 = _mm256_set1_epi8(static_cast<char>(0xE2)), x80 = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i one = _mm256_set1_epi8(1), xa9 = _mm256_set1_epi8(static_cast<char>(0xA9));
    const __m256i backslash = _mm256_set1_epi8('\\'), quote = _mm256_set1_epi8('"');
    const __m256i u = _mm256_set1_epi8('u'), g = _mm256_set1_epi8('g');
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        BlockMarks m;
        for (int k = 0; k < 2; ++k) {
            const unsigned char* q = p + 32 * k;
            const __m256i v = at(q), v1 = at(q + 1), v2 = at(q + 2);
            const __m256i t = _mm256_sub_epi8(v, lf);
            __m256i n = _mm256_cmpeq_epi8(_mm256_min_epu8(t, three), t);  // 0x0A <= byte <= 0x0D
            n = _mm256_or_si256(n, _mm256_and_si256(_mm256_cmpeq_epi8(v, c2), _mm256_cmpeq_epi8(v1, x85)));
            n = _mm256_or_si256(n, _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v, e2), _mm256_cmpeq_epi8(v1, x80)),
                                                    _mm256_cmpeq_epi8(_mm256_or_si256(v2, one), xa9)));
            const __m256i key =
                _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v1, u)),
                                 _mm256_and_si256(_mm256_cmpeq_epi8(at(q + 4), g), _mm256_cmpeq_epi8(at(q + 6), quote)));
            const __m256i i = _mm256_or_si256(key, _mm256_cmpeq_epi8(v, backslash));
            m.newlines |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(n))) << (32 * k);
            m.interest |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(i))) << (32 * k);
        }
        out[b] = m;
    }
}

// The same with 64-byte registers: each compare after the first of a condition runs under the
// mask of the ones before it.
__attribute__((target("avx512f,avx512bw"))) void findMarksAvx512(const unsigned char* p, size_t blocks, BlockMarks* out) {
    const __m512i lf = _mm512_set1_epi8(0x0A), three = _mm512_set1_epi8(3), one = _mm512_set1_epi8(1);
    const __m512i c2 = _mm512_set1_epi8(static_cast<char>(0xC2)), x85 = _mm512_set1_epi8(static_cast<char>(0x85));
    const __m512i e2 = _mm512_set1_epi8(static_cast<char>(0xE2)), x80 = _mm512_set1_epi8(static_cast<char>(0x80));
    const __m512i xa9 = _mm512_set1_epi8(static_cast<char>(0xA9));
    const __m512i backslash = _mm512_set1_epi8('\\'), quote = _mm512_set1_epi8('"');
    const __m512i u = _mm512_set1_epi8('u'), g = _mm512_set1_epi8('g');
    for (size_t b = 0; b < blocks; ++b, p += 64) {
        const __m512i v = _mm512_loadu_si512(p), v1 = _mm512_loadu_si512(p + 1);
        const __mmask64 nel = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(v, c2), v1, x85);
        const __mmask64 ls = _mm512_mask_cmpeq_epi8_mask(
            _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(v, e2), v1, x80),
            _mm512_or_si512(_mm512_loadu_si512(p + 2), one), xa9);
        const __mmask64 single = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, lf), three);  // 0x0A <= byte <= 0x0D
        __mmask64 key = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(v, quote), v1, u);
        key = _mm512_mask_cmpeq_epi8_mask(key, _mm512_loadu_si512(p + 4), g);
        key = _mm512_mask_cmpeq_epi8_mask(key, _mm512_loadu_si512(p + 6), quote);
        out[b] = {single | nel | ls, key | _mm512_cmpeq_epi8_mask(v, backslash)};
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
                                 (c == 0xE2 && q[1] == 0x80 && (q[2] | 1) == 0xA9);
            const bool interest = c == '\\' || (c == '"' && q[1] == 'u' && q[4] == 'g' && q[6] == '"');
            m.newlines |= std::uint64_t{newline} << k;
            m.interest |= std::uint64_t{interest} << k;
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

long long counterValue(simdjson::dom::element e) {
    int64_t i;
    if (!e.get_int64().get(i)) return i;
    uint64_t u;
    if (!e.get_uint64().get(u)) return LLONG_MAX;  // beyond int64: saturate
    double d;
    // A whole number written with a fraction or exponent (3.0, 1e3) still counts.
    if (!e.get_double().get(d) && std::isfinite(d) && d == std::floor(d)) {
        if (d >= 9.2e18) return LLONG_MAX;
        if (d <= -9.2e18) return LLONG_MIN;
        return static_cast<long long>(d);
    }
    return 0;
}

}  // namespace

bool TranscriptTokenCounter::runs(Search search) {
    switch (search) {
#if defined(__x86_64__)
    case Search::avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case Search::avx2: return __builtin_cpu_supports("avx2");
#else
    case Search::avx512:
    case Search::avx2: return false;
#endif
    case Search::fastest:
    case Search::portable: return true;
    }
    return false;
}

TranscriptTokenCounter::TranscriptTokenCounter(Search search) : search_(search) {
    if (search_ == Search::fastest || !runs(search_))
        search_ = runs(Search::avx512) ? Search::avx512 : runs(Search::avx2) ? Search::avx2 : Search::portable;
}

long long TranscriptTokenCounter::countLine(const char* data, size_t length) {
    using namespace simdjson;
    dom::element root;
    auto error = parser_.parse(data, length, /*realloc_if_needed=*/false).get(root);
    std::string repaired;
    if (error == UTF8_ERROR) {
        // The transcript is read as UTF-8 with bad sequences replaced; parse the repaired text then.
        repaired = platform::Text::decodeUtf8Lossy(std::string_view(data, length));
        error = parser_.parse(repaired).get(root);
    }
    if (error) return 0;
    dom::object object;
    if (root.get_object().get(object)) return 0;

    dom::object usage;
    bool found = false;
    dom::object message;
    using namespace std::string_view_literals;
    if (!object["message"sv].get_object().get(message) && !message["usage"sv].get_object().get(usage)) found = true;
    if (!found && !object["usage"sv].get_object().get(usage)) found = true;
    if (!found) return 0;

    long long total = 0;
    using namespace std::string_view_literals;
    for (std::string_view key :
         {"input_tokens"sv, "output_tokens"sv, "cache_creation_input_tokens"sv, "cache_read_input_tokens"sv}) {
        dom::element value;
        if (!usage[key].get(value)) total = saturatingAdd(total, counterValue(value));
    }
    return total;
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
    // it (a newline's trailing bytes, the rest of the quoted key) are held too.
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
                        out.completeTotal = saturatingAdd(out.completeTotal, countLine(data + cur.lineStart, i - cur.lineStart));
                }
                cur.lineStart = i + nl;
                out.completeEnd = base + cur.lineStart;
            }
            if (m.interest)
                cur.lastInterest = static_cast<long long>(block + 63 - static_cast<size_t>(__builtin_clzll(m.interest)));
        }
    }
    if (final && length > cur.lineStart && cur.lastInterest >= static_cast<long long>(cur.lineStart))
        out.tailTotal = countLine(data + cur.lineStart, length - cur.lineStart);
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

std::optional<TranscriptTokenCounter::Scan> TranscriptTokenCounter::scan(
    size_t length, const std::function<bool(size_t offset, size_t n, char* into)>& read, std::string_view lead) {
    // Bytes go through one reused buffer a chunk at a time, so a count touches no fresh memory and
    // holds at most a chunk plus the longest line.
    Scan out;
    Cursor cur;
    size_t base = 0;    // offset of buffer_[0] in the input
    size_t filled = 0;  // bytes held in buffer_
    size_t done = 0;    // bytes taken from the input
    std::optional<Scan> result;
    for (;;) {
        const size_t want = std::min(chunkBytes + (done ? 0 : lead.size()), length - done);
        if (!ensureCapacity(std::max(filled + want, chunkBytes))) break;
        if (want && !read(done, want, buffer_.get() + filled)) break;
        filled += want;
        done += want;
        if (base == 0 && !lead.empty()) {
            if (filled < lead.size() || std::memcmp(buffer_.get(), lead.data(), lead.size()) != 0) {
                out.leadMatched = false;
                result = out;
                break;
            }
            std::memmove(buffer_.get(), buffer_.get() + lead.size(), filled - lead.size());
            base = lead.size();
            filled -= lead.size();
            out.completeEnd = base;
        }
        const bool final = done == length;
        scanLines(filled, final, base, cur, out);
        if (final) {
            out.heldFrom = base;
            out.held = filled;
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
    // A very long line grew the buffer; give that memory back rather than keep it for the next count.
    if (capacity_ > 4 * chunkBytes) {
        buffer_.reset();
        capacity_ = 0;
        if (result) result->held = 0;
    }
    return result;
}

long long TranscriptTokenCounter::countBytes(std::string_view bytes) {
    auto s = scan(bytes.size(), [&](size_t offset, size_t n, char* into) {
        std::memcpy(into, bytes.data() + offset, n);
        return true;
    });
    return s ? saturatingAdd(s->completeTotal, s->tailTotal) : 0;
}

std::optional<long long> TranscriptTokenCounter::count(const std::string& path, const RegularFile& file) {
    lastBytesRead_ = 0;
    const long long size = file.size();
    auto it = entries_.find(path);
    Entry* known = it == entries_.end() ? nullptr : &it->second;
    const bool sameFile = known && known->device == file.device() && known->inode == file.inode();
    if (sameFile && known->size == size && known->mtime == file.modificationTime()) return known->total;

    // Growth is only believed while the first bytes and those just before the last complete line are
    // still the ones seen; the latter come with the read of what follows them.
    Entry next;
    std::optional<Scan> scanned;
    long long from = 0;
    if (sameFile && size > known->size) {
        std::string head(known->head.size(), '\0');
        if (file.read(0, head.size(), head.data()) && head == known->head) {
            from = known->committed - static_cast<long long>(known->guard.size());
            scanned = scan(
                static_cast<size_t>(size - from),
                [&](size_t offset, size_t n, char* into) { return file.read(from + static_cast<off_t>(offset), n, into); },
                known->guard);
        }
    }
    const bool grown = scanned && scanned->leadMatched;
    if (grown) {
        next = *known;
    } else {
        // Read from the start: the file is new to us, or changed otherwise than by growing.
        from = 0;
        scanned = scan(static_cast<size_t>(size), [&](size_t offset, size_t n, char* into) {
            return file.read(static_cast<off_t>(offset), n, into);
        });
    }
    if (!scanned) return std::nullopt;
    lastBytesRead_ = static_cast<size_t>(size - (grown ? known->committed : 0));
    const Scan& s = *scanned;

    next.device = file.device();
    next.inode = file.inode();
    next.size = size;
    next.mtime = file.modificationTime();
    next.committed = from + static_cast<long long>(s.completeEnd);
    next.committedTotal = saturatingAdd(next.committedTotal, s.completeTotal);
    next.total = saturatingAdd(next.committedTotal, s.tailTotal);
    // The bytes kept for the next count's check: from what the scan still holds where it can, so a
    // count after an append reads the file no more than it must.
    auto bytesAt = [&](long long offset, std::string& into) {
        const long long heldFrom = from + static_cast<long long>(s.heldFrom);
        if (offset >= heldFrom && offset + static_cast<long long>(into.size()) <= heldFrom + static_cast<long long>(s.held)) {
            std::memcpy(into.data(), buffer_.get() + (offset - heldFrom), into.size());
            return true;
        }
        return file.read(offset, into.size(), into.data());
    };
    if (!grown || next.head.size() < kHeadBytes) {
        next.head.assign(static_cast<size_t>(std::min<long long>(size, kHeadBytes)), '\0');
        if (!bytesAt(0, next.head)) next.head.clear();
    }
    next.guard.assign(static_cast<size_t>(std::min<long long>(next.committed, kGuardBytes)), '\0');
    if (!bytesAt(next.committed - static_cast<long long>(next.guard.size()), next.guard)) next.guard.clear();

    if (!known && entries_.size() > maxEntries) entries_.clear();
    const long long total = next.total;
    entries_[path] = std::move(next);
    return total;
}
