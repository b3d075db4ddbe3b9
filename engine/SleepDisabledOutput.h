#pragma once
// Reads the system's "SleepDisabled" flag out of the I/O registry tool's output
// (`ioreg -r -k SleepDisabled`), as the helper client takes it.
//
// Lines are split at line feeds (empty ones dropped) and trimmed of spaces and tabs; only lines that
// contain `"SleepDisabled"` (the name in double quotes) are considered, in order. The first one that
// contains "Yes", "true" or "1" answers true; failing those, one that contains "No", "false" or "0"
// answers false; a considered line with neither decides nothing. No deciding line: nullopt.
// Pure; any thread.

#include <optional>
#include <string_view>

namespace SleepDisabledOutput {

std::optional<bool> parse(std::string_view output);

}  // namespace SleepDisabledOutput
