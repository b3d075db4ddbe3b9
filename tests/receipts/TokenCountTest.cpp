// Token counting: which transcripts are counted, what a line contributes, and that a count after
// an append always equals a full count.
#include "sources/ActivitySourceMonitor.h"
#include "sources/TranscriptLine.h"
#include "sources/TranscriptTokenCounter.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/RegularFile.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "platform/VirtualClock.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using platform::RegularFile;

// A file cut and written anew while a count reads it: every read of this test program goes through
// here, and once armed, the first read on the arming thread at `at` or past it runs `write` first.
struct CutWhileRead {
    std::atomic<bool> armed{false};
    std::thread::id thread;
    off_t at = 0;
    std::function<void()> write;
} cutWhileRead;

extern "C" ssize_t pread(int fd, void* into, size_t n, off_t offset) {
    if (cutWhileRead.armed && offset >= cutWhileRead.at && std::this_thread::get_id() == cutWhileRead.thread) {
        cutWhileRead.armed = false;
        cutWhileRead.write();
    }
    return ::syscall(SYS_pread64, fd, into, n, offset);
}

namespace {

namespace Files = platform::Files;

long long saturatingAdd(long long a, long long b) {
    long long out;
    return __builtin_add_overflow(a, b, &out) ? (b > 0 ? LLONG_MAX : LLONG_MIN) : out;
}

// A counter as the rule reads it: a whole number, held at the range of a signed 64-bit integer.
long long counterOf(const platform::Json& v) {
    if (v.is_number_unsigned()) return v.get<unsigned long long>() > LLONG_MAX ? LLONG_MAX : v.get<long long>();
    if (v.is_number_integer()) return v.get<long long>();
    if (!v.is_number_float()) return 0;
    const double d = v.get<double>();
    if (d != std::floor(d)) return 0;
    if (d >= 9223372036854775808.0) return LLONG_MAX;
    if (d < -9223372036854775808.0) return LLONG_MIN;
    return static_cast<long long>(d);
}

// The JSON library refuses two things that JSON.parse reads: a surrogate escape without its other
// half (a character that matches no key; U+FFFD stands in) and a number beyond the double range (an
// infinity, which as a counter counts as the 64-bit range's end, as 1e308 does). This rewrites both
// where a JSON lexer finds them and leaves everything else for the parser to judge.
std::string asJsonParseReads(const std::string& line) {
    static const std::regex jsonNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    const auto unit = [&](size_t at) {  // the code unit of the \u escape at `at`, or -1
        if (line.compare(at, 2, "\\u") != 0 || at + 6 > line.size()) return -1L;
        const std::string digits = line.substr(at + 2, 4);
        return digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos ? std::stol(digits, nullptr, 16) : -1L;
    };
    std::string out;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '"') {
            out += line[i++];
            while (i < line.size() && line[i] != '"') {
                const long u = unit(i);
                if (u < 0xD800 || u > 0xDFFF) {
                    const size_t n = line[i] == '\\' ? 2 : 1;
                    out += line.substr(i, n);
                    i += n;
                } else if (const long low = unit(i + 6); u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
                    out += line.substr(i, 12);
                    i += 12;
                } else {
                    out += "\\ufffd";
                    i += 6;
                }
            }
            if (i < line.size()) out += line[i++];
        } else if (line[i] == '-' || std::isdigit(static_cast<unsigned char>(line[i]))) {
            const size_t end = line.find_first_not_of("0123456789+-.eE", i);
            std::string token = line.substr(i, end - i);
            if (std::regex_match(token, jsonNumber) && std::isinf(std::strtod(token.c_str(), nullptr)))
                token = token[0] == '-' ? "-1e308" : "1e308";
            out += token;
            i = end == std::string::npos ? line.size() : end;
        } else {
            out += line[i++];
        }
    }
    return out;
}

// The count exactly as the rule reads: decode, cut at newline characters, parse each line as
// JSON.parse does, nested at most 1024 deep.
long long referenceCount(const std::string& bytes) {
    long long total = 0;
    for (const auto& line : platform::Text::splitLines(platform::Text::decodeUtf8Lossy(bytes))) {
        // The JSON library takes a NUL byte for the end of its input; JSON allows one nowhere.
        if (line.empty() || line.find('\0') != std::string::npos) continue;
        // The library itself, not platform::parseJson, which stops at a depth of its own.
        int deepest = 0;
        const auto nesting = [&](int depth, platform::Json::parse_event_t event, platform::Json&) {
            if (event == platform::Json::parse_event_t::object_start || event == platform::Json::parse_event_t::array_start)
                deepest = std::max(deepest, depth + 1);
            return true;
        };
        auto json = platform::Json::parse(asJsonParseReads(line), nesting, /*allow_exceptions=*/false);
        if (json.is_discarded() || !json.is_object() || deepest > 1024) continue;
        const platform::Json* usage = nullptr;
        auto msg = json.find("message");
        if (msg != json.end() && msg->is_object()) {
            auto u = msg->find("usage");
            if (u != msg->end() && u->is_object()) usage = &*u;
        }
        if (!usage) {
            auto u = json.find("usage");
            if (u != json.end() && u->is_object()) usage = &*u;
        }
        if (!usage) continue;
        long long sum = 0;
        for (const char* key : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
            auto v = usage->find(key);
            if (v != usage->end()) sum = saturatingAdd(sum, counterOf(*v));
        }
        total = saturatingAdd(total, sum);
    }
    return total;
}

using Search = TranscriptTokenCounter::Search;

// Every way of searching the bytes that this processor runs, each of which must give the same totals.
std::vector<std::pair<Search, const char*>> searches() {
    std::vector<std::pair<Search, const char*>> out;
    for (auto s : {std::pair{Search::avx2, "avx2"}, {Search::portable, "portable"}})
        if (TranscriptTokenCounter::runs(s.first)) out.push_back(s);
    return out;
}

TEST(TokenCount, WhatEachLineContributes) {
    // An assistant line whose usage follows a tool input of 100 KB, as after writing a whole file.
    std::string code;
    while (code.size() < 100'000) code += R"(    std::printf(\"%d\\n\", n);\n\tif (a) { return \"cafÃ©\"; }\n)";
    const std::string afterInput = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"file_path":"/a.cpp","content":")" +
                                   code + R"("}}],"usage":{"input_tokens":3,"output_tokens":400}},"uuid":"u1"})";
    // A line of `levels` containers in all: its object, holding usage and `levels - 1` arrays or
    // objects one inside the other.
    auto nested = [](int levels, bool objects) {
        std::string inner = objects ? "{}" : "[]";
        for (int i = 2; i < levels; ++i) inner = objects ? R"({"x":)" + inner + "}" : "[" + inner + "]";
        return R"({"usage":{"input_tokens":1},"x":)" + inner + "}";
    };
    struct Case {
        const char* what;
        std::string text;
        long long total;
    } cases[] = {
        {"all four counters", R"({"usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":4,"cache_read_input_tokens":8}})", 15},
        {"message usage wins over the top level", R"({"message":{"usage":{"input_tokens":5}},"usage":{"input_tokens":100}})", 5},
        {"message not an object", R"({"message":"hi","usage":{"output_tokens":7}})", 7},
        {"message without usage", R"({"message":{"role":"user"},"usage":{"output_tokens":7}})", 7},
        {"usage not an object", R"({"usage":[1,2]})", 0},
        {"counters of other kinds", R"({"usage":{"input_tokens":"5","output_tokens":true,"cache_read_input_tokens":null}})", 0},
        {"whole doubles count, fractions do not", R"({"usage":{"input_tokens":3.0,"output_tokens":2.5,"cache_read_input_tokens":1e2}})", 103},
        {"not an object", R"([{"usage":{"input_tokens":1}}])", 0},
        {"broken line among good ones", "{\"usage\":{\"input_tokens\":1}}\n{\"usage\":\n{\"usage\":{\"input_tokens\":2}}", 3},
        {"trailing garbage spoils a line", R"({"usage":{"input_tokens":1}} x)", 0},
        {"every newline character cuts",
         "{\"usage\":{\"input_tokens\":1}}\r{\"usage\":{\"input_tokens\":2}}\x0b{\"usage\":{\"input_tokens\":4}}\x0c"
         "{\"usage\":{\"input_tokens\":8}}\xC2\x85{\"usage\":{\"input_tokens\":16}}\xE2\x80\xA8"
         "{\"usage\":{\"input_tokens\":32}}\xE2\x80\xA9{\"usage\":{\"input_tokens\":64}}\r\n\n\n", 127},
        {"a raw line separator inside a string cuts the line", "{\"t\":\"a\xE2\x80\xA8" "b\",\"usage\":{\"input_tokens\":1}}", 0},
        {"other U+20xx text does not cut", "{\"t\":\"\xE2\x80\x9Cq\xE2\x80\x9D \xC2\xA9\",\"usage\":{\"input_tokens\":1}}", 1},
        {"invalid UTF-8 in a string is repaired", "{\"t\":\"\xFF\xFE\",\"usage\":{\"input_tokens\":9}}", 9},
        {"a key written with escapes still counts", R"({"us\u0061ge":{"input_tokens":4}})", 4},
        {"so does an escaped key inside message", R"({"message":{"\u0075sage":{"output_tokens":2}}})", 2},
        {"a key all of escapes, among other escapes",
         R"({"t":"a\nb\t\"c\" \\ \u001b[0m","message":{"\u0075\u0073\u0061\u0067\u0065":{"input_\u0074okens":6}}})", 6},
        {"a key that only looks like usage until decoded", R"({"t":"\u0062\u0063","message":{"\u0075sag\u0045":{"input_tokens":6}}})", 0},
        {"\"usage\" as a string value counts nothing", R"({"type":"usage","t":"usage","message":{"content":"usage"}})", 0},
        {"nor an escaped usage object inside a string",
         R"({"message":{"content":"{\"usage\":{\"input_tokens\":5}}"},"t":"\"usage\":{\"input_tokens\":9}"})", 0},
        {"the last of repeated keys counts", R"({"usage":{"input_tokens":1,"input_tokens":2},"usage":{"input_tokens":4,"output_tokens":"x"}})", 4},
        {"a repeated message that is no object falls back to the top level",
         R"({"message":{"usage":{"input_tokens":1}},"message":"x","usage":{"output_tokens":8}})", 8},
        {"an integer wider than 64 bits counts as the maximum",
         R"({"usage":{"input_tokens":123456789012345678901234567890}})", LLONG_MAX},
        {"and spoils nothing else on its line",
         R"({"id":123456789012345678901234567890,"usage":{"output_tokens":5,"cache_read_input_tokens":-123456789012345678901234567890}})",
         LLONG_MIN + 5},
        {"a number too large for a double spoils nothing", R"({"id":1e400,"t":[-1e400,)" + std::string(309, '9') + R"(],"usage":{"input_tokens":1}})", 1},
        {"and as a counter is the maximum", R"({"usage":{"input_tokens":1,"output_tokens":1e400}})", LLONG_MAX},
        {"or the minimum", R"({"usage":{"input_tokens":1,"output_tokens":-1.5e999}})", LLONG_MIN + 1},
        {"so is a whole number of 309 digits", R"({"usage":{"input_tokens":)" + std::string(309, '9') + ".0}}", LLONG_MAX},
        {"one too small reads as zero", R"({"usage":{"input_tokens":1,"output_tokens":1e-400}})", 1},
        {"a byte-order mark before the object", "\xEF\xBB\xBF{\"usage\":{\"input_tokens\":3}}", 3},
        {"a bad escape spoils the line", R"({"t":"\x","usage":{"input_tokens":1}})", 0},
        {"so does a \\u escape cut short", R"({"t":"\ud83","usage":{"input_tokens":1}})", 0},
        {"half a surrogate pair is a character", R"({"t":"\ud83d","usage":{"input_tokens":1}})", 1},
        {"so is a low half alone, or a high half before another escape",
         R"({"t":"\ude80 \ud83d\u0041 \ud83d\n \ud83d\ud83d\ude80","usage":{"input_tokens":1}})", 1},
        {"a whole pair is fine", R"({"t":"\ud83d\ude80","usage":{"input_tokens":1}})", 1},
        {"a key holding half a pair is no usage", R"({"\ud83dusage":{"input_tokens":1},"usage\udc00":{"input_tokens":2}})", 0},
        {"nor is one whose half stands before an escaped letter", R"({"\ud83d\u0075sage":{"input_tokens":1}})", 0},
        {"1024 levels of arrays", nested(1024, false), 1},
        {"1025 levels of arrays spoil the line", nested(1025, false), 0},
        {"1024 levels of objects", nested(1024, true), 1},
        {"1025 levels of objects spoil the line", nested(1025, true), 0},
        {"a raw tab in a string spoils the line", "{\"t\":\"a\tb\",\"usage\":{\"input_tokens\":1}}", 0},
        {"usage after a 100 KB tool input", afterInput, 403},
        {"the same line cut before its end", afterInput.substr(0, afterInput.size() - 2), 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(referenceCount(c.text), c.total) << "reference: " << c.what;
    for (auto [search, name] : searches()) {
        TranscriptTokenCounter counter(search);
        for (const auto& c : cases) EXPECT_EQ(counter.countBytes(c.text), c.total) << c.what << " (" << name << ")";
    }
    TranscriptTokenCounter counter;
    // Totals saturate rather than wrap.
    std::string big = R"({"usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775807}})";
    EXPECT_EQ(counter.countBytes(big + "\n" + big), LLONG_MAX);
    EXPECT_EQ(counter.countBytes(R"({"usage":{"input_tokens":18446744073709551615}})"), LLONG_MAX);
}

// A transcript is read a chunk at a time: lines, keys and newline characters cut by the end of a
// chunk, and lines longer than a chunk, count as they would in one piece.
TEST(TokenCount, LinesAcrossReadChunks) {
    const size_t chunk = TranscriptTokenCounter::chunkBytes;
    // A line of exactly `bytes` bytes, no newline, carrying `usage` (an object text) or none.
    auto line = [](size_t bytes, const std::string& usage = "") {
        const std::string head = usage.empty() ? R"({"t":")" : R"({"usage":)" + usage + R"(,"t":")";
        return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
    };
    const std::string three = R"({"message":{"usage":{"input_tokens":3}}})";
    const size_t keyAt = three.find("\"usage\"");
    struct Case {
        std::string what;
        std::string text;
        long long total;
    };
    std::vector<Case> cases;
    for (size_t shift = 0; shift <= 80; ++shift) {
        // The second line's key begins `shift` bytes before the first chunk ends.
        cases.push_back({"key, shift " + std::to_string(shift), line(chunk - shift - keyAt - 1) + "\n" + three, 3});
    }
    for (const char* newline : {"\n", "\r\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        for (size_t shift = 0; shift <= 4; ++shift)
            cases.push_back({"newline " + platform::Json(newline).dump() + ", shift " + std::to_string(shift),
                             line(chunk - shift, R"({"input_tokens":1})") + newline + three, 4});
    }
    cases.push_back({"usage after two chunks of text", line(2 * chunk + 100, R"({"input_tokens":7})"), 7});
    cases.push_back({"an escaped key far into a long line",
                     R"({"t":")" + std::string(2 * chunk, 'x') + R"(\n","us\u0061ge":{"input_tokens":9}})" "\n" + three, 12});
    cases.push_back({"a long line without usage before one with it", line(3 * chunk) + "\n" + three, 3});
    for (auto [search, name] : searches()) {
        TranscriptTokenCounter counter(search);
        for (const auto& c : cases) EXPECT_EQ(counter.countBytes(c.text), c.total) << c.what << " (" << name << ")";
    }
}

// A line that goes on past a chunk is read as it comes, a chunk at a time, and its reader finds its
// end: whatever the end of a chunk cuts (a key, a number, a literal, an escape or a run of
// backslashes in a string, a newline character in a string or after the line) counts as it would in
// one piece, and a key or number longer than a chunk is still read whole.
TEST(TokenCount, LongLinesReadAsTheyCome) {
    const size_t chunk = TranscriptTokenCounter::chunkBytes;
    // A line that begins with the string {"t":"xx…, `piece` standing `shift` bytes before the end of
    // the third chunk (its reader starts once a line has gone on past one), then `tail`.
    auto cut = [&](size_t shift, const std::string& piece, const std::string& tail) {
        const std::string head = R"({"t":")";
        return head + std::string(3 * chunk - shift - head.size(), 'x') + piece + tail;
    };
    const std::string rest = std::string(64, 'x') + R"(","usage":{"input_tokens":3}})";  // closes the string
    const std::string five = R"({"usage":{"input_tokens":5}})";
    struct Piece {
        const char* what;
        std::string piece, tail;
        long long total;
    };
    const Piece pieces[] = {
        {"escapes in the string", R"(\"\\\n\t\/\u00e9\ud83d\ude80\\\\)", rest, 3},
        {"an escaped backslash before an escaped quote", R"(\\\")", rest, 3},
        {"an escaped backslash before the closing quote", R"(\\",)", R"("usage":{"input_tokens":5}})", 5},
        {"a bad escape", R"(\x)", rest, 0},
        {"a \\u escape with too few digits", R"(\u12)", rest, 0},
        {"a raw tab", "\t", rest, 0},
        {"text that only looks like a line separator", "\xE2\x80\x94\xC2\xA9", rest, 3},
        {"a line separator in the string ends the line", "\xE2\x80\xA8", five, 5},
        {"so does NEL", "\xC2\x85", five, 5},
        {"the usage after the string", R"(","usage":{"input_tokens":12345}})", "", 12345},
        {"its key written with escapes", R"(","us\u0061ge":{"output_tokens":7}})", "", 7},
        {"a counter of a fraction and an exponent, among literals", R"(","usage":{"input_tokens":1.5e3,"x":[true,false,null]}})", "", 1500},
        {"message usage wins", R"(","message":{"usage":{"input_tokens":9}},"usage":{"input_tokens":1}})", "", 9},
        {"the line ends with CR LF", "\"}\r\n", five, 5},
        {"or with U+2029", "\"}\xE2\x80\xA9", five, 5},
        {"or with NEL", "\"}\xC2\x85", five, 5},
        {"garbage after the object", R"(","usage":{"input_tokens":1}} x)", "\n" + five, 5},
    };
    struct Case {
        std::string what;
        std::string text;
        long long total;
    };
    std::vector<Case> cases;
    // Where the reader's refills fall inside a block is covered by LinesReadInPiecesReadAsWhole.
    for (size_t shift : {0, 1, 2, 3, 8, 64, 72})
        for (const auto& p : pieces) cases.push_back({std::string(p.what) + ", shift " + std::to_string(shift), cut(shift, p.piece, p.tail), p.total});
    const std::string longKey(3 * chunk, 'k');
    cases.push_back({"a key longer than a chunk", R"({")" + longKey + R"(":1,"usage":{"input_tokens":2}})", 2});
    cases.push_back({"a counter longer than a chunk", cut(0, "", R"(","usage":{"input_tokens":)" + std::string(2 * chunk, '9') + "}}"), LLONG_MAX});
    cases.push_back({"and one that is whole", cut(0, "", R"(","usage":{"input_tokens":4.)" + std::string(2 * chunk, '0') + "}}"), 4});
    cases.push_back({"a line spoiled at its start, then one that counts", R"({"t":"\x)" + std::string(3 * chunk, 'x') + "\"}\n" + five, 5});
    cases.push_back({"a long line without usage cut short", cut(0, "", std::string(chunk, 'x')), 0});
    for (auto [search, name] : searches()) {
        TranscriptTokenCounter counter(search);
        for (const auto& c : cases) EXPECT_EQ(counter.countBytes(c.text), c.total) << c.what << " (" << name << ")";
    }
}

// A long line counted, then grown, rewritten or ended: every count equals a full count. The
// fingerprint takes a long line's last bytes once it has ended, so a later rewrite there is seen;
// the bytes held stay at a few chunks however long the line.
TEST(TokenCount, LongLinesCountAgainAsAFullCountDoes) {
    const size_t chunk = TranscriptTokenCounter::chunkBytes;
    testenv::TempDir tmp;
    const std::string path = tmp.file("t.jsonl");
    TranscriptTokenCounter counter;
    auto countNow = [&] {
        auto file = RegularFile::open(path);
        return file ? counter.count(path, *file) : std::nullopt;
    };
    auto writeAt = [&](off_t offset, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    const std::string one = R"({"usage":{"input_tokens":1}})" "\n";
    // Its usage after three chunks of text, or spoiled by a bad escape at its start.
    const std::string text = std::string(3 * chunk, 'x');
    const std::string counted = R"({"t":")" + text + R"(","usage":{"input_tokens":7}})" "\n";
    const std::string spoiled = R"({"t":"\x)" + text + R"(","usage":{"input_tokens":7}})" "\n";

    std::string content = one + counted + one;
    Files::writeAtomically(path, content);
    EXPECT_EQ(countNow(), 9);
    EXPECT_LE(counter.bufferBytes(), 4 * chunk);
    content += one;
    ASSERT_TRUE(writeAt(static_cast<off_t>(content.size() - one.size()), one));
    EXPECT_EQ(countNow(), 10);
    EXPECT_EQ(counter.lastBytesRead(), one.size());  // the long line is not read again
    // A digit inside the long line rewritten, then growth: counted in full.
    const size_t digit = one.size() + counted.find('7');
    content[digit] = '2';
    ASSERT_TRUE(writeAt(static_cast<off_t>(digit), "2"));
    content += one;
    ASSERT_TRUE(writeAt(static_cast<off_t>(content.size() - one.size()), one));
    EXPECT_EQ(countNow(), 6);

    // The same for a long line that is no JSON object until its bad escape is rewritten.
    content = one + spoiled + one;
    Files::writeAtomically(path, content);
    EXPECT_EQ(countNow(), 2);
    content += one;
    ASSERT_TRUE(writeAt(static_cast<off_t>(content.size() - one.size()), one));
    EXPECT_EQ(countNow(), 3);
    EXPECT_EQ(counter.lastBytesRead(), one.size());
    const size_t bad = one.size() + spoiled.find("\\x") + 1;
    content[bad] = 'n';
    ASSERT_TRUE(writeAt(static_cast<off_t>(bad), "n"));
    content += one;
    ASSERT_TRUE(writeAt(static_cast<off_t>(content.size() - one.size()), one));
    EXPECT_EQ(countNow(), 11);

    // A long last line being written: counted as it stands at each count, then ended.
    const std::string unended = R"({"t":")" + text;
    content = one + unended;
    Files::writeAtomically(path, content);
    EXPECT_EQ(countNow(), 1);
    for (const std::string& added : {std::string(chunk, 'y'), std::string(R"(","usage":{"input_tokens":7}})"), std::string("\n") + one}) {
        content += added;
        ASSERT_TRUE(writeAt(static_cast<off_t>(content.size() - added.size()), added));
        EXPECT_EQ(countNow(), referenceCount(content));
    }
    EXPECT_EQ(countNow(), 9);
    const size_t seven = content.rfind('7');
    content[seven] = '4';
    ASSERT_TRUE(writeAt(static_cast<off_t>(seven), "4"));
    content += one;
    ASSERT_TRUE(writeAt(static_cast<off_t>(content.size() - one.size()), one));
    EXPECT_EQ(countNow(), 7);
    EXPECT_LE(counter.bufferBytes(), 4 * chunk);
}

// A counter's number is held whole while it is read, however long: one of many chunks grows the
// buffer for that count, and the count gives it back at its end, also when the number stands in the
// last line, still unended. Counts after it read as before.
TEST(TokenCount, BufferGrownByALongCounterIsGivenBack) {
    const size_t chunk = TranscriptTokenCounter::chunkBytes;
    const std::string number = std::string(8 * chunk, '9');
    const std::string one = R"({"usage":{"input_tokens":1}})" "\n";
    struct Case {
        const char* what;
        std::string text;
        long long total, grownTotal;  // grownTotal: once `one` is added on a line of its own
    };
    const Case cases[] = {
        {"in a line that ends", one + R"({"usage":{"input_tokens":)" + number + "}}\n" + one, LLONG_MAX, LLONG_MAX},
        {"in the last line, unended", one + R"({"usage":{"output_tokens":1.)" + std::string(8 * chunk, '0') + "}}", 2, 3},
        {"in a line that is no object", one + R"({"usage":{"input_tokens":)" + number + "}\n" + one, 2, 3},
    };
    testenv::TempDir tmp;
    const std::string path = tmp.file("t.jsonl");
    auto countNow = [&](TranscriptTokenCounter& counter) {
        auto file = RegularFile::open(path);
        return file ? counter.count(path, *file) : std::nullopt;
    };
    for (const auto& c : cases) {
        TranscriptTokenCounter counter;
        Files::writeAtomically(path, c.text);
        EXPECT_EQ(countNow(counter), c.total) << c.what;
        EXPECT_LE(counter.bufferBytes(), TranscriptTokenCounter::usualBufferBytes) << c.what;
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::string added = "\n" + one;
        ASSERT_EQ(::write(fd, added.data(), added.size()), static_cast<ssize_t>(added.size()));
        ::close(fd);
        EXPECT_EQ(countNow(counter), c.grownTotal) << c.what;
        EXPECT_LE(counter.bufferBytes(), TranscriptTokenCounter::usualBufferBytes) << c.what;
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kShadowKept = true;
#else
constexpr bool kShadowKept = false;
#endif

// What the process holds in memory, and how many threads it runs, as the system reports them.
long long residentBytes() {
    const auto statm = Files::read("/proc/self/statm").value_or("0 0");
    return std::stoll(statm.substr(statm.find(' ') + 1)) * ::sysconf(_SC_PAGESIZE);
}
int threadCount() {
    const auto status = Files::read("/proc/self/status").value_or("");
    const size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// The memory a huge counter's number needed goes back to the system at the end of its count, not
// only to the allocator: counting such a line again and again leaves the process no larger.
TEST(TokenCount, MemoryForAHugeNumberGoesBackToTheSystem) {
    testenv::TempDir tmp;
    const std::string path = tmp.file("t.jsonl");
    {
        // Written in pieces, so that the test itself holds no copy of it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string head = R"({"usage":{"output_tokens":3,"input_tokens":)", digits(1 << 20, '9'), end = "}}\n";
        bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        for (int i = 0; i < 60 && ok; ++i) ok = ::write(fd, digits.data(), digits.size()) == static_cast<ssize_t>(digits.size());
        ok = ok && ::write(fd, end.data(), end.size()) == static_cast<ssize_t>(end.size());
        ::close(fd);
        ASSERT_TRUE(ok);
    }
    TranscriptTokenCounter counter;
    auto countNow = [&] {
        auto file = RegularFile::open(path);
        return file ? counter.count(path, *file) : std::nullopt;
    };
    EXPECT_EQ(counter.countBytes(R"({"usage":{"input_tokens":1}})"), 1);  // the usual buffer, made once
    long long before = residentBytes();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(countNow(), LLONG_MAX);
        Files::setModificationTime(path, 1e9 + round);  // counted again, not taken from the cache
        // The address sanitizer keeps the shadow of memory once mapped (an eighth of it), so there
        // only the second count is measured: it must add nothing to the first.
        if (kShadowKept && round == 0) before = residentBytes();
        EXPECT_LT(residentBytes() - before, 8 << 20) << "after count " << round + 1;
        EXPECT_LE(counter.bufferBytes(), TranscriptTokenCounter::usualBufferBytes);
    }
}

// A read that fails inside a count (the file shortened under it: its reader finds fewer bytes than
// were there when it was opened) gives no count and keeps what was known; no count leaves a thread
// behind, whichever way it ends.
TEST(TokenCount, AReadThatFailsGivesNoCount) {
    testenv::TempDir tmp;
    const std::string path = tmp.file("t.jsonl");
    const std::string one = R"({"usage":{"input_tokens":1}})" "\n";
    std::string content;
    while (content.size() < 6 * TranscriptTokenCounter::chunkBytes) content += one;
    const auto lines = static_cast<long long>(content.size() / one.size());
    Files::writeAtomically(path, content);
    TranscriptTokenCounter counter;
    const int threads = threadCount();
    auto file = RegularFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(counter.count(path, *file), lines);
    EXPECT_EQ(threadCount(), threads);

    for (bool grown : {false, true}) {
        // Grown, so that the check of what was counted before reads first, or touched.
        if (grown) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(::write(fd, one.data(), one.size()), static_cast<ssize_t>(one.size()));
            ::close(fd);
        } else {
            Files::setModificationTime(path, 1e9);
        }
        auto opened = RegularFile::open(path);
        ASSERT_TRUE(opened);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(content.size() / 2)), 0);
        EXPECT_EQ(counter.count(path, *opened), std::nullopt) << (grown ? "grown" : "touched");
        EXPECT_EQ(threadCount(), threads);
        // Opened again, the file counts as it now stands.
        auto again = RegularFile::open(path);
        ASSERT_TRUE(again);
        EXPECT_EQ(counter.count(path, *again), static_cast<long long>(content.size() / 2 / one.size()));
        Files::writeAtomically(path, content);
        auto whole = RegularFile::open(path);
        EXPECT_EQ(counter.count(path, *whole), lines);
    }
}

// Random transcripts grown by random appends (cutting lines and multi-byte newlines anywhere):
// every count after an append equals a full count and the reference, and reads only the new bytes
// plus the unended last line.
TEST(TokenCount, IncrementalCountEqualsFullCount) {
    std::mt19937 rng(20261215);
    const char* pieces[] = {
        R"({"type":"assistant","message":{"usage":{"input_tokens":12,"output_tokens":30}}})",
        R"({"type":"user","message":{"role":"user","content":"ok"}})",
        R"({"usage":{"cache_read_input_tokens":1000}})",
        R"({"message":{"usage":{"cache_creation_input_tokens":7}},"usage":{"input_tokens":99}})",
        "{\"t\":\"\xE2\x80\x94 dash \xC3\xA9\",\"usage\":{\"output_tokens\":3}}",
        "not json", "", "{\"usage\":{\"input_tokens\":2}}\xE2\x80\xA8{\"usage\":{\"input_tokens\":5}}",
        R"({"us\u0061ge":{"output_tokens":11},"t":"a\"b"})",
        R"({"t":"\"usage\"","message":{"usage":{"input_tokens":40}}})",
    };
    const char* seps[] = {"\n", "\r\n", "\r", "\xC2\x85", "\xE2\x80\xA9", "\n\n"};
    testenv::TempDir tmp;
    const std::string path = tmp.file("t.jsonl");
    for (int round = 0; round < 20; ++round) {
        std::string content;
        Files::writeAtomically(path, "");
        TranscriptTokenCounter counter;
        for (int step = 0; step < 15; ++step) {
            std::string add;
            int lines = 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < lines; ++i) add += std::string(pieces[rng() % std::size(pieces)]) + seps[rng() % std::size(seps)];
            add = add.substr(0, add.size() - rng() % std::min<size_t>(add.size(), 40));  // cut anywhere
            // What a count after this append may read: the new bytes and the line they may complete.
            const size_t lastBreak = content.find_last_of("\n\r");
            const size_t unended = lastBreak == std::string::npos ? content.size() : content.size() - lastBreak - 1;
            content += add;
            int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, add.data(), add.size()), static_cast<ssize_t>(add.size()));
            ::close(fd);

            auto file = RegularFile::open(path);
            ASSERT_TRUE(file);
            auto counted = counter.count(path, *file);
            ASSERT_TRUE(counted);
            for (auto [search, name] : searches())
                ASSERT_EQ(*counted, TranscriptTokenCounter(search).countBytes(content))
                    << "round " << round << " step " << step << " (" << name << ")";
            ASSERT_EQ(*counted, referenceCount(content)) << "round " << round << " step " << step;
            EXPECT_LE(counter.lastBytesRead(), add.size() + unended);
        }
    }
}

// Random transcripts: lines as the tools write them and as they should not (cut short, stray
// bytes, bad escapes, numbers of every size, keys spelled with escapes, repeated keys, values of
// other kinds where counters belong), cut by every newline character. Seeded, so a failure repeats.
class RandomTranscript {
public:
    explicit RandomTranscript(unsigned seed) : rng_(seed) {}

    // A transcript of a few lines; one in `longIn` holds a string longer than a read chunk. Only
    // `messy` ones hold lines that are no JSON object.
    std::string make(unsigned longIn = 40, bool messy = true) {
        messy_ = messy;
        static const char* seps[] = {"\n", "\n", "\n", "\n", "\r\n", "\r", "\x0b", "\x0c", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\n\n"};
        long_ = chance(longIn);
        std::string out;
        for (int i = 0, n = 1 + pick(12); i < n; ++i) out += mutated(line()) + (i + 1 < n || pick(3) ? seps[pick(std::size(seps))] : "");
        return out;
    }

    unsigned pick(size_t n) { return static_cast<unsigned>(rng_() % n); }

private:
    bool chance(unsigned in) { return pick(in) == 0; }

    std::string key(const std::string& name) {
        if (!chance(5)) return "\"" + name + "\"";
        std::string out = "\"";
        for (char c : name) {
            if (chance(40)) out += chance(2) ? "\\ud800" : "\\udfff";  // half a pair: the key is another
            if (chance(3)) {
                char e[8];
                std::snprintf(e, sizeof e, chance(2) ? "\\u%04x" : "\\u%04X", static_cast<unsigned char>(c));
                out += e;
            } else {
                out += c;
            }
        }
        return out + "\"";
    }
    std::string space() { return chance(8) ? (chance(2) ? " " : "\t ") : ""; }
    std::string text() {
        static const char* pieces[] = {"plain words", "caf\xC3\xA9", "\\n", "\\t", "\\\"", "\\\\", "\\u001b[32m",
                                       "\\u00e9", "\\ud83d\\ude80", "\\ud83d", "\\ude80", "\\uD83D\\u0075", "usage", "\\\"usage\\\":{\\\"input_tokens\\\":5}",
                                       "\\u0075sage", "\xE2\x80\x94", "\\/", "\\b\\f\\r", "}", "{\\\"", "\\u0061"};
        std::string out = "\"";
        const bool chunky = long_ && chance(4);
        if (chunky) long_ = false;
        for (size_t i = 0, n = pick(20); i < n || (chunky && out.size() < TranscriptTokenCounter::chunkBytes + (44u << 10)); ++i) out += pieces[pick(std::size(pieces))];
        return out + "\"";
    }
    std::string number() {
        static const std::string numbers[] = {"0", "-0", "7", "-12", "1000", "3.0", "2.5", "1e2", "1E+2", "-1.5e-3", "0.0",
                                              "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                              "-9223372036854775809", "18446744073709551616", "123456789012345678901234567890",
                                              "9.3e18", "-9.3e18", "1e-400", "1e400", "-1E+400", "0.5e309",
                                              std::string(309, '9'), "-" + std::string(309, '9') + ".0",
                                              "1" + std::string(400, '0') + "e-399"};
        static const char* broken[] = {"01", "1.", ".5", "-", "1e", "+1", "1e400.5"};
        if (messy_ && chance(30)) return broken[pick(std::size(broken))];
        if (chance(2)) return std::to_string(pick(100000));
        return numbers[pick(std::size(numbers))];
    }
    std::string value(int depth) {
        switch (pick(depth > 2 ? 5 : 7)) {
        case 0: case 1: return text();
        case 2: return number();
        case 3: return chance(2) ? "true" : chance(2) ? "null" : "false";
        case 4: return chance(2) ? usage(depth) : number();
        case 5: {
            std::string out = "[";
            for (int i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + space() + value(depth + 1);
            return out + "]";
        }
        default: return object(depth + 1, {"type", "text", "input", "usage", "id"});
        }
    }
    std::string object(int depth, std::vector<std::string> names) {
        std::string out = "{";
        for (int i = 0, n = pick(5); i < n; ++i)
            out += (i ? "," : "") + space() + key(names[pick(names.size())]) + space() + ":" + space() + value(depth);
        return out + "}";
    }
    std::string usage(int depth) {
        static const char* names[] = {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
                                      "service_tier", "cache_creation"};
        std::string out = "{";
        for (int i = 0, n = pick(7); i < n; ++i) {
            const std::string name = names[pick(std::size(names))];
            const std::string v = chance(6) ? value(depth + 1) : name == "cache_creation" ? object(depth + 1, {"ephemeral_5m_input_tokens"}) : number();
            out += (i ? "," : "") + space() + key(name) + ":" + space() + v;
        }
        return out + "}";
    }
    std::string line() {
        if (messy_ && chance(25)) return chance(2) ? "[" + usage(1) + "]" : "not json";
        static const char* names[] = {"type", "message", "usage", "uuid", "toolUseResult", "message", "usage"};
        std::string out = space() + "{";
        for (int i = 0, n = pick(6); i < n; ++i) {
            const std::string name = names[pick(std::size(names))];
            std::string v;
            if (name == "message" && !chance(6)) v = object(1, {"role", "content", "usage", "usage", "model"});
            else if (name == "usage" && !chance(6)) v = usage(1);
            else v = value(1);
            out += (i ? "," : "") + space() + key(name) + space() + ":" + space() + v;
        }
        return out + "}" + space();
    }
    std::string mutated(std::string line) {
        static const char stray[] = {'\0', '\x01', '\t', '\xFF', '\xC3', '"', '\\', '}', ',', ' ', 'x', '\xE2'};
        if (line.empty() || !messy_ || !chance(8)) return line;
        const size_t at = pick(line.size());
        switch (pick(3)) {
        case 0: return line.substr(0, at);
        case 1: return line.insert(at, 1, stray[pick(std::size(stray))]);
        default: return line.erase(at, 1);
        }
    }

    std::mt19937 rng_;
    bool long_ = false;  // a string longer than a read chunk is still to come in this transcript
    bool messy_ = true;
};

// How many random transcripts a check below makes; TOVREL_RANDOM_TRANSCRIPTS asks for more (or fewer).
int randomRounds(int usual) {
    const char* asked = std::getenv("TOVREL_RANDOM_TRANSCRIPTS");
    return asked ? std::max(1, std::atoi(asked)) : usual;
}

// Every way of searching gives what the plain reading gives, on random transcripts.
TEST(TokenCount, RandomTranscriptsCountAsTheReferenceDoes) {
    RandomTranscript gen(20261216);
    std::vector<std::pair<TranscriptTokenCounter, const char*>> counters;
    for (auto [search, name] : searches()) counters.emplace_back(TranscriptTokenCounter(search), name);
    int nonZero = 0;
    const int rounds = randomRounds(2000);
    for (int round = 0; round < rounds; ++round) {
        const std::string text = gen.make();
        const long long expected = referenceCount(text);
        nonZero += expected != 0;
        for (auto& [counter, name] : counters)
            ASSERT_EQ(counter.countBytes(text), expected) << "round " << round << " (" << name << "): " << platform::Json(text).dump();
    }
    // The transcripts must be worth checking: most count something.
    EXPECT_GT(nonZero, rounds / 2);
}

// The start of a line read as it comes, handed over in pieces of random sizes, each followed by
// bytes that would change the result if they were read as the line's.
class Pieces final : public transcript::LineInput {
public:
    Pieces(std::string_view text, std::mt19937& rng, size_t most) : text_(text), rng_(rng), most_(most) {}

    transcript::LineStop read(transcript::Search search) {
        give(0);
        return transcript::lineUsage(held_.data(), held_.data() + heldSize_, *this, search);
    }
    const char* more(const char* keep, const char*& end, bool& last) override {
        give(static_cast<size_t>(keep - held_.data()));
        end = held_.data() + heldSize_;
        last = given_ == text_.size();
        return held_.data();
    }
    // Where a place in the bytes held stands in the text.
    size_t offsetOf(const char* at) const { return base_ + static_cast<size_t>(at - held_.data()); }

private:
    // Keeps the bytes held from `from` on, in a buffer of their own, and adds the next piece.
    void give(size_t from) {
        std::string next(held_.data() + from, heldSize_ - from);
        base_ += from;
        const size_t n = std::min(text_.size() - given_, 1 + rng_() % most_);
        next.append(text_.substr(given_, n));
        given_ += n;
        heldSize_ = next.size();
        for (int i = 0; i < 6; ++i) next += "\"}]0123456789abcdef\x85\x80\xA8";
        held_ = std::move(next);
    }

    std::string_view text_;
    std::mt19937& rng_;
    size_t most_;
    std::string held_;
    size_t heldSize_ = 0, given_ = 0, base_ = 0;
};

// Whether a newline character begins at `at` of `text`.
bool newlineAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
    return (byte(0) >= 0x0A && byte(0) <= 0x0D) || (byte(0) == 0xC2 && byte(1) == 0x85) ||
           (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) & 0xFE) == 0xA8);
}

// A line read as it comes, in pieces of every size, reads as it does held whole: the same total, and
// it stops at the line's end (its first newline character), or, when the line is no JSON object,
// with no newline character before where it stopped. The lines are random transcripts, and strings
// dense with escapes, runs of backslashes and bytes of newline characters.
TEST(TokenCount, LinesReadInPiecesReadAsWhole) {
    RandomTranscript gen(20261218);
    std::mt19937 rng(20261219);
    static const char* bits[] = {"x", "\\\\", "\\\"", "\\n", "\\/", "\\u00e9", "\\uD83D", "\\u12", "\\x", "\"", "\\",
                                 "\xE2\x80\x94", "\xC2\xA9", "\xE2\x80\xA8", "\xC2\x85", "\xE2\x80", "\xC2", "\t", "usage"};
    auto dense = [&] {
        std::string out = R"({"t":")";
        for (size_t i = 0, n = 1 + rng() % 300; i < n; ++i) out += bits[rng() % (i % 50 == 49 ? std::size(bits) : 7)];
        return out + R"(","usage":{"input_tokens":)" + std::to_string(rng() % 100) + "}}";
    };
    const int rounds = randomRounds(600);
    for (int round = 0; round < rounds; ++round) {
        const std::string text = round % 2 ? gen.make() : dense();
        size_t firstNewline = 0;
        while (firstNewline < text.size() && !newlineAt(text, firstNewline)) ++firstNewline;
        std::string line = text.substr(0, firstNewline);
        const size_t length = line.size();
        line.append(64, '\0');
        for (auto [search, name] : searches()) {
            const auto way = transcript::resolve(search);
            Pieces whole(text, rng, text.size() + 1);
            const transcript::LineStop all = whole.read(way);
            // Said only when a check fails; the text need not be UTF-8.
            auto where = [&](size_t most = 0) {
                std::string out = "round " + std::to_string(round) + " (" + name + "), pieces of at most " + std::to_string(most) + ": ";
                for (unsigned char c : text) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : hex;
                }
                return out;
            };
            ASSERT_EQ(all.total, transcript::lineUsage(line.data(), length, way)) << where();
            if (all.ended) {
                ASSERT_EQ(whole.offsetOf(all.at), firstNewline) << where();
            }
            for (size_t most : {1, 3, 70, 200}) {
                Pieces pieces(text, rng, most);
                const transcript::LineStop stop = pieces.read(way);
                ASSERT_EQ(stop.ended, all.ended) << where(most);
                ASSERT_EQ(stop.total, all.total) << where(most);
                if (stop.ended) {
                    ASSERT_EQ(pieces.offsetOf(stop.at), firstNewline) << where(most);
                } else {
                    ASSERT_LE(pieces.offsetOf(stop.at), firstNewline) << where(most);
                }
            }
        }
    }
}

// Where the unended last line of `text` starts: just past its last newline character.
size_t unendedFrom(const std::string& text) {
    size_t at = 0;
    for (const char* newline : {"\n", "\r", "\x0b", "\x0c", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (const size_t i = text.rfind(newline); i != std::string::npos) at = std::max(at, i + std::strlen(newline));
    return at;
}

// A counter whose checks run on a queue of the test's, on a virtual clock. settle() lets the
// checks asked for so far answer, in the time their bound gives them.
struct CheckedCounter {
    CheckedCounter() { counter.checkOn(&checks); }
    std::optional<long long> countAt(const std::string& path) {
        auto file = RegularFile::open(path);
        return file ? counter.count(path, *file) : std::nullopt;
    }
    void settle() {
        // What the counter hands its queue arrives there at once; the virtual clock does not wait
        // for it, so the test does, a moment at a time.
        const double bound = counter.checkBound();
        for (double passed = 0; passed < bound; passed += 0.25) {
            checks.sync([] {});
            time.clock().advance(std::min(0.25, bound - passed));
        }
    }
    platform::VirtualClockScope time;
    platform::SerialQueue checks{"checks"};
    TranscriptTokenCounter counter;
};

// A file rewritten in place anywhere (the same file, a few bytes changed) and then grown counts what
// a full count gives: at once where the fingerprint's windows or the bytes read again take in the
// rewrite, and everywhere once the check's bound has passed. Growth alone still reads only what is
// new.
TEST(TokenCount, RewrittenInPlaceThenGrownCountsInFull) {
    RandomTranscript gen(20261217);
    testenv::TempDir tmp;
    CheckedCounter checked;
    auto writeAt = [](const std::string& path, int flags, off_t offset, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0600);
        const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    const size_t head = TranscriptTokenCounter::fingerprintHeadBytes, tail = TranscriptTokenCounter::fingerprintTailBytes;
    int differs = 0, unseenByTheWindows = 0;
    const int rounds = randomRounds(1000);
    for (int round = 0; round < rounds; ++round) {
        const std::string path = tmp.file("t" + std::to_string(round % 100) + ".jsonl");
        std::string content = gen.make(400, false) + "\n";  // never empty: a byte of it is rewritten
        // Half of them after lines that reach past the first window, where only the check sees a
        // rewrite: lines that carry no usage, and among them some that carry a little.
        if (gen.pick(2)) {
            std::string earlier;
            while (earlier.size() < 4 * head) {
                earlier += R"({"type":"user","t":")" + std::string(1 + gen.pick(900), 'x') + "\"}\n";
                if (earlier.size() > head && gen.pick(2))
                    earlier += R"({"message":{"usage":{"input_tokens":)" + std::to_string(gen.pick(1000)) + "}}}\n";
            }
            content = earlier + content;
        }
        ::unlink(path.c_str());
        ASSERT_TRUE(writeAt(path, O_TRUNC, 0, content));
        ASSERT_EQ(checked.countAt(path), referenceCount(content)) << "round " << round;
        // Change a counter's digit (mostly), or a few bytes anywhere, then append.
        const std::string before = content;
        size_t at = gen.pick(content.size());
        static const char replacements[] = "0123456789{}\":,\\ \n";
        std::string bytes(1 + gen.pick(8), '\0');
        for (char& c : bytes) c = replacements[gen.pick(std::size(replacements) - 1)];
        const size_t counterAt = content.find("tokens\":", at);
        const size_t digit = counterAt == std::string::npos ? std::string::npos : content.find_first_of("0123456789", counterAt);
        if (digit != std::string::npos && gen.pick(4)) {
            at = digit;
            bytes = std::string(1, static_cast<char>('0' + (content[digit] - '0' + 1 + gen.pick(9)) % 10));
        }
        bytes = bytes.substr(0, content.size() - at);
        content.replace(at, bytes.size(), bytes);
        const std::string added = gen.make(400);
        content += added;
        ASSERT_TRUE(writeAt(path, 0, static_cast<off_t>(at), bytes));
        ASSERT_TRUE(writeAt(path, 0, static_cast<off_t>(before.size()), added));
        const long long expected = referenceCount(content);
        const bool differing = expected != referenceCount(before + added);
        differs += differing;
        // Between the windows, before the last complete line counted: only the check sees it.
        const bool unseen = at >= head && at + bytes.size() + tail <= unendedFrom(before);
        unseenByTheWindows += unseen && differing;
        const auto counted = checked.countAt(path);
        if (!unseen) {
            ASSERT_EQ(counted, expected) << "round " << round << ": " << platform::Json(content).dump();
        }
        checked.settle();
        ASSERT_EQ(checked.countAt(path), expected) << "round " << round << ": " << platform::Json(content).dump();
        // Then growth alone: the same total as a full count, from only the bytes after the last line.
        const size_t lineStart = unendedFrom(content);
        const std::string more = gen.make(400) + "{}";  // never empty: the file grows
        content += more;
        ASSERT_TRUE(writeAt(path, 0, static_cast<off_t>(content.size() - more.size()), more));
        ASSERT_EQ(checked.countAt(path), referenceCount(content)) << "round " << round;
        EXPECT_EQ(checked.counter.lastBytesRead(), content.size() - lineStart) << "round " << round;
    }
    // Many rewrites must change the total, many of them where only the check sees them, or the
    // test would not tell.
    EXPECT_GT(differs, rounds / 10);
    EXPECT_GT(unseenByTheWindows, rounds / 20);
}

// A rewrite made to keep the hash of what it replaces, then an append: the count after it still
// sees the rewrite. The rewrite collides under a multiply-add hash whose keys anyone can compute (the
// one this counter once had): in one lane of two blocks of a group of 16, each 8-byte word's upper
// half equals its key's, so its product is zero whatever its lower half holds, and what one lower
// half gains the other loses in the lane both are added into.
TEST(TokenCount, CraftedSameSizeRewriteThenGrownCountsInFull) {
    std::uint64_t keys[16][8];
    std::uint64_t state = 0x243F6A8885A308D3ull;
    for (auto& place : keys)
        for (auto& key : place) {  // splitmix64
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            key = z ^ (z >> 31);
        }
    // The upper half of a key as bytes that may stand inside a string, starting no newline character.
    auto upperHalf = [](std::uint64_t key) -> std::optional<std::string> {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>(key >> (8 * (4 + i)));
            const auto c = static_cast<unsigned char>(bytes[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c == 0xC2 || c == 0xE2) return std::nullopt;
        }
        return bytes;
    };
    // A lane with two such places past the first block (the line's head goes before them).
    int lane = -1, first = -1, second = -1;
    for (int l = 0; l < 8 && lane < 0; ++l) {
        std::vector<int> places;
        for (int b = 1; b < 16; ++b)
            if (upperHalf(keys[b][l])) places.push_back(b);
        if (places.size() >= 2) lane = l, first = places[0], second = places[1];
    }
    ASSERT_GE(lane, 0);

    // The first line counts 1000; the rewrite turns a digit of it into a letter, and a letter of
    // the string after it into a digit, by the same amount.
    const std::string head = R"({"usage":{"input_tokens":10)";
    const size_t at = 64 * first + 8 * lane, other = 64 * second + 8 * lane;
    std::string line = std::string(at - head.size(), ' ') + head + "00,\"" + *upperHalf(keys[first][lane]) + R"(":0},"t":")";
    line += std::string(other + 4 - line.size(), 'x') + *upperHalf(keys[second][lane]) + std::string(64, 'x') + "\"}\n";
    ASSERT_EQ(line.substr(at + 4, 4), *upperHalf(keys[first][lane]));
    ASSERT_EQ(line.substr(other + 4, 4), *upperHalf(keys[second][lane]));
    std::string rewritten = line;
    rewritten[at] = 'x';
    rewritten[other] = '0';
    ASSERT_EQ(rewritten[at] - line[at], line[other] - rewritten[other]);
    const std::string appended = R"({"usage":{"input_tokens":1}})" "\n";
    ASSERT_EQ(referenceCount(line), 1000);
    ASSERT_EQ(referenceCount(rewritten + appended), 1);

    testenv::TempDir tmp;
    const std::string path = tmp.file("t.jsonl");
    Files::writeAtomically(path, line);
    TranscriptTokenCounter counter;
    auto countNow = [&] {
        auto file = RegularFile::open(path);
        return file ? counter.count(path, *file) : std::nullopt;
    };
    EXPECT_EQ(countNow(), 1000);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &rewritten[at], 1, static_cast<off_t>(at)), 1);
    ASSERT_EQ(::pwrite(fd, &rewritten[other], 1, static_cast<off_t>(other)), 1);
    ASSERT_EQ(::pwrite(fd, appended.data(), appended.size(), static_cast<off_t>(line.size())), static_cast<ssize_t>(appended.size()));
    ::close(fd);
    EXPECT_EQ(countNow(), 1);
}

// Anything but growth counts again in full; an unchanged file is not read at all.
TEST(TokenCount, ChangesOtherThanGrowthCountInFull) {
    testenv::TempDir tmp;
    const std::string path = tmp.file("t.jsonl");
    const std::string a = R"({"usage":{"input_tokens":1}})" "\n";
    const std::string b = R"({"usage":{"input_tokens":2}})" "\n";
    TranscriptTokenCounter counter;
    auto countNow = [&] {
        auto file = RegularFile::open(path);
        return file ? counter.count(path, *file) : std::nullopt;
    };
    Files::writeAtomically(path, a + a);
    EXPECT_EQ(countNow(), 2);
    EXPECT_EQ(countNow(), 2);
    EXPECT_EQ(counter.lastBytesRead(), 0u);

    // Rewritten in place, same size and a new date.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    ::close(fd);
    Files::setModificationTime(path, 1e9);
    EXPECT_EQ(countNow(), 3);
    // Rewritten in place and longer: the bytes before the old end differ.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    std::string longer = b + b + b;
    ASSERT_EQ(::write(fd, longer.data(), longer.size()), static_cast<ssize_t>(longer.size()));
    ::close(fd);
    EXPECT_EQ(countNow(), 6);
    // The same with the first bytes unchanged: the last complete line was rewritten, then one appended.
    Files::writeAtomically(path, a + a + a + a);
    EXPECT_EQ(countNow(), 4);
    fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(3 * a.size())), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(::pwrite(fd, a.data(), a.size(), static_cast<off_t>(4 * a.size())), static_cast<ssize_t>(a.size()));
    ::close(fd);
    EXPECT_EQ(countNow(), 6);
    // An earlier line rewritten, then one appended (a file this small lies whole in the fingerprint).
    Files::writeAtomically(path, a + a + a + a);
    EXPECT_EQ(countNow(), 4);
    fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(a.size())), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(::pwrite(fd, a.data(), a.size(), static_cast<off_t>(4 * a.size())), static_cast<ssize_t>(a.size()));
    ::close(fd);
    EXPECT_EQ(countNow(), 6);
    // The unended last line rewritten, then grown: it is read again, with what was added, and
    // nothing before it.
    const std::string unended = R"({"usage":{"input_tokens":1)";
    Files::writeAtomically(path, a + a + unended);
    EXPECT_EQ(countNow(), 2);
    fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "4}}", 3, static_cast<off_t>(2 * a.size() + unended.size() - 1)), 3);
    ::close(fd);
    EXPECT_EQ(countNow(), 6);
    EXPECT_EQ(counter.lastBytesRead(), unended.size() + 2);
    // Replaced by another file, and shortened.
    Files::writeAtomically(path, a + a + a + a);
    EXPECT_EQ(countNow(), 4);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(a.size())), 0);
    EXPECT_EQ(countNow(), 1);
}

// The bytes this process read from files while `work` ran, as the system counts them. Reading that
// figure is a read too: the cost of one reading, taken just after, is taken off (give or take a digit
// of the figures read).
long long bytesReadBy(const std::function<void()>& work) {
    auto soFar = [] {
        const auto io = Files::read("/proc/self/io").value_or("");
        const size_t at = io.find("rchar:");
        return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 6);
    };
    const long long before = soFar();
    work();
    const long long after = soFar();
    return after - before - (soFar() - after);
}

// A transcript larger than the fingerprint's windows: growth alone is read as growth, costing the
// bytes added and the two windows, however large the file; each change the fingerprint or the
// file's identity and size must see counts it in full.
TEST(TokenCount, GrowthCostsWhatWasAddedAndOtherChangesCountInFull) {
    testenv::TempDir tmp;
    const std::string path = tmp.file("t.jsonl");
    const std::string one = R"({"usage":{"input_tokens":1}})" "\n";
    const std::string filler = R"({"type":"user","t":")" + std::string(2000, 'x') + "\"}\n";
    std::string base;
    while (base.size() < 1 << 20) base += one + filler;
    base += one;  // the last complete line counts
    const std::string added = one + filler + one;
    const size_t windows = TranscriptTokenCounter::fingerprintHeadBytes + TranscriptTokenCounter::fingerprintTailBytes;
    ASSERT_GT(base.size(), 8 * windows);
    // A counter's digit in the first line, in the last complete line, and in a line of the middle.
    const size_t headDigit = base.find('1'), lastDigit = base.rfind('1'), middleDigit = base.find('1', base.size() / 2);

    TranscriptTokenCounter counter;
    auto countNow = [&] {
        auto file = RegularFile::open(path);
        return file ? counter.count(path, *file) : std::nullopt;
    };
    auto writeAt = [&](size_t offset, const std::string& bytes, int flags = 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | flags);
        const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    auto digitChanged = [](std::string text, size_t at) { return text.replace(at, 1, "7"); };
    struct Case {
        const char* what;
        // Changes the file counted as `base`; gives what it now holds.
        std::function<std::string()> change;
    } cases[] = {
        {"the head rewritten, the same size and a new date", [&] {
             EXPECT_TRUE(writeAt(headDigit, "7"));
             Files::setModificationTime(path, 1e9);
             return digitChanged(base, headDigit);
         }},
        {"the head rewritten, then grown", [&] {
             EXPECT_TRUE(writeAt(headDigit, "7") && writeAt(base.size(), added));
             return digitChanged(base, headDigit) + added;
         }},
        {"the last complete line rewritten, then grown", [&] {
             EXPECT_TRUE(writeAt(lastDigit, "7") && writeAt(base.size(), added));
             return digitChanged(base, lastDigit) + added;
         }},
        {"shortened", [&] {
             EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(base.size() / 2)), 0);
             return base.substr(0, base.size() / 2);
         }},
        {"truncated and written anew, longer", [&] {
             const std::string anew = base.substr(0, base.size() - one.size()) + filler + one + one;
             EXPECT_TRUE(writeAt(0, anew, O_TRUNC));
             return anew;
         }},
        {"replaced by a file alike at both windows, an earlier line changed and grown", [&] {
             const std::string other = digitChanged(base, middleDigit) + added;
             Files::writeAtomically(path, other);
             return other;
         }},
    };
    for (const auto& c : cases) {
        Files::writeAtomically(path, base);
        ASSERT_EQ(countNow(), referenceCount(base)) << c.what;
        const std::string now = c.change();
        const long long grownOnly = referenceCount(base) + (now.size() > base.size() ? referenceCount(now.substr(base.size())) : 0);
        ASSERT_NE(referenceCount(now), grownOnly) << c.what << ": the change must show in the total";
        EXPECT_EQ(countNow(), referenceCount(now)) << c.what;
        EXPECT_EQ(counter.lastBytesRead(), now.size()) << c.what;
    }

    // Growth alone, a line at a time: only what was added is read, and the two windows. The checks
    // behind the counts find what they believed unchanged, so growth stays as cheap after them.
    CheckedCounter checked;
    Files::writeAtomically(path, base);
    ASSERT_EQ(checked.countAt(path), referenceCount(base));
    std::string content = base;
    for (int step = 0; step < 5; ++step) {
        ASSERT_TRUE(writeAt(content.size(), added));
        content += added;
        EXPECT_LE(bytesReadBy([&] { EXPECT_EQ(checked.countAt(path), referenceCount(content)) << "step " << step; }),
                  static_cast<long long>(added.size() + windows))
            << "step " << step;
        EXPECT_EQ(checked.counter.lastBytesRead(), added.size()) << "step " << step;
        // Asked again, unchanged: nothing is read.
        EXPECT_LE(bytesReadBy([&] { EXPECT_EQ(checked.countAt(path), referenceCount(content)); }), 2) << "step " << step;
        checked.settle();
    }
}

// Each way of changing a transcript other than by appending, a counter's digit in its middle changed:
// the count after it gives the full count's total at once where the file's identity, size or date
// tell, else once the check's bound has passed, the checks reading no more than their rate allows.
TEST(TokenCount, ChangesBesideAppendsCountAsAFullCountDoes) {
    testenv::TempDir tmp;
    const std::string path = tmp.file("t.jsonl");
    const size_t chunk = TranscriptTokenCounter::chunkBytes;
    const std::string one = R"({"usage":{"input_tokens":1}})" "\n";
    const std::string filler = R"({"type":"user","t":")" + std::string(2000, 'x') + "\"}\n";
    const std::string added = one + filler + one;
    auto write = [&](const std::string& bytes, int flags) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0600);
        const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    auto pwriteAt = [&](size_t offset, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    auto stat = [&] {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st;
    };
    // The first counter's digit at `at` or after, turned from 1 into 7.
    auto changedNear = [](std::string text, size_t at) { return text.replace(text.find("\":1}", at) + 2, 1, "7"); };
    // Laid out as in one go or a line at a time, as the tools write.
    struct Shape {
        const char* what;
        size_t bytes;
        bool lineAtATime;
    } shapes[] = {{"64 KiB written in one go", 64 << 10, false}, {"4 MiB written a line at a time", 4 << 20, true}};
    std::string base;
    long long baseTotal = 0;  // referenceCount(base), which is slow under the sanitizers
    bool inodeHandedBack = false;
    CheckedCounter* checked = nullptr;  // the case's
    // A file system that keeps birth times tells a file made again from the one it replaced.
    Files::writeAtomically(path, "{}");
    const bool keepsBirthTimes = RegularFile::open(path)->birthTime() != 0;
    struct Case {
        const char* what;
        // Makes the file at `path`, counted as `base`, hold what it returns.
        std::function<std::string()> change;
        bool atOnce;       // the count right after gives the full count's total
        bool cut = false;  // the change comes while the count of `base` reads it
    } cases[] = {
        {"rewritten in place, the same size and a new date", [&] {
             const std::string now = changedNear(base, base.size() / 2);
             EXPECT_TRUE(pwriteAt(0, now));
             Files::setModificationTime(path, static_cast<double>(stat().st_mtim.tv_sec) + 10);
             return now;
         }, true},
        {"rewritten in place, then grown", [&] {
             const std::string now = changedNear(base, base.size() / 2) + added;
             EXPECT_TRUE(pwriteAt(0, now));
             return now;
         }, false},
        {"truncated, then written longer", [&] {
             const std::string now = changedNear(base, base.size() / 2) + added;
             EXPECT_TRUE(write(now, O_TRUNC));
             return now;
         }, false},
        {"deleted and made again at the path, the inode handed back", [&] {
             const std::string now = changedNear(base, base.size() / 2) + added;
             for (int tries = 0; tries < 100; ++tries) {
                 const ino_t was = stat().st_ino;
                 EXPECT_EQ(::unlink(path.c_str()), 0);
                 EXPECT_TRUE(write(now, O_EXCL));
                 if ((inodeHandedBack = stat().st_ino == was)) break;
                 // Another inode: the base counted again in a file of its own, and another try.
                 EXPECT_EQ(::unlink(path.c_str()), 0);
                 EXPECT_TRUE(write(base, O_EXCL));
                 EXPECT_EQ(checked->countAt(path), baseTotal);
             }
             return now;
         }, keepsBirthTimes},
        {"grown, then rewritten behind its check under way, and grown again", [&] {
             std::string now = base + added;
             EXPECT_TRUE(pwriteAt(base.size(), added));
             EXPECT_EQ(checked->countAt(path), referenceCount(now));
             checked->checks.sync([] {});
             checked->time.clock().runDue();  // the check's first step
             now = changedNear(now, now.size() / 8) + added;
             EXPECT_TRUE(pwriteAt(0, now));
             return now;
         }, false},
        {"cut while read and written anew, longer", [&] {
             return changedNear(base, chunk / 2) + added;
         }, false, true},
    };
    for (const auto& shape : shapes) {
        base.clear();
        while (base.size() < shape.bytes) base += one + filler;
        base += one;
        baseTotal = referenceCount(base);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(shape.what) + ": " + c.what);
            if (c.cut && base.size() <= chunk) continue;  // a count of one chunk has no read to cut before
            CheckedCounter counter;
            checked = &counter;
            ::unlink(path.c_str());
            if (shape.lineAtATime) {
                for (size_t at = 0; at < base.size();) {
                    const size_t end = base.find('\n', at) + 1;
                    ASSERT_TRUE(write(base.substr(at, end - at), O_APPEND));
                    at = end;
                }
            } else {
                ASSERT_TRUE(write(base, O_TRUNC));
            }
            std::string now;
            if (c.cut) {
                // The first chunk is read as it was, the rest as written anew.
                cutWhileRead.thread = std::this_thread::get_id();
                cutWhileRead.at = static_cast<off_t>(chunk);
                cutWhileRead.write = [&] {
                    now = c.change();
                    EXPECT_TRUE(write(now, O_TRUNC));
                };
                cutWhileRead.armed = true;
                counter.countAt(path);
                ASSERT_FALSE(cutWhileRead.armed);
            } else {
                ASSERT_EQ(counter.countAt(path), baseTotal);
                now = c.change();
            }
            const long long nowTotal = referenceCount(now);
            ASSERT_NE(nowTotal, baseTotal + referenceCount(now.substr(base.size()))) << "the change must show in the total";

            const auto counted = counter.countAt(path);
            if (c.atOnce) {
                EXPECT_EQ(counted, nowTotal);
                EXPECT_EQ(counter.counter.lastBytesRead(), now.size());
            }
            // The checks read no more than their time at their rate (give or take the digits of the
            // figures that bytesReadBy reads).
            const double bound = counter.counter.checkBound();
            EXPECT_LE(bytesReadBy([&] { counter.settle(); }), bound * TranscriptTokenCounter::checkBytesPerSecond + 64);
            EXPECT_EQ(counter.countAt(path), nowTotal) << "after " << bound << " s";
        }
    }
    if (!inodeHandedBack) std::printf("note: the file system never handed the freed inode back\n");
}

TEST(TokenCount, CacheIsBounded) {
    testenv::TempDir tmp;
    TranscriptTokenCounter counter;
    for (int i = 0; i < 70; ++i) {
        const std::string path = tmp.file("t" + std::to_string(i));
        Files::writeAtomically(path, R"({"usage":{"input_tokens":1}})");
        auto file = RegularFile::open(path);
        ASSERT_EQ(counter.count(path, *file), 1);
        EXPECT_LE(counter.entryCount(), TranscriptTokenCounter::maxEntries + 1);
    }
}

// Only regular files inside ~/.claude/projects are counted.
TEST(TokenCount, WhichTranscriptsAreCounted) {
    testenv::TempHome home;
    const std::string projects = home.home() + "/.claude/projects";
    Files::createDirectories(projects + "/p", 0700);
    Files::createDirectories(home.home() + "/.claude/projects2", 0700);
    Files::createDirectories(home.home() + "/elsewhere", 0700);
    const std::string line = R"({"usage":{"output_tokens":5}})";
    for (const char* f : {"/.claude/projects/p/t.jsonl", "/.claude/projects2/t.jsonl", "/elsewhere/t.jsonl"})
        Files::writeAtomically(home.home() + f, line);
    ASSERT_EQ(::symlink((home.home() + "/elsewhere/t.jsonl").c_str(), (projects + "/p/link.jsonl").c_str()), 0);
    ASSERT_EQ(::symlink((home.home() + "/elsewhere").c_str(), (projects + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((projects + "/p").c_str(), (projects + "/alias").c_str()), 0);
    ASSERT_EQ(::mkfifo((projects + "/p/fifo.jsonl").c_str(), 0600), 0);
    Files::createDirectories(projects + "/p/dir.jsonl", 0700);

    struct Case {
        std::string path;
        std::optional<long long> total;
    } cases[] = {
        {projects + "/p/t.jsonl", 5},
        {home.home() + "/elsewhere/../.claude/projects/p/t.jsonl", 5},
        {projects + "/p/../../projects/p/./t.jsonl", 5},
        {projects, std::nullopt},
        {projects + "/", std::nullopt},
        {home.home() + "/.claude/projects2/t.jsonl", std::nullopt},
        {home.home() + "/elsewhere/t.jsonl", std::nullopt},
        {projects + "/../../elsewhere/t.jsonl", std::nullopt},
        {projects + "/p/link.jsonl", std::nullopt},   // a link, even to a real transcript
        {projects + "/linkdir/t.jsonl", std::nullopt},  // through a linked folder that leads out
        {projects + "/alias/t.jsonl", 5},              // through a linked folder that stays inside
        {projects + "/p/fifo.jsonl", std::nullopt},   // never opened for reading, never blocks
        {projects + "/p/dir.jsonl", std::nullopt},
        {projects + "/p/missing.jsonl", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ActivitySourceMonitor::tokensUsed(c.path), c.total) << c.path;

    // Exactly 64 MiB is still read; one byte more is not.
    const std::string big = projects + "/p/big.jsonl";
    Files::writeAtomically(big, line + "\n");
    ASSERT_EQ(::truncate(big.c_str(), ActivitySourceMonitor::MAX_TRANSCRIPT_BYTES), 0);
    EXPECT_EQ(ActivitySourceMonitor::tokensUsed(big), 5);
    ASSERT_EQ(::truncate(big.c_str(), ActivitySourceMonitor::MAX_TRANSCRIPT_BYTES + 1), 0);
    EXPECT_EQ(ActivitySourceMonitor::tokensUsed(big), std::nullopt);

    // The transcripts folder may itself be a link: what lies in its target is inside.
    Files::createDirectories(home.home() + "/data/q", 0700);
    Files::writeAtomically(home.home() + "/data/q/t.jsonl", line);
    Files::removeItem(projects);
    ASSERT_EQ(::symlink((home.home() + "/data").c_str(), projects.c_str()), 0);
    EXPECT_EQ(ActivitySourceMonitor::tokensUsed(projects + "/q/t.jsonl"), 5);
    EXPECT_EQ(ActivitySourceMonitor::tokensUsed(projects + "/../elsewhere/t.jsonl"), std::nullopt);
}

// The system's counts are checked on the receipt monitor's queue: a transcript rewritten between
// the windows and grown gives the full count's total once the check's bound has passed.
TEST(TokenCount, TheSystemsCountsAreCheckedOnTheMonitorsQueue) {
    testenv::TempHome home;
    platform::VirtualClockScope time;
    const std::string path = home.home() + "/.claude/projects/p/t.jsonl";
    Files::createDirectories(home.home() + "/.claude/projects/p", 0700);
    const std::string one = R"({"usage":{"input_tokens":1}})" "\n";
    std::string base;
    while (base.size() < TranscriptTokenCounter::chunkBytes) base += one + R"({"type":"user","t":")" + std::string(2000, 'x') + "\"}\n";
    Files::writeAtomically(path, base);
    ActivitySourceMonitor monitor(home.home() + "/.tovrel/sources");
    ASSERT_EQ(ActivitySourceMonitor::tokensUsed(path), referenceCount(base));

    std::string now = base;
    now.replace(now.find(":1}", now.size() / 2) + 1, 1, "7");
    now += one;
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
    ::close(fd);
    ActivitySourceMonitor::tokensUsed(path);  // taken for an append
    monitor.isAnySourceWorking();              // its queue has taken the check
    time.clock().advance(static_cast<double>(now.size()) / TranscriptTokenCounter::checkBytesPerSecond);
    EXPECT_EQ(ActivitySourceMonitor::tokensUsed(path), referenceCount(now));
}

}  // namespace
