#pragma once
// Reading a whole file where the caller must tell "missing" from "cannot be read" and report why.
//
// readFileOrThrow() returns the bytes, or throws platform::FileError naming the path and the
// system's reason (no permission, a folder at the path, ...). Thread safety: any thread.

#include <string>

namespace FileRead {

std::string readFileOrThrow(const std::string& path);

}  // namespace FileRead
