#include "sources/TranscriptLine.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcript {

long long saturatingAdd(long long a, long long b) {
    long long out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return out;
}

bool runs(Search search) {
    switch (search) {
#if defined(__x86_64__)
    // The wide search also takes the bit instructions that every processor with such registers has,
    // for the string scan's mask arithmetic.
    case Search::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
#else
    case Search::avx2: return false;
#endif
    case Search::fastest:
    case Search::portable: return true;
    }
    return false;
}

Search resolve(Search search) {
    if (search != Search::fastest && runs(search)) return search;
    return runs(Search::avx2) ? Search::avx2 : Search::portable;
}

namespace {

// What a string's scan needs of the 64 bytes at `p`, one bit per byte: its quotes and backslashes;
// those never allowed raw in a string (below 0x20); the first bytes of the newline characters NEL
// (two bytes) and U+2028, U+2029 (three), which end a line read as it comes; the bytes that may
// follow a backslash (one of "\\/bfnrtu) and the "u" of a \u escape.
struct StringBytes {
    std::uint64_t quote, backslash, suspect, escape, unicode;  // suspect: a raw control or newline character
};
// The same for a line held whole, which holds no newline character: its quotes, backslashes and
// raw control characters; what may follow a backslash is asked for only in blocks with escapes.
struct WholeBytes {
    std::uint64_t quote, backslash, control;
};
struct EscapeBytes {
    std::uint64_t escape, unicode;
};
constexpr char kEscapes[] = {'"', '\\', '/', 'b', 'f', 'n', 'r', 't', 'u'};

// The bytes of each kind, one way of searching a struct of them. The scan below is written once and
// built for each, inside a function compiled for its processor.
#if defined(__x86_64__)
// A byte may follow a backslash when the bit that its high half has in the first table meets one
// that its low half has in the second. The bits stand for the high halves 2 (the quote and "/"), 5
// (the backslash), 6 ("b", "f", "n") and 7 ("r", "t", "u"); a byte from 0x80 up meets nothing, as
// the lookup gives 0 for it. Each table stands four times, once for each 16-byte lane.
#define TOVREL_LANES(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
alignas(64) constexpr std::int8_t kEscapeHigh[64] = {TOVREL_LANES(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0)};
alignas(64) constexpr std::int8_t kEscapeLow[64] = {TOVREL_LANES(0, 0, 1 | 4 | 8, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1)};
#undef TOVREL_LANES

struct Avx2 {
    __attribute__((target("avx2"))) static __m256i set(int byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
    __attribute__((target("avx2"))) static __m256i at(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    __attribute__((target("avx2"))) static __m256i eq(__m256i v, int byte) { return _mm256_cmpeq_epi8(v, set(byte)); }
    // The bytes at most `most`.
    __attribute__((target("avx2"))) static __m256i atMost(__m256i v, int most) {
        return _mm256_cmpeq_epi8(_mm256_min_epu8(v, set(most)), v);
    }
    __attribute__((target("avx2"))) static __m256i nel(const char* p) { return _mm256_and_si256(eq(at(p), 0xC2), eq(at(p + 1), 0x85)); }
    __attribute__((target("avx2"))) static __m256i separator(const char* p) {
        return _mm256_and_si256(_mm256_and_si256(eq(at(p), 0xE2), eq(at(p + 1), 0x80)), eq(_mm256_and_si256(at(p + 2), set(0xFE)), 0xA8));
    }
    __attribute__((target("avx2"))) static __m256i escape(__m256i v) {
        const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(kEscapeHigh));
        const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(kEscapeLow));
        const __m256i kinds = _mm256_and_si256(_mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), set(0x0F))),
                                               _mm256_shuffle_epi8(low, v));
        return _mm256_xor_si256(_mm256_cmpeq_epi8(kinds, _mm256_setzero_si256()), set(0xFF));
    }
    __attribute__((target("avx2"))) static __m256i isHex(__m256i v) {
        return _mm256_or_si256(atMost(_mm256_sub_epi8(v, set('0')), 9), atMost(_mm256_sub_epi8(_mm256_or_si256(v, set(0x20)), set('a')), 5));
    }
    __attribute__((target("avx2"))) static std::uint64_t bits(__m256i low, __m256i high) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
               static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
    }

    __attribute__((target("avx2"))) static StringBytes string(const char* p) {
        const __m256i a = at(p), b = at(p + 32);
        return {bits(eq(a, '"'), eq(b, '"')),
                bits(eq(a, '\\'), eq(b, '\\')),
                bits(_mm256_or_si256(atMost(a, 0x1F), _mm256_or_si256(nel(p), separator(p))),
                     _mm256_or_si256(atMost(b, 0x1F), _mm256_or_si256(nel(p + 32), separator(p + 32)))),
                bits(escape(a), escape(b)),
                bits(eq(a, 'u'), eq(b, 'u'))};
    }
    __attribute__((target("avx2"))) static std::uint64_t hex(const char* p) { return bits(isHex(at(p)), isHex(at(p + 32))); }

    // The quotes, backslashes and raw control characters among the 32 bytes at `p`, as one mask.
    __attribute__((target("avx2"))) static std::uint32_t special(const char* p) {
        const __m256i a = at(p);
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(eq(a, '"'), eq(a, '\\')), atMost(a, 0x1F))));
    }
    __attribute__((target("avx2"))) static WholeBytes whole(const char* p) {
        const __m256i a = at(p), b = at(p + 32);
        return {bits(eq(a, '"'), eq(b, '"')), bits(eq(a, '\\'), eq(b, '\\')), bits(atMost(a, 0x1F), atMost(b, 0x1F))};
    }
    __attribute__((target("avx2"))) static EscapeBytes escapes(const char* p) {
        const __m256i a = at(p), b = at(p + 32);
        return {bits(escape(a), escape(b)), bits(eq(a, 'u'), eq(b, 'u'))};
    }
};
#endif

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Portable {
    static StringBytes string(const char* p) {
        StringBytes out{};
        for (int i = 0; i < 64; ++i) {
            const auto* q = reinterpret_cast<const unsigned char*>(p + i);
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (q[0] == '"') out.quote |= bit;
            if (q[0] == '\\') out.backslash |= bit;
            if (q[0] < 0x20 || (q[0] == 0xC2 && q[1] == 0x85) || (q[0] == 0xE2 && q[1] == 0x80 && (q[2] & 0xFE) == 0xA8))
                out.suspect |= bit;
            if (std::memchr(kEscapes, q[0], sizeof kEscapes)) out.escape |= bit;
            if (q[0] == 'u') out.unicode |= bit;
        }
        return out;
    }
    static std::uint64_t hex(const char* p) {
        std::uint64_t out = 0;
        for (int i = 0; i < 64; ++i) out |= std::uint64_t{hexValue(p[i]) >= 0} << i;
        return out;
    }
    // These three read the block's own bytes only.
    static std::uint32_t special(const char* p) {
        std::uint32_t out = 0;
        for (int i = 0; i < 32; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            out |= std::uint32_t{c == '"' || c == '\\' || c < 0x20} << i;
        }
        return out;
    }
    static WholeBytes whole(const char* p) {
        WholeBytes out{};
        for (int i = 0; i < 64; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (c == '"') out.quote |= bit;
            if (c == '\\') out.backslash |= bit;
            if (c < 0x20) out.control |= bit;
        }
        return out;
    }
    static EscapeBytes escapes(const char* p) {
        EscapeBytes out{};
        for (int i = 0; i < 64; ++i) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (std::memchr(kEscapes, p[i], sizeof kEscapes)) out.escape |= bit;
            if (p[i] == 'u') out.unicode |= bit;
        }
        return out;
    }
};

// The bytes that a backslash escapes, given a block's backslashes: the byte after each backslash
// that is not itself escaped. `carry` says whether the block's first byte is escaped by a backslash
// at the end of the block before, and is set to whether the next block's first byte is. A run of
// backslashes escapes every other byte after its start; adding the odd-placed starts of runs to the
// backslashes carries through each run and tells the runs that start on odd places from the others.
inline std::uint64_t escapedBytes(std::uint64_t backslash, bool& carry) {
    backslash &= ~std::uint64_t{carry};
    const std::uint64_t followsBackslash = backslash << 1 | std::uint64_t{carry};
    constexpr std::uint64_t even = 0x5555555555555555ull;
    const std::uint64_t oddStarts = backslash & ~even & ~followsBackslash;
    std::uint64_t sum;
    carry = __builtin_add_overflow(oddStarts, backslash, &sum);
    return (even ^ (sum << 1)) & followsBackslash;
}

// How a scan of a string's bytes stopped: at its closing quote; in the block at `at`, which makes the
// line no JSON object or ends it before the string does; or at `at`, the first block whose bytes
// (and the few after them that its checks look at) are not all held yet.
struct StringStop {
    enum Kind { quote, spoiled, held } kind;
    const char* at;
};

// Bytes past a block that its checks look at: the digits of a \u escape, the rest of a newline
// character.
constexpr size_t kBlockLookAhead = 8;

// Scans the block of the string at `p`, `left` bytes of the line from it: whether the string's scan
// stops there, and then how (`stop`). `carry` goes on from block to block (escapedBytes).
template <class Bytes>
[[gnu::always_inline]] inline bool scanBlock(const char* p, size_t left, bool& carry, StringStop& stop) {
    StringBytes b = Bytes::string(p);
    // Held in general registers: left to itself the compiler would fold the masks' arithmetic into
    // masked compares, and the round trips between register kinds would lie on the path from one
    // block's carry to the next.
    asm("" : "+r"(b.quote), "+r"(b.backslash), "+r"(b.suspect), "+r"(b.escape), "+r"(b.unicode));
    const std::uint64_t escapes = escapedBytes(b.backslash, carry);
    const std::uint64_t quotes = b.quote & ~escapes;
    std::uint64_t spoiling = b.suspect | (escapes & ~b.escape);
    if (const std::uint64_t unicode = escapes & b.unicode) {
        // Each "u" needs hex digits at the four places after it, some of them in the next block.
        const unsigned __int128 h = static_cast<unsigned __int128>(Bytes::hex(p + 64)) << 64 | Bytes::hex(p);
        spoiling |= unicode & ~static_cast<std::uint64_t>((h >> 1) & (h >> 2) & (h >> 3) & (h >> 4));
    }
    // Only the bytes before the string's end count; most blocks hold neither that end nor any of them.
    if (spoiling | quotes) {
        const std::uint64_t before = (quotes & (0 - quotes)) - 1;  // all when no quote
        if (spoiling & before) {
            stop = {StringStop::spoiled, p};
            return true;
        }
        if (quotes) {
            stop = {StringStop::quote, p + __builtin_ctzll(quotes)};
            return true;
        }
    }
    if (left <= 64) {  // never closed on this line
        stop = {StringStop::spoiled, p};
        return true;
    }
    return false;
}

// Scans the string whose bytes begin at `p`, 64 at a time, up to `end`; `last` when no byte of the
// line lies past it; `carry` whether its first byte is escaped, and then whether the byte at the
// scan's stop is. The bytes escaped in each block are found from its backslashes, the first quote
// not among them ends the string, and every byte before it is checked: no raw control character, no
// newline character, every escape one of JSON's and the four digits of each \u escape hex digits
// (any code unit is a character: a surrogate without its other half reads as U+FFFD, as JSON.parse
// takes it; text cut in the middle of an emoji is written so). The bytes that spoil the string are
// gathered as a mask, so a block takes one test to go on to the next. The line's last bytes are
// scanned from a copy padded with a letter that none of these checks takes, so no block needs to
// leave out bytes past the line.
template <class Bytes>
[[gnu::always_inline]] inline StringStop scanString(const char* p, const char* end, bool last, bool& carryInOut) {
    bool carry = carryInOut;  // a copy, so that it stays in a register from block to block
    StringStop stop{StringStop::held, p};
    bool stopped = false;
    for (; static_cast<size_t>(end - p) >= 64 + kBlockLookAhead; p += 64)
        if ((stopped = scanBlock<Bytes>(p, static_cast<size_t>(end - p), carry, stop))) break;
    if (!stopped && !last) {
        stop = {StringStop::held, p};
    } else if (!stopped) {
        char tail[3 * 64];  // two blocks and what their checks read past them
        const auto left = static_cast<size_t>(end - p);
        std::memset(tail, 'x', sizeof tail);
        std::memcpy(tail, p, left);
        for (const char* q = tail; !scanBlock<Bytes>(q, left - static_cast<size_t>(q - tail), carry, stop); q += 64) {
        }
        stop.at = p + (stop.at - tail);
    }
    carryInOut = carry;
    return stop;
}

// How the scan of a string in a line held whole stopped: at its closing quote, and whether an escape
// stands before it; or, with no quote, at a byte that makes the line no JSON object.
struct WholeStop {
    const char* quote;
    bool escaped;
};

// Of the \u escapes among `unicode` (bits of the block at `p`), those whose four hex digits are not
// on the line that ends at `end`, as bits.
inline std::uint64_t badUnicode(const char* p, const char* end, std::uint64_t unicode) {
    std::uint64_t bad = 0;
    for (std::uint64_t u = unicode; u; u &= u - 1) {
        const char* digits = p + __builtin_ctzll(u) + 1;
        if (end - digits < 4 || hexValue(digits[0]) < 0 || hexValue(digits[1]) < 0 || hexValue(digits[2]) < 0 ||
            hexValue(digits[3]) < 0)
            bad |= u & (0 - u);
    }
    return bad;
}

// One block of a string in a line held whole, `left` bytes of the line from `p`, with the line's end
// met by leaving out the bits past it (64 bytes after it are readable), and the kinds of its escapes
// looked at only when it has escapes: what a string's first and last blocks cost. Whether the scan
// stops here, and then how (`stop`); `carry` and `backslashes` go on from block to block.
template <class Bytes>
[[gnu::always_inline]] inline bool wholeEdgeBlock(const char* p, size_t left, const char* end, bool& carry,
                                                  std::uint64_t& backslashes, WholeStop& stop) {
    WholeBytes b = Bytes::whole(p);
    asm("" : "+r"(b.quote), "+r"(b.backslash), "+r"(b.control));  // as in scanBlock
    if (left < 64) {
        const std::uint64_t line = (std::uint64_t{1} << left) - 1;
        b.quote &= line;
        b.backslash &= line;
        b.control &= line;
    }
    std::uint64_t quotes = b.quote, spoiling = b.control;
    if (b.backslash | std::uint64_t{carry}) {
        const std::uint64_t escapes = escapedBytes(b.backslash, carry);
        quotes &= ~escapes;
        const std::uint64_t before = (quotes & (0 - quotes)) - 1;
        if (const std::uint64_t inString = escapes & before) {
            const EscapeBytes kinds = Bytes::escapes(p);
            spoiling |= (inString & ~kinds.escape) | badUnicode(p, end, inString & kinds.unicode);
        }
        backslashes |= b.backslash & before;
    }
    const std::uint64_t before = (quotes & (0 - quotes)) - 1;  // all when no quote
    if (spoiling & before) {
        stop = {nullptr, false};
        return true;
    }
    if (quotes) {
        stop = {p + __builtin_ctzll(quotes), backslashes != 0};
        return true;
    }
    if (left <= 64) {  // never closed on this line
        stop = {nullptr, false};
        return true;
    }
    return false;
}

// Scans the string whose bytes begin at `p` in a line held whole that ends at `end`, checking its
// bytes as scanString does. Most strings of a line are short keys and values, which end within their
// first block; the blocks of a longer one that lie whole on the line are classified in one go, with
// one test per block, and its last bytes as its first.
template <class Bytes>
[[gnu::always_inline]] inline WholeStop scanWholeString(const char* p, const char* end) {
    // Most strings are keys and short values, closed within 32 bytes with nothing to escape: when
    // the first of those bytes on the line is a quote, that is all there is to it.
    if (const std::uint32_t special = Bytes::special(p) & (end - p >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << (end - p)) - 1)) {
        const char* const first = p + __builtin_ctz(special);
        if (*first == '"') return {first, false};
    }
    bool carry = false;
    std::uint64_t backslashes = 0;  // any before the closing quote
    WholeStop stop{nullptr, false};
    if (wholeEdgeBlock<Bytes>(p, static_cast<size_t>(end - p), end, carry, backslashes, stop)) return stop;
    for (p += 64; end - p >= 64; p += 64) {
        WholeBytes b = Bytes::whole(p);
        EscapeBytes e = Bytes::escapes(p);
        asm("" : "+r"(b.quote), "+r"(b.backslash), "+r"(b.control), "+r"(e.escape), "+r"(e.unicode));  // as in scanBlock
        const std::uint64_t escapes = escapedBytes(b.backslash, carry);
        const std::uint64_t quotes = b.quote & ~escapes;
        std::uint64_t spoiling = b.control | (escapes & ~e.escape);
        if (const std::uint64_t unicode = escapes & e.unicode) spoiling |= badUnicode(p, end, unicode);
        if (spoiling | quotes) {
            const std::uint64_t before = (quotes & (0 - quotes)) - 1;  // all when no quote
            if (spoiling & before) return {nullptr, false};
            if (quotes) return {p + __builtin_ctzll(quotes), (backslashes | (b.backslash & before)) != 0};
        }
        backslashes |= b.backslash;
    }
    wholeEdgeBlock<Bytes>(p, static_cast<size_t>(end - p), end, carry, backslashes, stop);
    return stop;
}

using ScanString = StringStop (*)(const char* p, const char* end, bool last, bool& carry);

// Each built whole, the classifying of its blocks inlined into its loop.
#if defined(__x86_64__)
__attribute__((target("avx2,bmi"), flatten)) StringStop scanStringAvx2(const char* p, const char* end, bool last, bool& carry) {
    return scanString<Avx2>(p, end, last, carry);
}
__attribute__((target("avx2,bmi"), flatten)) WholeStop scanWholeAvx2(const char* p, const char* end) {
    return scanWholeString<Avx2>(p, end);
}
#endif
StringStop scanStringPortable(const char* p, const char* end, bool last, bool& carry) {
    return scanString<Portable>(p, end, last, carry);
}
WholeStop scanWholePortable(const char* p, const char* end) { return scanWholeString<Portable>(p, end); }

ScanString scanStringFor(Search search) {
#if defined(__x86_64__)
    if (resolve(search) == Search::avx2) return scanStringAvx2;
#endif
    return scanStringPortable;
}

using ScanWhole = WholeStop (*)(const char* p, const char* end);

constexpr int kMaxDepth = 1024;

using namespace std::string_view_literals;
constexpr std::string_view kCounters[] = {"input_tokens"sv, "output_tokens"sv, "cache_creation_input_tokens"sv,
                                          "cache_read_input_tokens"sv};
// The keys a line is read for; the counters last, in the order of kCounters.
enum class Name { other, message, usage, firstCounter };

// Which name `bytes` spells exactly. Each name has a length of its own, so one compare decides: a
// word at a time, the last word overlapping the one before, all built in (the names are 5 to 27
// bytes long).
[[gnu::always_inline]] inline Name nameOfBytes(std::string_view bytes) {
    const auto spells = [&](std::string_view name) __attribute__((always_inline)) {
        const auto word = [](const char* p, auto size) {
            decltype(size) w;
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        const size_t n = name.size();
        if (n < 8) {
            return word(bytes.data(), std::uint32_t{}) == word(name.data(), std::uint32_t{}) &&
                   word(bytes.data() + n - 4, std::uint32_t{}) == word(name.data() + n - 4, std::uint32_t{});
        }
        for (size_t i = 0; i + 8 < n; i += 8)
            if (word(bytes.data() + i, std::uint64_t{}) != word(name.data() + i, std::uint64_t{})) return false;
        return word(bytes.data() + n - 8, std::uint64_t{}) == word(name.data() + n - 8, std::uint64_t{});
    };
    const auto counter = [&](int i) {
        return spells(kCounters[i]) ? static_cast<Name>(static_cast<int>(Name::firstCounter) + i) : Name::other;
    };
    switch (bytes.size()) {
    case 7: return spells("message"sv) ? Name::message : Name::other;
    case 5: return spells("usage"sv) ? Name::usage : Name::other;
    case 12: return counter(0);
    case 13: return counter(1);
    case 27: return counter(2);
    case 23: return counter(3);
    default: return Name::other;
    }
}
static_assert(kCounters[0].size() == 12 && kCounters[1].size() == 13 && kCounters[2].size() == 27 &&
              kCounters[3].size() == 23);
// No escape is longer than this for one character of a key we look for (they are all ASCII).
constexpr size_t kLongestEscape = 6;
// A key longer than this, as written, is none of those we look for.
constexpr size_t kLongestKey = std::max_element(std::begin(kCounters), std::end(kCounters),
                                                [](auto a, auto b) { return a.size() < b.size(); })->size() * kLongestEscape;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Whether the number whose digits (after any sign) run from `digits` to `end` is below 1 in
// magnitude: the power of ten of its first non-zero digit, moved by the exponent, is negative.
bool belowOne(const char* digits, const char* end) {
    const auto nonZero = [](char c) { return c != '0'; };
    const char* q = digits;
    while (q < end && isDigit(*q)) ++q;
    long long place;
    if (const char* first = std::find_if(digits, q, nonZero); first != q) {
        place = q - first - 1;
    } else {
        if (q == end || *q != '.') return true;  // zero
        const char* fraction = ++q;
        while (q < end && isDigit(*q)) ++q;
        const char* firstInFraction = std::find_if(fraction, q, nonZero);
        if (firstInFraction == q) return true;  // zero
        place = -(firstInFraction - fraction) - 1;
    }
    while (q < end && *q != 'e' && *q != 'E') ++q;
    long long exponent = 0;
    if (q < end) {
        ++q;
        const bool negative = *q == '-';
        if (*q == '+' || *q == '-') ++q;
        for (; q < end; ++q)
            if (exponent < 1000000000) exponent = exponent * 10 + (*q - '0');
        if (negative) exponent = -exponent;
    }
    return place + exponent < 0;
}

// The value as a counter of the number from `start` to `end`, whose syntax was checked: an integer
// as it stands, a fraction or exponent only when its value is whole; beyond the 64-bit range (an
// infinity too), the range's end. `plain` when it has neither fraction nor exponent, and then
// `integer` is the value of its digits as they passed, exact while there are at most 18.
bool wideCounterValue(const char* start, const char* end, bool negative, bool plain, long long* counter);
[[gnu::always_inline]] inline bool counterValue(const char* start, const char* end, bool negative, bool plain, std::uint64_t integer,
                                                long long* counter) {
    if (plain && end - start - negative <= 18) {
        const auto v = static_cast<long long>(integer);
        *counter = negative ? -v : v;
        return true;
    }
    return wideCounterValue(start, end, negative, plain, counter);
}
// The rest of counterValue: the numbers that are not integers of at most 18 digits.
bool wideCounterValue(const char* start, const char* end, bool negative, bool plain, long long* counter) {
    const char* const digits = start + negative;
    if (plain) {
        long long v = 0;
        for (const char* q = digits; q < end; ++q) {
            if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, *q - '0', &v)) {
                *counter = negative ? LLONG_MIN : LLONG_MAX;
                return true;
            }
        }
        *counter = negative ? -v : v;
        return true;
    }
    // A number past the largest double reads as an infinity, one too small as zero, as
    // JSON.parse reads them; neither spoils the line.
    double d = 0;
    const auto [stop, error] = std::from_chars(start, end, d);
    if (error == std::errc::result_out_of_range)
        d = belowOne(digits, end) ? 0.0 : negative ? -HUGE_VAL : HUGE_VAL;
    else if (error != std::errc() || stop != end)
        return false;
    if (d != std::floor(d)) *counter = 0;
    else if (d >= 9223372036854775808.0) *counter = LLONG_MAX;
    else if (d < -9223372036854775808.0) *counter = LLONG_MIN;
    else *counter = static_cast<long long>(d);
    return true;
}

// Which of the names looked for the key written `raw`, with escapes, is once decoded (into
// `decoded`). Its string was checked: every escape is whole.
Name nameOfEscaped(std::string_view raw, std::string& decoded) {
    if (raw.size() > kLongestKey) return Name::other;
    decoded.clear();
    for (size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            decoded += raw[i++];
            continue;
        }
        const char e = raw[i + 1];
        if (e != 'u') {
            decoded += e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            i += 2;
            continue;
        }
        auto unit = [&](size_t at) {
            std::uint32_t v = 0;
            for (size_t k = at + 2; k < at + 6; ++k) v = v * 16 + static_cast<std::uint32_t>(hexValue(raw[k]));
            return v;
        };
        std::uint32_t c = unit(i);
        i += 6;
        const bool lowFollows = i + 1 < raw.size() && raw[i] == '\\' && raw[i + 1] == 'u' && unit(i) >= 0xDC00 &&
                                unit(i) <= 0xDFFF;  // the string was checked: 4 digits follow a \u
        if (c >= 0xD800 && c <= 0xDBFF && lowFollows) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i) - 0xDC00);
            i += 6;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(decoded, c);
    }
    return nameOfBytes(decoded);
}

// A key as read as it comes: its bytes between the quotes, copied into `bytes`, and whether an
// escape is among them; of one longer than any we look for nothing is kept.
struct Key {
    std::string_view raw;
    bool escaped = false;
    bool tooLong = false;
    char bytes[kLongestKey];
};

// The grammar a line is read by, whether held whole (WholeReader) or as it comes (Reader): every
// step checks the bytes it reads and fails on the first that breaks it, so no newline character ever
// lies before the place it reached (`p_`). `Input` reads the bytes: `peek()`, the byte at `p_`, or a
// NUL byte (with which no token begins) where the line has no more; `space()`; `key(name)`, a key's
// string, and which of the names looked for it is; `string()`, `number(counter)` and
// `literal(word)`, each checked and stepped over, a number's value as a counter (counterValue) going
// to `counter` when asked for.
template <class Input>
class Grammar {
protected:
    explicit Grammar(const char* begin) : p_(begin) {}

    // The object at `p_`: whether it was read to its end, and then what it adds (`total`).
    bool object(long long& total) {
        std::optional<long long> inMessage, atTop;
        const bool read = in().peek() == '{' && members(1, [&](Name name) {
            if (name == Name::message) {
                inMessage.reset();
                if (in().peek() != '{') return value(1);
                return members(2, [&](Name inner) {
                    if (inner != Name::usage) return value(2);
                    return usage(2, inMessage);
                });
            }
            if (name == Name::usage) return usage(1, atTop);
            return value(1);
        });
        total = inMessage ? *inMessage : atTop.value_or(0);
        return read;
    }

    const char* p_;

private:
    Input& in() { return static_cast<Input&>(*this); }

    // The value of a "usage" key, `depth` containers in: its total when it is an object, none when
    // it is another value.
    bool usage(int depth, std::optional<long long>& total) {
        total.reset();
        if (in().peek() != '{') return value(depth);
        long long counters[std::size(kCounters)] = {};
        if (!members(depth + 1, [&](Name name) {
                if (name < Name::firstCounter) return value(depth + 1);
                long long& counter = counters[static_cast<int>(name) - static_cast<int>(Name::firstCounter)];
                counter = 0;
                const char c = in().peek();
                if (c == '-' || isDigit(c)) return in().number(&counter);
                return value(depth + 1);
            }))
            return false;
        long long sum = 0;
        for (long long c : counters) sum = saturatingAdd(sum, c);
        total = sum;
        return true;
    }

    // The object at `{`, the `depth`-th container open; `member` is handed the name of each key
    // with the reader at the start of its value, and must read that value.
    template <class Member>
    bool members(int depth, Member&& member) {
        if (depth > kMaxDepth) return false;
        ++p_;
        in().space();
        if (in().peek() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            Name name;
            if (in().peek() != '"' || !in().key(name)) return false;
            in().space();
            if (in().peek() != ':') return false;
            ++p_;
            in().space();
            if (!member(name)) return false;
            in().space();
            const char c = in().peek();
            if (c == ',') {
                ++p_;
                in().space();
                continue;
            }
            if (c != '}') return false;
            ++p_;
            return true;
        }
    }

    // Any value, `depth` containers in, stepped over; most are strings. Containers are walked
    // without recursion; one bit per open container says whether it is an object.
    bool value(int depth) {
        if (in().peek() == '"') return in().string();
        return stepOver(depth);
    }
    bool stepOver(int depth) {
        std::uint64_t isObject[kMaxDepth / 64];  // each bit is written when its container opens
        int open = 0;
        for (;;) {
            const char c = in().peek();
            if (c == '{' || c == '[') {
                if (depth + open + 1 > kMaxDepth) return false;
                ++p_;
                in().space();
                if (in().peek() == (c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    if (c == '{') isObject[open / 64] |= std::uint64_t{1} << (open % 64);
                    else isObject[open / 64] &= ~(std::uint64_t{1} << (open % 64));
                    ++open;
                    if (c == '{' && !keyAndColon()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!in().string()) return false;
            } else if (c == '-' || isDigit(c)) {
                if (!in().number(nullptr)) return false;
            } else if (!in().literal("true"sv) && !in().literal("false"sv) && !in().literal("null"sv)) {
                return false;
            }
            // A value ended: close what it ends, or go on to the next member or element.
            for (;;) {
                if (open == 0) return true;
                in().space();
                const bool inObject = isObject[(open - 1) / 64] >> ((open - 1) % 64) & 1;
                const char after = in().peek();
                if (after == ',') {
                    ++p_;
                    in().space();
                    if (inObject && !keyAndColon()) return false;
                    break;
                }
                if (after != (inObject ? '}' : ']')) return false;
                ++p_;
                --open;
            }
        }
    }

    bool keyAndColon() {
        if (in().peek() != '"' || !in().string()) return false;
        in().space();
        if (in().peek() != ':') return false;
        ++p_;
        in().space();
        return true;
    }
};

// Reads a line as it comes. Positions never pass `end_`, the end of the bytes held; only the wide
// searches look past it. It asks its input for more whenever it needs bytes past `end_`, and keeps
// back only the bytes from `mark_`, when set: the key or counter being read.
class Reader : public Grammar<Reader> {
public:
    Reader(const char* begin, const char* end, LineInput& input, ScanString scan)
        : Grammar(begin), end_(end), input_(&input), scan_(scan) {}

    LineStop lineTotal() {
        if (have(3) && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        space();
        long long total = 0;
        const bool read = object(total);
        space();
        if (!read || !atLineEnd()) return {false, 0, p_};
        return {true, total, p_};
    }

private:
    friend class Grammar<Reader>;

    // Whether the byte at p_ is held, asking for more when it is not.
    bool held() { return p_ < end_ || more(); }
    // Whether `n` bytes from p_ are held, asking for more while they are not.
    bool have(size_t n) {
        while (static_cast<size_t>(end_ - p_) < n)
            if (!more()) return false;
        return true;
    }
    // More bytes past end_, when more will come.
    bool more() {
        if (last_) return false;
        const char* const keep = mark_ ? mark_ : p_;
        const size_t offset = static_cast<size_t>(p_ - keep), before = static_cast<size_t>(end_ - keep);
        const char* const kept = input_->more(keep, end_, last_);
        p_ = kept + offset;
        if (mark_) mark_ = kept;
        return static_cast<size_t>(end_ - kept) > before;
    }

    char peek() { return held() ? *p_ : '\0'; }
    bool at(char c) { return held() && *p_ == c; }
    // Newline characters end a line, so they are no white space here, unlike in JSON.
    void space() {
        while (held() && (*p_ == ' ' || *p_ == '\t')) ++p_;
    }
    // Whether p_ is at the line's end: a newline character, or the end of all there is.
    bool atLineEnd() {
        if (!held()) return true;
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(p_[i]); };
        if (byte(0) >= 0x0A && byte(0) <= 0x0D) return true;
        if (byte(0) == 0xC2) return have(2) && byte(1) == 0x85;
        if (byte(0) == 0xE2) return have(3) && byte(1) == 0x80 && (byte(2) & 0xFE) == 0xA8;
        return false;
    }

    // A key's bytes are copied as they pass, since those held may move while its value is read.
    bool key(Name& name) {
        Key key;
        if (!string(&key)) return false;
        name = key.tooLong ? Name::other : key.escaped ? nameOfEscaped(key.raw, decoded_) : nameOfBytes(key.raw);
        return true;
    }

    bool literal(std::string_view word) {
        if (!have(word.size()) || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        return true;
    }

    // The string at `"`, checked by scanString; its bytes between the quotes go to `key` when asked
    // for. Blocks whose bytes are not all held yet are scanned once more are.
    bool string(Key* key = nullptr) {
        const char* const start = ++p_;
        if (key) mark_ = start;
        bool carry = false;
        for (;;) {
            const StringStop stop = scan_(p_, end_, last_, carry);
            if (stop.kind == StringStop::held) {
                p_ = stop.at;  // the blocks before it are done with
                if (key && mark_ && static_cast<size_t>(p_ - mark_) > kLongestKey) {
                    key->tooLong = true;  // too long to be one we look for: no need to hold it
                    mark_ = nullptr;
                }
                more();
                continue;
            }
            if (stop.kind == StringStop::spoiled) {
                p_ = stop.at;
                mark_ = nullptr;
                return false;
            }
            if (key && mark_) {
                const auto size = static_cast<size_t>(stop.at - mark_);
                if (size > kLongestKey) {
                    key->tooLong = true;
                } else {
                    std::memcpy(key->bytes, mark_, size);
                    key->raw = std::string_view(key->bytes, size);
                    key->escaped = std::memchr(key->bytes, '\\', size) != nullptr;
                }
            }
            mark_ = nullptr;
            p_ = stop.at + 1;
            return true;
        }
    }

    bool number(long long* counter) {
        if (counter) mark_ = p_;  // a counter's digits are read once it has ended
        const bool read = numberSyntax(counter);
        mark_ = nullptr;
        return read;
    }

    bool numberSyntax(long long* counter) {
        const bool negative = at('-');
        if (negative) ++p_;
        // The integer's value as its digits pass, which is exact while there are at most 18 of them.
        std::uint64_t integer = 0;
        if (at('0')) {
            ++p_;
        } else if (held() && *p_ >= '1' && *p_ <= '9') {
            for (; held() && isDigit(*p_); ++p_) integer = integer * 10 + static_cast<std::uint64_t>(*p_ - '0');
        } else {
            return false;
        }
        auto someDigits = [&] {
            bool any = false;
            for (; held() && isDigit(*p_); ++p_) any = true;
            return any;
        };
        bool fraction = false, exponent = false;
        // Most numbers are integers: one test tells.
        if (held() && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
            if (at('.')) {
                ++p_;
                fraction = true;
                if (!someDigits()) return false;
            }
            if (at('e') || at('E')) {
                ++p_;
                exponent = true;
                if (at('+') || at('-')) ++p_;
                if (!someDigits()) return false;
            }
        }
        return !counter || counterValue(mark_, p_, negative, !fraction && !exponent, integer, counter);
    }

    const char* end_;
    bool last_ = false;  // nothing of the line lies past end_
    LineInput* const input_;
    const char* mark_ = nullptr;
    const ScanString scan_;
    std::string decoded_;
};

// Reads a line held whole, built for that case alone: its string scan is called directly (`kScan`)
// rather than through a pointer, so that the compiler sees all that the scan touches and builds the
// reader's steps into one another, and the place is read with a test of the line's end only where it
// may stand there.
template <ScanWhole kScan>
class WholeReader : public Grammar<WholeReader<kScan>> {
public:
    WholeReader(const char* line, const char* end) : Grammar<WholeReader>(line), end_(end) {}

    long long lineTotal() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        space();
        long long total = 0;
        if (!this->object(total)) return 0;
        space();
        return p_ == end_ ? total : 0;
    }

private:
    friend class Grammar<WholeReader>;
    using Grammar<WholeReader>::p_;

    [[gnu::always_inline]] char peek() const { return p_ < end_ ? *p_ : '\0'; }
    // Transcripts are written without blanks between tokens: one test of the byte at p_ mostly
    // ends it. At the line's end that byte is readable, and when it is no blank, nothing is skipped.
    [[gnu::always_inline]] void space() {
        if (static_cast<unsigned char>(*p_) > ' ') return;
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
    }

    [[gnu::always_inline]] bool key(Name& name) {
        const char* const key = p_ + 1;
        const WholeStop stop = kScan(key, end_);
        if (!stop.quote) return false;
        p_ = stop.quote + 1;
        const std::string_view raw(key, static_cast<size_t>(stop.quote - key));
        name = stop.escaped ? nameOfEscaped(raw, decoded_) : nameOfBytes(raw);
        return true;
    }

    [[gnu::always_inline]] bool string() {
        const WholeStop stop = kScan(p_ + 1, end_);
        if (!stop.quote) return false;
        p_ = stop.quote + 1;
        return true;
    }

    [[gnu::always_inline]] bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        return true;
    }

    // Checked as Reader::numberSyntax does, from a copy of the place that stays in a register.
    [[gnu::always_inline]] bool number(long long* counter) {
        const char* p = p_;
        const char* const end = end_;
        const auto digit = [&] { return p < end && isDigit(*p); };
        const char* const start = p;
        const bool negative = *p == '-';
        p += negative;
        std::uint64_t integer = 0;
        if (p < end && *p == '0') {
            ++p;
        } else if (digit()) {
            for (; digit(); ++p) integer = integer * 10 + static_cast<std::uint64_t>(*p - '0');
        } else {
            return false;
        }
        const auto someDigits = [&] {
            const char* const first = p;
            while (digit()) ++p;
            return p != first;
        };
        bool plain = true;
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) {
            plain = false;
            if (*p == '.') {
                ++p;
                if (!someDigits()) return false;
            }
            if (p < end && (*p == 'e' || *p == 'E')) {
                ++p;
                if (p < end && (*p == '+' || *p == '-')) ++p;
                if (!someDigits()) return false;
            }
        }
        p_ = p;
        return !counter || counterValue(start, p, negative, plain, integer, counter);
    }

    const char* const end_;
    std::string decoded_;
};

}  // namespace

long long lineUsage(const char* line, size_t length, Search search) {
#if defined(__x86_64__)
    if (resolve(search) == Search::avx2) return WholeReader<scanWholeAvx2>(line, line + length).lineTotal();
#endif
    return WholeReader<scanWholePortable>(line, line + length).lineTotal();
}

LineStop lineUsage(const char* begin, const char* end, LineInput& input, Search search) {
    return Reader(begin, end, input, scanStringFor(search)).lineTotal();
}

}  // namespace transcript
