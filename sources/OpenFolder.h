#pragma once
// A folder held open for lookups only (a path descriptor): nothing in it is read by opening it, so a
// folder that leads somewhere unexpected costs nothing to check. Files are then opened in the very
// folder that was checked (RegularFile::openIn), so a folder swapped between the check and the open
// cannot slip by.
//
// Failure: open() gives nullopt; realPath() gives nullopt when the path cannot be resolved.
// Thread safety: one object per thread.

#include <optional>
#include <string>

class OpenFolder {
public:
    // The folder at `path`; links on the way, the last one included, are followed.
    static std::optional<OpenFolder> open(const std::string& path);
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&&) = delete;
    OpenFolder(const OpenFolder&) = delete;
    ~OpenFolder();

    // The absolute path of the folder with every link resolved, as the system names what is open.
    std::optional<std::string> realPath() const;
    int descriptor() const { return fd_; }

private:
    OpenFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;  // as given, for systems without a way to name an open descriptor
};
