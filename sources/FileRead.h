#pragma once
// Reading a whole file where the caller must tell "missing" from "cannot be read" and report why.
//
// readFileOrThrow() returns the bytes, or throws platform::FileError naming the path and the
// system's reason (no permission, a folder at the path, ...). A link at the path is followed (a
// user's configuration may be one), but only a regular file is read, and the open never blocks: a
// FIFO or device at the path is refused as "not a regular file". Thread safety: any thread.

#include <cstddef>
#include <optional>
#include <string>

namespace FileRead {

std::string readFileOrThrow(const std::string& path);
// The same for a file that holds at most `maxBytes`; nullopt, without reading it, for a larger one.
std::optional<std::string> readFileOrThrow(const std::string& path, size_t maxBytes);

}  // namespace FileRead
