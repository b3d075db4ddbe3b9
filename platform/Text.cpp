#include "platform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace platform::Text {
namespace {

void appendUtf8(std::string& out, UChar32 c) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
    if (!error) out.append(buf, size_t(n));
}

// Calls f(codePoint, byteStart, byteEnd) for each code point; a malformed run gives U+FFFD.
template <class F>
void forEachCodePoint(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = int32_t(text.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        f(c, size_t(start), size_t(i));
    }
}

// A grapheme break iterator per thread: making one loads rules, so it is kept, and an iterator
// holds the text it walks, so threads cannot share one.
icu::BreakIterator* graphemeIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return it.get();
}

// Calls onEnd(byteOffset) for the end of each grapheme cluster of valid UTF-8 text, in order,
// until it returns false. Without ICU's break data every code point counts as one cluster.
template <class F>
void forEachGraphemeEnd(const std::string& text, F&& onEnd) {
    icu::BreakIterator* it = graphemeIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = it ? utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status) : nullptr;
    if (!ut || U_FAILURE(status)) {
        if (ut) utext_close(ut);
        forEachCodePoint(text, [&](UChar32, size_t, size_t end) { return onEnd(end); });
        return;
    }
    it->setText(ut, status);
    // UTF-8 UText indexes are byte offsets, so the boundaries cut the text directly.
    if (U_SUCCESS(status)) {
        it->first();
        for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
            if (!onEnd(size_t(b))) break;
        }
    }
    // Detach the iterator from the text before it goes away.
    it->setText(icu::UnicodeString());
    utext_close(ut);
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    // ICU replaces each maximal ill-formed subpart by one U+FFFD, as the Unicode standard advises.
    forEachCodePoint(bytes, [&](UChar32 c, size_t start, size_t end) {
        if (c == 0xFFFD) appendUtf8(out, c);
        else out.append(bytes.substr(start, end - start));
    });
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = int32_t(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool isNewline(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::vector<std::string> splitLines(std::string_view input) {
    const std::string valid = decodeUtf8Lossy(input);
    const std::string_view text = valid;
    std::vector<std::string> lines;
    size_t lineStart = 0;
    bool afterCR = false;
    bool pending = false;  // text (or an empty line) since the last separator
    forEachCodePoint(text, [&](UChar32 c, size_t start, size_t end) {
        bool crlf = afterCR && c == 0x0A;  // the LF of CR LF ends nothing more
        afterCR = c == 0x0D;
        if (crlf) {
            lineStart = end;
            return;
        }
        if (isNewline(char32_t(c))) {
            lines.emplace_back(text.substr(lineStart, start - lineStart));
            lineStart = end;
            pending = false;
        } else {
            pending = true;
        }
    });
    if (pending) lines.emplace_back(text.substr(lineStart));
    return lines;
}

std::string trimWhitespace(std::string_view input) {
    const std::string valid = decodeUtf8Lossy(input);
    const std::string_view text = valid;
    // White_Space is exactly the platform's "white space and newlines": the space separators,
    // TAB to CR, NEL and the line and paragraph separators.
    size_t first = std::string_view::npos, last = 0;
    forEachCodePoint(text, [&](UChar32 c, size_t start, size_t end) {
        if (u_isUWhiteSpace(c)) return;
        if (first == std::string_view::npos) first = start;
        last = end;
    });
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, last - first));
}

std::string lowercased(std::string_view text) {
    std::string lossy = decodeUtf8Lossy(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(lossy.data(), int32_t(lossy.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string removingCategories(std::string_view input, unsigned categoryMask) {
    const std::string valid = decodeUtf8Lossy(input);
    const std::string_view text = valid;
    std::string out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](UChar32 c, size_t start, size_t end) {
        if (!(U_GET_GC_MASK(c) & categoryMask)) out.append(text.substr(start, end - start));
    });
    return out;
}

std::string removingControlCharacters(std::string_view text) {
    // The line and paragraph separators go too: left in, they would start a new line of a
    // line-based file that the value is written into.
    return removingCategories(text, Control | Format | LineSeparator | ParagraphSeparator);
}

size_t graphemeCount(std::string_view text) {
    std::string valid = decodeUtf8Lossy(text);
    size_t n = 0;
    forEachGraphemeEnd(valid, [&](size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string prefixGraphemes(std::string_view text, size_t n) {
    std::string valid = decodeUtf8Lossy(text);
    if (n == 0) return {};
    size_t cut = valid.size();
    size_t seen = 0;
    forEachGraphemeEnd(valid, [&](size_t end) {
        if (++seen < n) return true;
        cut = end;
        return false;
    });
    valid.resize(cut);
    return valid;
}

}  // namespace platform::Text
