#pragma once
// One reader of /proc/<pid>/stat for the whole C++ side: the platform layer's process information
// and the helper daemon (which links nothing of the application, hence header-only).
//
// Fields are numbered as proc(5) numbers them and only those after the command name can be asked
// for: the name is in parentheses and may hold blanks and parentheses itself, so the fields are
// counted from the last ')'. Failure: nullopt for a process that does not exist, a file that cannot
// be read in one piece, or a field it does not have. Thread safety: any thread.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace platform::ProcStat {

// Calls `each(number, value)` for fields 3 to `last` of the text of a /proc/<pid>/stat file, in
// order, as far as the text has them: one pass for all the fields a caller needs.
template <typename Each>
inline void eachField(std::string_view text, int last, Each&& each) {
    std::size_t at = text.rfind(')');
    if (at == std::string_view::npos) return;
    ++at;
    for (int number = 3; number <= last && at < text.size(); ++number) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        if (end == at) break;
        each(number, text.substr(at, end - at));
        at = end;
    }
}

// Field `index` (3 or more) of the text of a /proc/<pid>/stat file.
inline std::optional<std::string> field(std::string_view text, int index) {
    std::optional<std::string> out;
    eachField(text, index, [&](int number, std::string_view value) {
        if (number == index) out = std::string(value);
    });
    return out;
}

// The text of /proc/<pid>/stat, for reading several fields of one moment. One read takes the whole
// file: the kernel hands it over in one piece when the buffer holds it.
inline std::optional<std::string> read(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[4096];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// Field `index` of /proc/<pid>/stat.
inline std::optional<std::string> field(pid_t pid, int index) {
    auto text = read(pid);
    if (!text) return std::nullopt;
    return field(*text, index);
}

// The fields this system reads.
inline constexpr int stateField = 3;       // one letter: 'R', 'S', 'T' (stopped), 'Z' (zombie), ...
inline constexpr int parentField = 4;      // the parent's process id
inline constexpr int sessionField = 6;     // the id of the session's leader
inline constexpr int startTimeField = 22;  // clock ticks after boot (CLOCK_BOOTTIME)
// Where the environment the process was started with lies in its memory (the process itself, or one
// that may trace it, reads them; 0 for any other reader).
inline constexpr int environmentStartField = 50;
inline constexpr int environmentEndField = 51;

}  // namespace platform::ProcStat
