#pragma once
// Diagnostics: one line to standard error per call, written in one write(2) so that lines of
// different threads and processes never interleave. The caller supplies the bracketed prefix
// ("[Tovrel] ..."). Thread safety: any thread.

#include <string_view>

namespace platform {

void logLine(std::string_view line);

}  // namespace platform
