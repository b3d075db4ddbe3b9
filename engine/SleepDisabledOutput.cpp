/*
 * Walks the text line by line with views into the caller's buffer, copying nothing, until one line
 * settles the flag.
 */
#include "engine/SleepDisabledOutput.h"

#include <initializer_list>

namespace SleepDisabledOutput {
namespace {

bool containsAny(std::string_view line, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (line.find(w) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::optional<bool> parse(std::string_view output) {
    while (!output.empty()) {
        const auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        // A non-blank was found, so a last one exists too: for "  ab " first is 2, last is 3 and
        // the length is 2.
        line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
        if (line.find("\"SleepDisabled\"") == std::string_view::npos) continue;
        // The true-words are tested before the false-words, on each line in turn.
        if (containsAny(line, {"Yes", "true", "1"})) return true;
        // Matching is by substring, and the quoted name holds none of the six words:
        // `"SleepDisabled" = No` gets here and answers false.
        if (containsAny(line, {"No", "false", "0"})) return false;
    }
    return std::nullopt;
}

}  // namespace SleepDisabledOutput
