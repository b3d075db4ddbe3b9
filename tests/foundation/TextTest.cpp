/*
 * Checks the UTF-8 text helpers: lossy decoding, line splitting, trimming, lower-casing, removal
 * of character categories and counting by grapheme cluster. Most tests run a table of byte strings
 * against expected results, with non-ASCII text written as escaped bytes so that the exact
 * encoding is visible. Malformed input is expected to come out as replacement characters rather
 * than to fail, in splitting and removal as well as in decoding.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

namespace Text = platform::Text;

namespace {

// The UTF-8 bytes of U+FFFD. It is a macro so that it can join neighbouring string literals.
// Literals are also split after some escapes, because a hex escape takes in every hex digit that
// follows: "\xFFb" would be read as one number.
#define FFFD "\xEF\xBF\xBD"

TEST(Text, LossyDecodingReplacesEachMalformedSequence) {
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"plain \xC3\xA9 \xF0\x9F\xA6\x86", "plain \xC3\xA9 \xF0\x9F\xA6\x86"},
        {"a\xFF" "b", "a" FFFD "b"},
        {"\xE2\x82", FFFD},                  // a cut-off sequence is one replacement
        {"\xE2\x82" "x", FFFD "x"},
        {"\xC0\xAF", FFFD FFFD},             // an overlong form: neither byte starts a character
        {"\xED\xA0\x80", FFFD FFFD FFFD},    // a surrogate is not a character
        {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // past U+10FFFF
        {"\x80\x80", FFFD FFFD},
        {FFFD, FFFD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::decodeUtf8Lossy(c.bytes), c.text) << c.bytes;
        // Input is valid exactly when decoding leaves it unchanged. A replacement character
        // already in the input is ordinary text and counts as valid.
        EXPECT_EQ(Text::isValidUtf8(c.bytes), std::string(c.bytes) == c.text) << c.bytes;
        EXPECT_TRUE(Text::isValidUtf8(Text::decodeUtf8Lossy(c.bytes)));
    }
    // The explicit length of 3 carries the zero byte in; it is kept as text and does not end the
    // string.
    EXPECT_EQ(Text::decodeUtf8Lossy(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Text, LinesSplitAtTheWholeNewlineSet) {
    using Lines = std::vector<std::string>;
    // A break ends a line and does not start another, so "a\n" is one line and an empty text has
    // none. Breaks in a row still give the empty lines between them.
    struct Case {
        const char* text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},  // CR LF is one break
        {"a\n\r" "b", {"a", "", "b"}},  // LF CR is two
        {"a\r\rb", {"a", "", "b"}},
        {"\n\na", {"", "", "a"}},
        {"a\vb\fc", {"a", "b", "c"}},
        {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
        {"  \n", {"  "}},
        {"x\xFFy\nz", {"x" FFFD "y", "z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::splitLines(c.text), c.lines) << c.text;
    EXPECT_TRUE(Text::isNewline(U'\u2028'));
    EXPECT_FALSE(Text::isNewline(U'\t'));
}

TEST(Text, TrimmingTakesUnicodeWhiteSpaceAndNewlines) {
    // Besides ASCII blanks, the ends hold a no-break space, an ideographic space, a line separator
    // and a next-line character. The space between a and b is inside the text and stays.
    EXPECT_EQ(Text::trimWhitespace(" \t\xC2\xA0\xE3\x80\x80 a b \xE2\x80\xA8\r\n\xC2\x85"), "a b");
    EXPECT_EQ(Text::trimWhitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is no space
    EXPECT_EQ(Text::trimWhitespace(" \n\t "), "");
    EXPECT_EQ(Text::trimWhitespace(""), "");
}

TEST(Text, LowerCasingInTheRootLocale) {
    EXPECT_EQ(Text::lowercased("OLLAMA Serve"), "ollama serve");
    EXPECT_EQ(Text::lowercased("\xC3\x80\xC3\x89"), "\xC3\xA0\xC3\xA9");  // ÀÉ
    EXPECT_EQ(Text::lowercased("I"), "i");                                // not the Turkish dotless i
    // The result is longer than the input, three bytes from two, so the conversion cannot be done
    // in place.
    EXPECT_EQ(Text::lowercased("\xC4\xB0"), "i\xCC\x87");                 // İ keeps its dot
    // The last letter depends on its position in the word: mapped alone, a capital sigma would end
    // in \x83 instead of \x82.
    EXPECT_EQ(Text::lowercased("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
}

TEST(Text, RemovingCategories) {
    const std::string mixed = "a\tb\x1B[0m\xE2\x80\x8B" "c\xE2\x80\x8F" "d\xE2\x80\xA8" "e\xE2\x80\xA9" "f\xC2\x85" "g \xF0\x9F\xA6\x86";
    // This call takes format characters and the line and paragraph separators as well as controls.
    // Asking for Control alone, as below, leaves those in. Of the escape sequence only the ESC
    // byte goes, so "[0m" stays as text.
    EXPECT_EQ(Text::removingControlCharacters(mixed), "ab[0mcdefg \xF0\x9F\xA6\x86");
    EXPECT_EQ(Text::removingCategories(mixed, Text::Control), "ab[0m\xE2\x80\x8B" "c\xE2\x80\x8F" "d\xE2\x80\xA8" "e\xE2\x80\xA9" "fg \xF0\x9F\xA6\x86");
    EXPECT_EQ(Text::removingCategories("a\xE2\x80\xA8" "b", Text::LineSeparator), "ab");
    EXPECT_EQ(Text::removingControlCharacters("x\xFF"), "x" FFFD);
}

TEST(Text, GraphemeClustersAreUserPerceivedCharacters) {
    struct Case {
        const char* text;
        size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},                                          // e + combining acute
        {"\r\n", 1},
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},                   // a flag
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},       // woman technologist (ZWJ)
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                   // thumbs up, skin tone
        {"\xED\x95\x9C\xEA\xB8\x80", 2},                           // two Hangul syllables
    };
    for (const auto& c : cases) EXPECT_EQ(Text::graphemeCount(c.text), c.count) << c.text;

    // Five clusters in 14 bytes: the accented e (3), x (1), the flag (8), y and z. A prefix of 3
    // therefore ends after the whole flag, at byte 12, and a count past the end gives the full
    // text.
    const std::string s = "e\xCC\x81x\xF0\x9F\x87\xA9\xF0\x9F\x87\xAAyz";
    EXPECT_EQ(Text::prefixGraphemes(s, 0), "");
    EXPECT_EQ(Text::prefixGraphemes(s, 1), "e\xCC\x81");
    EXPECT_EQ(Text::prefixGraphemes(s, 3), "e\xCC\x81x\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
    EXPECT_EQ(Text::prefixGraphemes(s, 5), s);
    EXPECT_EQ(Text::prefixGraphemes(s, 99), s);
    std::string longText(200, 'x');
    EXPECT_EQ(Text::prefixGraphemes(longText, 160), std::string(160, 'x'));
}

}  // namespace
