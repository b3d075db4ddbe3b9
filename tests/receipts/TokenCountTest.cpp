// Token counting: which transcripts are counted, what a line contributes, and that a count after
// an append always equals a full count.
#include "sources/ActivitySourceMonitor.h"
#include "sources/TranscriptTokenCounter.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/RegularFile.h"
#include "platform/Text.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using platform::RegularFile;

namespace {

namespace Files = platform::Files;

// The count exactly as the rule reads: decode, cut at newline characters, parse each line.
long long referenceCount(const std::string& bytes) {
    long long total = 0;
    for (const auto& line : platform::Text::splitLines(platform::Text::decodeUtf8Lossy(bytes))) {
        if (line.empty()) continue;
        auto json = platform::parseJson(line);
        if (!json || !json->is_object()) continue;
        const platform::Json* usage = nullptr;
        auto msg = json->find("message");
        if (msg != json->end() && msg->is_object()) {
            auto u = msg->find("usage");
            if (u != msg->end() && u->is_object()) usage = &*u;
        }
        if (!usage) {
            auto u = json->find("usage");
            if (u != json->end() && u->is_object()) usage = &*u;
        }
        if (!usage) continue;
        for (const char* key : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
            auto v = usage->find(key);
            if (v == usage->end()) continue;
            if (v->is_number_integer()) total += v->get<long long>();
            else if (v->is_number_float() && v->get<double>() == std::floor(v->get<double>())) total += static_cast<long long>(v->get<double>());
        }
    }
    return total;
}

using Search = TranscriptTokenCounter::Search;

// Every way of searching the bytes that this processor runs, each of which must give the same totals.
std::vector<std::pair<Search, const char*>> searches() {
    std::vector<std::pair<Search, const char*>> out;
    for (auto s : {std::pair{Search::avx512, "avx512"}, {Search::avx2, "avx2"}, {Search::portable, "portable"}})
        if (TranscriptTokenCounter::runs(s.first)) out.push_back(s);
    return out;
}

TEST(TokenCount, WhatEachLineContributes) {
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
    // Replaced by another file, and shortened.
    Files::writeAtomically(path, a + a + a + a);
    EXPECT_EQ(countNow(), 4);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(a.size())), 0);
    EXPECT_EQ(countNow(), 1);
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

}  // namespace
