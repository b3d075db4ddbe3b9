#pragma once
// Unicode text over ICU, for the system's string rules. Text is UTF-8 std::string throughout;
// every function here first reads malformed input as decodeUtf8Lossy() does, so results are
// always valid UTF-8 and nothing fails. Thread safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::Text {

// Decodes bytes as UTF-8, replacing each malformed sequence with U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);
// True when the bytes are valid UTF-8.
bool isValidUtf8(std::string_view bytes);

// Splits at the platform's newline set (LF, CR, CR LF, VT, FF, NEL, U+2028, U+2029), dropping
// the separators. Empty lines are kept; a trailing separator gives no final empty line.
std::vector<std::string> splitLines(std::string_view text);
bool isNewline(char32_t c);

// Trims Unicode white space and newlines from both ends.
std::string trimWhitespace(std::string_view text);
// Lower-cases in the root locale.
std::string lowercased(std::string_view text);

// General categories as bit flags (ICU's U_GC_*_MASK values).
enum Category : unsigned {
    Control = 1u << 15,        // Cc
    Format = 1u << 16,         // Cf
    LineSeparator = 1u << 13,  // Zl
    ParagraphSeparator = 1u << 14,  // Zp
};
// Removes every code point whose general category is in `categoryMask` (ICU U_GC_* masks).
std::string removingCategories(std::string_view text, unsigned categoryMask);
// Control characters in the platform's sense (Cc, Cf and the line/paragraph separators).
std::string removingControlCharacters(std::string_view text);

// Counts user-perceived characters (extended grapheme clusters).
size_t graphemeCount(std::string_view text);
// The first `n` grapheme clusters.
std::string prefixGraphemes(std::string_view text, size_t n);

}  // namespace platform::Text
