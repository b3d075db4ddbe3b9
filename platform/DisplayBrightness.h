#pragma once
// The built-in panel's brightness service: a private library bound by name at run time.
//
// openLibrary() loads the library at a path (lazily bound); lookupGet()/lookupSet() look a function
// up by its symbol in the loaded library. Both functions answer 0 on success and a nonzero code
// otherwise; brightness is a single-precision level where 0 is dark. A missing library or symbol is a
// normal case (false / an empty function), never an error.
//
// Thread safety: main thread only; the functions returned stay valid for the life of the process.

#include "platform/Displays.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using GetBrightnessFunction = std::function<std::int32_t(DisplayID display, float* brightness)>;
using SetBrightnessFunction = std::function<std::int32_t(DisplayID display, float brightness)>;

class DisplayBrightness {
public:
    virtual ~DisplayBrightness() = default;
    virtual bool openLibrary(const std::string& path) = 0;
    // Empty when the library is not open or has no such symbol.
    virtual GetBrightnessFunction lookupGet(const std::string& symbol) = 0;
    virtual SetBrightnessFunction lookupSet(const std::string& symbol) = 0;
};

}  // namespace platform
