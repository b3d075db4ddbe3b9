#pragma once
// The boundary between Qt's event handlers and the system's code: what the system's code throws
// must never unwind through Qt. guarded() runs `fn`; an exception is logged ("[Tovrel] ...", naming
// `what` the handler was doing) and the process aborts, deliberately, as the run-loop driver does.
// Thread: main thread.

#include "platform/Log.h"

#include <cstdlib>
#include <exception>
#include <string>

namespace ui::qt {

template <class Fn>
void guarded(const char* what, Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        platform::logLine(std::string("[Tovrel] ") + what + " threw: " + e.what() + "; stopping");
        std::abort();
    } catch (...) {
        platform::logLine(std::string("[Tovrel] ") + what + " threw a non-standard exception; stopping");
        std::abort();
    }
}

}  // namespace ui::qt
