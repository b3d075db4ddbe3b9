/*
 * Stands in for a brightness library whose functions are looked up by name and then called on the
 * simulated state. openLibrary() must succeed before either lookup returns a callable. The
 * callables capture nothing and work on the state at the time of each call, reporting failure
 * through nonzero results.
 */
#include "sim/SimDisplayBrightness.h"

#include "sim/DisplayServer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sim {
namespace {

namespace DS = DisplayServer;

constexpr std::int32_t kNoDisplay = 1;
constexpr std::int32_t kWriteFailed = 2;

// The level as the shortest decimal that reads back as the same float, so 0.7f is stored as 0.7 and
// not as 0.699999988...
double storedLevel(float level) {
    // clamp() passes NaN through, as its comparisons are all false, so NaN is made 0 first.
    if (std::isnan(level)) level = 0.0f;
    char buf[32];
    // One byte is held back for the terminator that strtod needs, since to_chars writes none.
    auto end = std::to_chars(buf, buf + sizeof buf - 1, std::clamp(level, 0.0f, 1.0f)).ptr;
    *end = '\0';
    return std::strtod(buf, nullptr);
}

bool builtinActive(const Json& state, platform::DisplayID display) {
    auto d = DS::find(state, display);
    return d && d->kind == DS::Kind::builtin && d->active;
}

}  // namespace

bool SimDisplayBrightness::openLibrary(const std::string& path) {
    open_ = path == kLibraryPath && DS::brightnessServicePresent(Machine::read());
    return open_;
}

platform::GetBrightnessFunction SimDisplayBrightness::lookupGet(const std::string& symbol) {
    if (!open_ || symbol != "DisplayServicesGetBrightness") return {};
    return [](platform::DisplayID display, float* brightness) -> std::int32_t {
        const Json state = Machine::read();
        if (!brightness || !builtinActive(state, display)) return kNoDisplay;
        *brightness = static_cast<float>(DS::builtinBrightness(state));
        return 0;
    };
}

platform::SetBrightnessFunction SimDisplayBrightness::lookupSet(const std::string& symbol) {
    if (!open_ || symbol != "DisplayServicesSetBrightness") return {};
    return [](platform::DisplayID display, float brightness) -> std::int32_t {
        // Stays at this answer unless the update finds the built-in panel active and stores the
        // level.
        std::int32_t result = kNoDisplay;
        try {
            Machine::update([&](Json& state) {
                if (!builtinActive(state, display)) return;
                DS::section(state)["builtin"]["brightness"] = storedLevel(brightness);
                result = 0;
            });
        } catch (const std::exception&) {
            return kWriteFailed;
        }
        return result;
    };
}

}  // namespace sim
