#include "sources/TranscriptTokenCounter.h"

#include "platform/Text.h"
#include "sources/RegularFile.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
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

// The first byte at or after `i` that may start a newline character: 0x0A-0x0D, or the lead bytes
// 0xC2 (NEL) and 0xE2 (U+2028, U+2029), which the caller confirms.
size_t nextCandidate(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8(0x0A), three = _mm_set1_epi8(3);
    const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2)), e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i t = _mm_sub_epi8(v, lf);
        __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(t, three), t);  // 0x0A <= byte <= 0x0D
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, e2)));
        if (int mask = _mm_movemask_epi8(m)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i) {
        unsigned char c = p[i];
        if (static_cast<unsigned char>(c - 0x0A) < 4 || c == 0xC2 || c == 0xE2) return i;
    }
    return n;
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
    if (!object["message"].get_object().get(message) && !message["usage"].get_object().get(usage)) found = true;
    if (!found && !object["usage"].get_object().get(usage)) found = true;
    if (!found) return 0;

    long long total = 0;
    for (const char* key : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
        dom::element value;
        if (!usage[key].get(value)) total = saturatingAdd(total, counterValue(value));
    }
    return total;
}

TranscriptTokenCounter::Scan TranscriptTokenCounter::scan(const char* data, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    Scan out;
    size_t lineStart = 0, i = 0;
    for (;;) {
        i = nextCandidate(p, i, length);
        if (i >= length) break;
        size_t nl = newlineLength(p, i, length);
        if (nl == 0) {
            ++i;
            continue;
        }
        if (i > lineStart) out.completeTotal = saturatingAdd(out.completeTotal, countLine(data + lineStart, i - lineStart));
        i += nl;
        lineStart = i;
        out.completeEnd = i;
    }
    if (length > lineStart) out.tailTotal = countLine(data + lineStart, length - lineStart);
    return out;
}

long long TranscriptTokenCounter::countBytes(std::string_view bytes) {
    std::vector<char> buffer(bytes.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    Scan s = scan(buffer.data(), bytes.size());
    return saturatingAdd(s.completeTotal, s.tailTotal);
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
    std::vector<char> buffer(static_cast<size_t>(size - from) + simdjson::SIMDJSON_PADDING);
    if (!file.read(from, static_cast<size_t>(size - from), buffer.data())) return std::nullopt;
    lastBytesRead_ = static_cast<size_t>(size - from);
    Scan s = scan(buffer.data(), static_cast<size_t>(size - from));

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
