/*
 * Turns a session's stored fields into the short texts shown for it. Text taken from the receipt
 * passes through clean() before it joins a label, except a terminal name found in the table, which
 * is replaced by the table's own text. proofLabel() builds on signalLabel() and ago(), and only
 * its overload without an argument reads the clock.
 */
#include "sources/ActivitySourceSession.h"

#include "platform/Clock.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

namespace Text = platform::Text;

namespace {

// Matched exactly, case included; a name without a row is shown cleaned instead.
const std::pair<const char*, const char*> kTerminalNames[] = {
    {"Apple_Terminal", "Terminal"}, {"iTerm.app", "iTerm"},  {"vscode", "VS Code"},
    {"Claude", "Claude"},           {"Claude Code CLI", "Claude"}, {"Codex", "Codex"},
    {"Codex CLI", "Codex"},         {"Cursor", "Cursor"},    {"Ollama", "Ollama"},
    {"LM Studio", "LM Studio"},
};

}  // namespace

// Characters are removed before counting, so invisible ones use up none of the 40.
std::string ActivitySourceSession::clean(const std::string& text) {
    std::string kept = Text::removingCategories(text, Text::Control | Text::Format);
    // A character takes a byte at least, so a text of 40 bytes or fewer needs no counting.
    if (kept.size() > 40 && Text::graphemeCount(kept) > 40) return Text::prefixGraphemes(kept, 40) + "\u2026";
    return kept;
}

std::string ActivitySourceSession::ago(double seconds) {
    // Rounded half away from zero; a date in the future (or no number at all) reads as now.
    double rounded = std::round(seconds);
    if (!(rounded > 0)) rounded = 0;
    // Far beyond any real age, but keeps the conversion below defined.
    if (rounded > 9.0e15) rounded = 9.0e15;
    // Rounding happens once, on the seconds; larger units are cut down. So 59.5 becomes 60 and
    // reads "1m ago", 119 still reads "1m ago", and two days read "48h ago".
    const long long n = static_cast<long long>(rounded);
    if (n < 60) return std::to_string(n) + "s ago";
    const long long m = n / 60;
    if (m < 60) return std::to_string(m) + "m ago";
    return std::to_string(m / 60) + "h ago";
}

std::string ActivitySourceSession::terminalLabel() const {
    std::string label = "Local app";
    if (terminal && !terminal->empty()) {
        const auto known = std::find_if(std::begin(kTerminalNames), std::end(kTerminalNames),
                                        [&](const auto& row) { return *terminal == row.first; });
        label = known != std::end(kTerminalNames) ? known->second : clean(*terminal);
    }
    if (cwd) {
        // Trailing slashes are skipped first: "/home/u/app/" gives end 10, slash 7 and the part
        // "app". An empty path or "/" has no last part and adds nothing.
        const size_t end = cwd->find_last_not_of('/');
        if (end != std::string::npos) {
            const size_t slash = cwd->rfind('/', end);
            const size_t begin = slash == std::string::npos ? 0 : slash + 1;
            label += " \u00b7 ~/" + clean(cwd->substr(begin, end - begin + 1));
        }
    }
    return label;
}

std::optional<std::string> ActivitySourceSession::signalLabel() const {
    if (!signal) return std::nullopt;
    std::string label = clean(*signal);
    // Signal and detail are cleaned apart, so each has its own limit of 40 characters.
    if (detail && !detail->empty()) label += " \u00b7 " + clean(*detail);
    return label;
}

std::string ActivitySourceSession::proofLabel(double now) const {
    const double elapsed = now - mtime;
    if (!isExternal) return "heartbeat " + ago(elapsed);
    return signalLabel().value_or("observed clue") + " \u00b7 seen " + ago(elapsed);
}

std::string ActivitySourceSession::proofLabel() const { return proofLabel(platform::Clock::current().wallNow()); }
