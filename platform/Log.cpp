#include "platform/Log.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace platform {

void logLine(std::string_view line) {
    std::string text(line);
    if (text.empty() || text.back() != '\n') text += '\n';
    // One write for the whole line keeps it whole among other writers; only a short write (a full
    // pipe, a signal) makes us continue with the rest. A failing standard error is not reportable.
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= size_t(n);
    }
}

}  // namespace platform
