#include "sources/TranscriptTokenCounter.h"

#include "platform/Text.h"
#include "sources/RegularFile.h"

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

namespace {

constexpr size_t kHeadBytes = 64;
constexpr size_t kGuardBytes = 256;

long long saturatingAdd(long long a, long long b) {
    long long out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return out;
}

// Bit k set when byte k of the 64 at `p` may start a newline character: 0x0A-0x0D, or the lead
// bytes 0xC2 (NEL) and 0xE2 (U+2028, U+2029), which the caller confirms. Reads all 64 bytes: the
// buffers handed in are padded past their end.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t candidatesAvx2(const unsigned char* p) {
    const __m256i lf = _mm256_set1_epi8(0x0A), three = _mm256_set1_epi8(3);
    const __m256i c2 = _mm256_set1_epi8(static_cast<char>(0xC2)), e2 = _mm256_set1_epi8(static_cast<char>(0xE2));
    std::uint64_t mask = 0;
    for (int k = 0; k < 2; ++k) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        __m256i t = _mm256_sub_epi8(v, lf);
        __m256i m = _mm256_cmpeq_epi8(_mm256_min_epu8(t, three), t);  // 0x0A <= byte <= 0x0D
        m = _mm256_or_si256(m, _mm256_or_si256(_mm256_cmpeq_epi8(v, c2), _mm256_cmpeq_epi8(v, e2)));
        mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m))) << (32 * k);
    }
    return mask;
}
#endif

std::uint64_t candidatesPortable(const unsigned char* p) {
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8(0x0A), three = _mm_set1_epi8(3);
    const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2)), e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        __m128i t = _mm_sub_epi8(v, lf);
        __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(t, three), t);
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, e2)));
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << (16 * k);
    }
#else
    for (int k = 0; k < 64; ++k) {
        unsigned char c = p[k];
        if (static_cast<unsigned char>(c - 0x0A) < 4 || c == 0xC2 || c == 0xE2) mask |= std::uint64_t{1} << k;
    }
#endif
    return mask;
}

using CandidateFinder = std::uint64_t (*)(const unsigned char*);
CandidateFinder candidateFinder() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return candidatesAvx2;
#endif
    return candidatesPortable;
}

// The length of the newline character at `i`, or 0 when the byte there starts none. Working on raw
// bytes gives the same lines as decoding first: 0xC2 and 0xE2 are never continuation bytes, so a
// decoder always starts a character there, and a complete NEL, U+2028 or U+2029 decodes as itself.
size_t newlineLength(const unsigned char* p, size_t i, size_t n) {
    unsigned char c = p[i];
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2) return i + 1 < n && p[i + 1] == 0x85 ? 2 : 0;
    if (c == 0xE2) return i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9) ? 3 : 0;
    return 0;
}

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

size_t TranscriptTokenCounter::scanLines(const char* data, size_t length, bool final, size_t resumeAt,
                                         size_t base, Scan& out, size_t& stoppedAt) {
    static const CandidateFinder candidates = candidateFinder();
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t lineStart = 0;
    size_t skipUntil = resumeAt;  // bytes before this are already judged (or part of a newline)
    stoppedAt = length;
    for (size_t block = resumeAt; block < length; block += 64) {
        std::uint64_t mask = candidates(p + block);
        if (length - block < 64) mask &= (std::uint64_t{1} << (length - block)) - 1;
        while (mask) {
            const size_t i = block + static_cast<size_t>(__builtin_ctzll(mask));
            mask &= mask - 1;
            if (i < skipUntil) continue;
            // A newline character cut by the end of this chunk is judged with the next one.
            if (!final && i + 2 >= length && (p[i] == 0xC2 || p[i] == 0xE2)) {
                stoppedAt = i;
                return lineStart;
            }
            const size_t nl = newlineLength(p, i, length);
            if (nl == 0) continue;
            if (i > lineStart)
                out.completeTotal = saturatingAdd(out.completeTotal, countLine(data + lineStart, i - lineStart));
            lineStart = skipUntil = i + nl;
            out.completeEnd = base + lineStart;
        }
    }
    return lineStart;
}

bool TranscriptTokenCounter::ensureCapacity(size_t bytes) {
    if (bytes <= capacity_) return true;
    size_t next = std::max(bytes, capacity_ * 2);
    std::unique_ptr<char[]> grown(new (std::nothrow) char[next + simdjson::SIMDJSON_PADDING]);
    if (!grown) return false;
    if (buffer_) std::memcpy(grown.get(), buffer_.get(), capacity_);
    buffer_ = std::move(grown);
    capacity_ = next;
    return true;
}

std::optional<TranscriptTokenCounter::Scan> TranscriptTokenCounter::scan(
    size_t length, const std::function<bool(size_t offset, size_t n, char* into)>& read) {
    // Bytes go through one reused buffer a chunk at a time, so a count touches no fresh memory and
    // holds at most a chunk plus the longest line.
    Scan out;
    size_t base = 0;      // offset of buffer_[0] in the input
    size_t filled = 0;    // bytes held in buffer_
    size_t resumeAt = 0;  // where the search for newlines goes on in the held bytes
    size_t done = 0;      // bytes taken from the input
    std::optional<Scan> result;
    for (;;) {
        const size_t want = std::min(kChunkBytes, length - done);
        if (!ensureCapacity(std::max(filled + want, kChunkBytes))) break;
        if (want && !read(done, want, buffer_.get() + filled)) break;
        filled += want;
        done += want;
        const bool final = done == length;
        size_t stoppedAt = 0;
        const size_t lineStart = scanLines(buffer_.get(), filled, final, resumeAt, base, out, stoppedAt);
        if (final) {
            if (filled > lineStart) out.tailTotal = countLine(buffer_.get() + lineStart, filled - lineStart);
            result = out;
            break;
        }
        std::memmove(buffer_.get(), buffer_.get() + lineStart, filled - lineStart);
        base += lineStart;
        filled -= lineStart;
        resumeAt = stoppedAt - lineStart;
    }
    // A very long line grew the buffer; give that memory back rather than keep it for the next count.
    if (capacity_ > 4 * kChunkBytes) {
        buffer_.reset();
        capacity_ = 0;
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

bool TranscriptTokenCounter::stillPrefix(const Entry& e, const RegularFile& file) const {
    std::string now(e.head.size(), '\0');
    if (!file.read(0, now.size(), now.data()) || now != e.head) return false;
    now.assign(e.guard.size(), '\0');
    return file.read(e.committed - static_cast<long long>(e.guard.size()), now.size(), now.data()) && now == e.guard;
}

std::optional<long long> TranscriptTokenCounter::count(const std::string& path, const RegularFile& file) {
    lastBytesRead_ = 0;
    const long long size = file.size();
    auto it = entries_.find(path);
    Entry* known = it == entries_.end() ? nullptr : &it->second;
    const bool sameFile = known && known->device == file.device() && known->inode == file.inode();
    if (sameFile && known->size == size && known->mtime == file.modificationTime()) return known->total;

    Entry next;
    const bool grown = sameFile && size > known->size && stillPrefix(*known, file);
    if (grown) {
        next = *known;
    }
    // Read from the start of the last unended line: it may have been completed by the append.
    const long long from = next.committed;
    auto scanned = scan(static_cast<size_t>(size - from), [&](size_t offset, size_t n, char* into) {
        return file.read(from + static_cast<off_t>(offset), n, into);
    });
    if (!scanned) return std::nullopt;
    lastBytesRead_ = static_cast<size_t>(size - from);
    const Scan& s = *scanned;

    next.device = file.device();
    next.inode = file.inode();
    next.size = size;
    next.mtime = file.modificationTime();
    next.committed = from + static_cast<long long>(s.completeEnd);
    next.committedTotal = saturatingAdd(next.committedTotal, s.completeTotal);
    next.total = saturatingAdd(next.committedTotal, s.tailTotal);
    if (!grown || next.head.size() < kHeadBytes) {
        next.head.assign(static_cast<size_t>(std::min<long long>(size, kHeadBytes)), '\0');
        if (!file.read(0, next.head.size(), next.head.data())) next.head.clear();
    }
    const size_t guardLength = static_cast<size_t>(std::min<long long>(next.committed, kGuardBytes));
    next.guard.assign(guardLength, '\0');
    if (!file.read(next.committed - static_cast<long long>(guardLength), guardLength, next.guard.data())) next.guard.clear();

    if (!known && entries_.size() > maxEntries) entries_.clear();
    const long long total = next.total;
    entries_[path] = std::move(next);
    return total;
}
