// The heartbeat receipt's text: the safe form of each value, the clue line, and the test that
// tells a heartbeat of ours from any other receipt.

#include "sources/ExternalSourceWatcher.h"

#include "platform/RegularFile.h"
#include "platform/Text.h"
#include "sources/ReceiptKeys.h"

#include <cmath>
#include <cstdio>

using platform::RegularFile;

namespace Text = platform::Text;

namespace {

// A whole number truncated toward zero. Printing the truncated double (rather than converting it to
// an integer) keeps a value that is not finite or lies beyond 64 bits from being undefined: it
// reads "inf", "nan" or its long digits, which the field cleaner then cuts.
std::string wholeNumber(double value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.0f", std::trunc(value) + 0.0);  // + 0.0 turns -0 into 0
    return buf;
}

}  // namespace

std::string ExternalSourceWatcher::field(const std::string& text) {
    // Line and paragraph separators go too: a reader splitting at every newline character would
    // otherwise see a recipe value add lines of its own to the receipt.
    const std::string cleaned = Text::removingCategories(
        text, Text::Control | Text::Format | Text::LineSeparator | Text::ParagraphSeparator);
    if (Text::graphemeCount(cleaned) <= FIELD_MAX_CHARACTERS) return cleaned;
    return Text::prefixGraphemes(cleaned, FIELD_MAX_CHARACTERS);
}

std::string ExternalSourceWatcher::signalDetail(const Source& s) {
    if (s.type == "file") return "file fresh < " + wholeNumber(s.freshSecs) + "s";
    if (s.type == "logPattern") return "log marker fresh < " + wholeNumber(s.freshSecs) + "s";
    if (s.type == "process") return "cpu >= " + wholeNumber(s.minCpu) + "%";
    if (s.type == "socket") return "established tcp socket";
    return s.type;
}

std::string ExternalSourceWatcher::heartbeatText(const Source& s) {
    std::string text = "active\n";
    text += std::string(ReceiptKeys::term) + "=" + field(s.name) + "\n";
    text += std::string(ReceiptKeys::pid) + "=0\n";
    text += "signal=" + field(s.type) + "\n";
    text += "detail=" + field(signalDetail(s)) + "\n";
    if (s.path) text += "path=" + field(*s.path) + "\n";
    if (s.match) text += "match=" + field(*s.match) + "\n";
    return text;
}

bool ExternalSourceWatcher::observedMarker(const std::string& path) {
    // Read as the receipt monitor reads receipts: a pipe or link put in a heartbeat's place is
    // never opened, so it cannot block the main thread.
    auto file = RegularFile::open(path);
    if (!file) return false;
    auto bytes = file->readAll();
    if (!bytes) return false;
    for (const auto& line : Text::splitLines(Text::decodeUtf8Lossy(*bytes))) {
        if (line.starts_with("signal=")) return true;
    }
    return false;
}
