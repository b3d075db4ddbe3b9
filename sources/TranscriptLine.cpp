#include "sources/TranscriptLine.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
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

Search resolve(Search search) {
    if (search != Search::fastest && runs(search)) return search;
    return runs(Search::avx512) ? Search::avx512 : runs(Search::avx2) ? Search::avx2 : Search::portable;
}

namespace {

// What a string's scan needs of the 64 bytes at `p`, one bit per byte: its quotes, its backslashes,
// and its bytes below 0x20 (never allowed raw in a string).
struct StringBytes {
    std::uint64_t quote, backslash, control;
};
using Classify = StringBytes (*)(const char* p);

// What may follow a backslash, of the 64 bytes at `p`: the bytes of a one-byte escape (one of
// "\/bfnrt) and the "u" of a \u escape. Asked for only in blocks that hold escapes.
struct EscapeBytes {
    std::uint64_t simple, unicode;
};
using ClassifyEscapes = EscapeBytes (*)(const char* p);
constexpr char kSimpleEscapes[] = {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'};

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) StringBytes classifyAvx512(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    return {_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')), _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')),
            _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20))};
}

__attribute__((target("avx512f,avx512bw"))) EscapeBytes escapesAvx512(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    std::uint64_t simple = 0;
    for (char c : kSimpleEscapes) simple |= _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
    return {simple, _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('u'))};
}

__attribute__((target("avx2"))) inline std::uint64_t bitsAvx2(__m256i m, int shift) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m))) << shift;
}

__attribute__((target("avx2"))) StringBytes classifyAvx2(const char* p) {
    StringBytes out{};
    for (int k = 0; k < 2; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        out.quote |= bitsAvx2(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), 32 * k);
        out.backslash |= bitsAvx2(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')), 32 * k);
        out.control |= bitsAvx2(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v), 32 * k);  // byte <= 0x1F
    }
    return out;
}

__attribute__((target("avx2"))) EscapeBytes escapesAvx2(const char* p) {
    EscapeBytes out{};
    for (int k = 0; k < 2; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        __m256i simple = _mm256_setzero_si256();
        for (char c : kSimpleEscapes) simple = _mm256_or_si256(simple, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)));
        out.simple |= bitsAvx2(simple, 32 * k);
        out.unicode |= bitsAvx2(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('u')), 32 * k);
    }
    return out;
}
#endif

EscapeBytes escapesPortable(const char* p) {
    EscapeBytes out{};
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (std::memchr(kSimpleEscapes, p[i], sizeof kSimpleEscapes)) out.simple |= bit;
        if (p[i] == 'u') out.unicode |= bit;
    }
    return out;
}

StringBytes classifyPortable(const char* p) {
    StringBytes out{};
    for (int i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (c == '"') out.quote |= bit;
        if (c == '\\') out.backslash |= bit;
        if (c < 0x20) out.control |= bit;
    }
    return out;
}

// What a string's scan classifies, the way one search does it.
struct Classifiers {
    Classify bytes;
    ClassifyEscapes escapes;
};

Classifiers classifiersFor(Search search) {
    switch (resolve(search)) {
#if defined(__x86_64__)
    case Search::avx512: return {classifyAvx512, escapesAvx512};
    case Search::avx2: return {classifyAvx2, escapesAvx2};
#endif
    default: return {classifyPortable, escapesPortable};
    }
}

// The bytes that a backslash escapes, given a block's backslashes: the byte after each backslash
// that is not itself escaped. `carry` says whether the block's first byte is escaped by a backslash
// at the end of the block before, and is set to whether the next block's first byte is. A run of
// backslashes escapes every other byte after its start; adding the odd-placed starts of runs to the
// backslashes carries through each run and tells the runs that start on odd places from the others.
std::uint64_t escapedBytes(std::uint64_t backslash, bool& carry) {
    backslash &= ~std::uint64_t{carry};
    const std::uint64_t followsBackslash = backslash << 1 | std::uint64_t{carry};
    constexpr std::uint64_t even = 0x5555555555555555ull;
    const std::uint64_t oddStarts = backslash & ~even & ~followsBackslash;
    std::uint64_t sum;
    carry = __builtin_add_overflow(oddStarts, backslash, &sum);
    return (even ^ (sum << 1)) & followsBackslash;
}

constexpr int kMaxDepth = 1024;

using namespace std::string_view_literals;
constexpr std::string_view kCounters[] = {"input_tokens"sv, "output_tokens"sv, "cache_creation_input_tokens"sv,
                                          "cache_read_input_tokens"sv};
// No escape is longer than this for one character of a key we look for (they are all ASCII).
constexpr size_t kLongestEscape = 6;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

// A key as read: its bytes between the quotes, and whether an escape is among them.
struct Key {
    std::string_view raw;
    bool escaped = false;
};

// Reads one line from its start; every step checks the bytes it reads and fails on the first that
// breaks the grammar. Positions never pass `end_`; only the wide search looks at bytes past it.
class Reader {
public:
    Reader(const char* line, size_t length, Classifiers classify) : p_(line), end_(line + length), classify_(classify) {}

    long long lineTotal() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        space();
        std::optional<long long> inMessage, atTop;
        const bool read = at('{') && members(1, [&](const Key& key) {
            if (is(key, "message"sv)) {
                inMessage.reset();
                if (!at('{')) return value(1);
                return members(2, [&](const Key& inner) {
                    if (!is(inner, "usage"sv)) return value(2);
                    return usage(2, inMessage);
                });
            }
            if (is(key, "usage"sv)) return usage(1, atTop);
            return value(1);
        });
        space();
        if (!read || p_ != end_) return 0;
        return inMessage ? *inMessage : atTop.value_or(0);
    }

private:
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // The value of a "usage" key, `depth` containers in: its total when it is an object, none when
    // it is another value.
    bool usage(int depth, std::optional<long long>& total) {
        total.reset();
        if (!at('{')) return value(depth);
        long long counters[std::size(kCounters)] = {};
        if (!members(depth + 1, [&](const Key& key) {
                for (size_t i = 0; i < std::size(kCounters); ++i) {
                    if (!is(key, kCounters[i])) continue;
                    counters[i] = 0;
                    if (p_ < end_ && (*p_ == '-' || isDigit(*p_))) return number(&counters[i]);
                    return value(depth + 1);
                }
                return value(depth + 1);
            }))
            return false;
        long long sum = 0;
        for (long long c : counters) sum = saturatingAdd(sum, c);
        total = sum;
        return true;
    }

    // The object at `{`, the `depth`-th container open; `member` is handed each key with the reader
    // at the start of its value, and must read that value.
    template <class Member>
    bool members(int depth, Member&& member) {
        if (depth > kMaxDepth) return false;
        ++p_;
        space();
        if (at('}')) {
            ++p_;
            return true;
        }
        for (;;) {
            Key key;
            if (!at('"') || !string(&key)) return false;
            space();
            if (!at(':')) return false;
            ++p_;
            space();
            if (!member(key)) return false;
            space();
            if (at(',')) {
                ++p_;
                space();
                continue;
            }
            if (!at('}')) return false;
            ++p_;
            return true;
        }
    }

    // Any value, `depth` containers in, stepped over. Containers are walked without recursion; one
    // bit per open container says whether it is an object.
    bool value(int depth) {
        std::uint64_t isObject[kMaxDepth / 64];  // each bit is written when its container opens
        int open = 0;
        for (;;) {
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '{' || c == '[') {
                if (depth + open + 1 > kMaxDepth) return false;
                ++p_;
                space();
                if (at(c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    if (c == '{') isObject[open / 64] |= std::uint64_t{1} << (open % 64);
                    else isObject[open / 64] &= ~(std::uint64_t{1} << (open % 64));
                    ++open;
                    if (c == '{' && !keyAndColon()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string()) return false;
            } else if (c == '-' || isDigit(c)) {
                if (!number()) return false;
            } else if (!literal("true"sv) && !literal("false"sv) && !literal("null"sv)) {
                return false;
            }
            // A value ended: close what it ends, or go on to the next member or element.
            for (;;) {
                if (open == 0) return true;
                space();
                const bool inObject = isObject[(open - 1) / 64] >> ((open - 1) % 64) & 1;
                if (at(',')) {
                    ++p_;
                    space();
                    if (inObject && !keyAndColon()) return false;
                    break;
                }
                if (!at(inObject ? '}' : ']')) return false;
                ++p_;
                --open;
            }
        }
    }

    bool keyAndColon() {
        if (!at('"') || !string()) return false;
        space();
        if (!at(':')) return false;
        ++p_;
        space();
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        return true;
    }

    // The string at `"`, checked; its bytes between the quotes go to `key` when asked for. It is
    // read 64 bytes at a time: the escaped bytes of each block are found from its backslashes, the
    // first quote not among them ends the string, and the escapes before it are checked a block at
    // a time (the digits of a \u escape byte by byte).
    bool string(Key* key = nullptr) {
        const char* const start = ++p_;
        bool carry = false;    // the next block's first byte is escaped
        bool escaped = false;  // an escape was seen
        for (const char* block = p_;; block += 64) {
            const size_t left = static_cast<size_t>(end_ - block);
            StringBytes b = classify_.bytes(block);
            if (left < 64) {  // bytes past the line are not ours
                const std::uint64_t ours = (std::uint64_t{1} << left) - 1;
                b.quote &= ours;
                b.backslash &= ours;
                b.control &= ours;
            }
            std::uint64_t quotes = b.quote, escapes = 0;
            if (b.backslash | std::uint64_t{carry}) {
                escapes = escapedBytes(b.backslash, carry);
                quotes &= ~escapes;
            }
            const std::uint64_t before = quotes ? (quotes & (0 - quotes)) - 1 : ~std::uint64_t{0};
            if (b.control & before) return false;  // a raw control character
            if (const std::uint64_t inString = escapes & before) {
                const EscapeBytes kinds = classify_.escapes(block);
                if (inString & ~(kinds.simple | kinds.unicode)) return false;
                for (std::uint64_t u = inString & kinds.unicode; u; u &= u - 1)
                    if (!hexDigits(block + __builtin_ctzll(u) + 1)) return false;
            }
            escaped = escaped || (b.backslash & before);
            if (quotes) {
                p_ = block + __builtin_ctzll(quotes);
                if (key) *key = {std::string_view(start, static_cast<size_t>(p_ - start)), escaped};
                ++p_;
                return true;
            }
            if (left <= 64) return false;  // never closed on this line
        }
    }

    // Whether the four bytes at `q`, all on the line, are the hex digits of a \u escape. Any code
    // unit is a character: a surrogate without its other half reads as U+FFFD, as JSON.parse takes
    // it (text cut in the middle of an emoji is written so).
    bool hexDigits(const char* q) const {
        if (end_ - q < 4) return false;
        for (int i = 0; i < 4; ++i)
            if (hexValue(q[i]) < 0) return false;
        return true;
    }

    // The number here, checked; its value as a counter goes to `counter` when asked for: an integer
    // as it stands, a fraction or exponent only when its value is whole; beyond the 64-bit range
    // (an infinity too), the range's end.
    bool number(long long* counter = nullptr) {
        const char* const start = p_;
        const bool negative = at('-');
        if (negative) ++p_;
        const char* const digits = p_;
        if (at('0')) {
            ++p_;
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && isDigit(*p_)) ++p_;
        } else {
            return false;
        }
        auto someDigits = [&] {
            const char* from = p_;
            while (p_ < end_ && isDigit(*p_)) ++p_;
            return p_ > from;
        };
        bool fraction = false, exponent = false;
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
        if (!counter) return true;
        if (!fraction && !exponent) {
            long long v = 0;
            for (const char* q = digits; q < p_; ++q) {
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
        const auto [end, error] = std::from_chars(start, p_, d);
        if (error == std::errc::result_out_of_range)
            d = belowOne(digits, p_) ? 0.0 : negative ? -HUGE_VAL : HUGE_VAL;
        else if (error != std::errc() || end != p_)
            return false;
        if (d != std::floor(d)) *counter = 0;
        else if (d >= 9223372036854775808.0) *counter = LLONG_MAX;
        else if (d < -9223372036854775808.0) *counter = LLONG_MIN;
        else *counter = static_cast<long long>(d);
        return true;
    }

    // Whether the number whose digits (after any sign) run from `digits` to `end` is below 1 in
    // magnitude: the power of ten of its first non-zero digit, moved by the exponent, is negative.
    static bool belowOne(const char* digits, const char* end) {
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

    // Whether `key` is `name`: byte for byte when it holds no escape, else once decoded.
    bool is(const Key& key, std::string_view name) {
        if (!key.escaped) return key.raw == name;
        if (key.raw.size() > name.size() * kLongestEscape) return false;
        decoded_.clear();
        for (size_t i = 0; i < key.raw.size();) {
            if (key.raw[i] != '\\') {
                decoded_ += key.raw[i++];
                continue;
            }
            const char e = key.raw[i + 1];
            if (e != 'u') {
                decoded_ += e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                i += 2;
                continue;
            }
            auto unit = [&](size_t at) {
                std::uint32_t v = 0;
                for (size_t k = at + 2; k < at + 6; ++k) v = v * 16 + static_cast<std::uint32_t>(hexValue(key.raw[k]));
                return v;
            };
            std::uint32_t c = unit(i);
            i += 6;
            const bool lowFollows = i + 1 < key.raw.size() && key.raw[i] == '\\' && key.raw[i + 1] == 'u' &&
                                    unit(i) >= 0xDC00 && unit(i) <= 0xDFFF;  // the string was checked: 4 digits follow a \u
            if (c >= 0xD800 && c <= 0xDBFF && lowFollows) {
                c = 0x10000 + ((c - 0xD800) << 10) + (unit(i) - 0xDC00);
                i += 6;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;
            }
            appendUtf8(decoded_, c);
        }
        return decoded_ == name;
    }

    const char* p_;
    const char* const end_;
    const Classifiers classify_;
    std::string decoded_;
};

}  // namespace

long long lineUsage(const char* line, size_t length, Search search) {
    return Reader(line, length, classifiersFor(search)).lineTotal();
}

}  // namespace transcript
