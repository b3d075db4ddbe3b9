/*
 * Reads a whole file through one RegularFile and turns each failure into a thrown error, while a
 * size above the caller's bound gives nullopt.
 */
#include "sources/FileRead.h"

#include "platform/Files.h"
#include "platform/RegularFile.h"

#include <cerrno>
#include <cstring>

using platform::RegularFile;

namespace FileRead {

std::optional<std::string> readFileOrThrow(const std::string& path, size_t maxBytes) {
    // Always throws, so the code after a failed check can use the value.
    auto fail = [&](int err) {
        const std::string why = err == EINVAL ? "it is not a regular file" : std::strerror(err);
        throw platform::FileError("Could not read " + path + ": " + why, err);
    };
    int err = 0;
    auto file = RegularFile::open(path, /*followLink=*/true, &err);
    if (!file) fail(err);
    if (static_cast<unsigned long long>(file->size()) > maxBytes) return std::nullopt;
    auto bytes = file->readAll();
    if (!bytes) fail(errno ? errno : EIO);
    // One that grew past the bound while it was read is as large.
    if (bytes->size() > maxBytes) return std::nullopt;
    return std::move(*bytes);
}

// No size exceeds SIZE_MAX, so nullopt cannot come back and the dereference holds.
std::string readFileOrThrow(const std::string& path) { return *readFileOrThrow(path, SIZE_MAX); }

}  // namespace FileRead
