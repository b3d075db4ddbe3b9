#include "sources/FileRead.h"

#include "platform/Files.h"
#include "platform/RegularFile.h"

#include <cerrno>
#include <cstring>

using platform::RegularFile;

namespace FileRead {

std::string readFileOrThrow(const std::string& path) {
    auto fail = [&](int err) {
        const std::string why = err == EINVAL ? "it is not a regular file" : std::strerror(err);
        throw platform::FileError("Could not read " + path + ": " + why, err);
    };
    int err = 0;
    auto file = RegularFile::open(path, /*followLink=*/true, &err);
    if (!file) fail(err);
    auto bytes = file->readAll();
    if (!bytes) fail(errno ? errno : EIO);
    return std::move(*bytes);
}

}  // namespace FileRead
