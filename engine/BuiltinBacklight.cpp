#include "engine/BuiltinBacklight.h"

#include "engine/DisplayList.h"
#include "platform/DisplayBrightness.h"
#include "platform/Displays.h"
#include "platform/Log.h"
#include "platform/Services.h"

#include <charconv>
#include <string>
#include <vector>

namespace {

constexpr const char* kLibraryPath = "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices";

// The library and its two functions, looked up once. The binding remembers which implementation it
// was made from: an application installs one for good, while tests install their own in turn and
// must not be handed functions bound to an earlier one.
struct Binding {
    platform::DisplayBrightness* source = nullptr;
    bool libraryOpen = false;
    platform::GetBrightnessFunction get;
    platform::SetBrightnessFunction set;
};

const Binding& binding() {
    static Binding b;
    auto* current = &platform::Service<platform::DisplayBrightness>::get();
    if (b.source != current) {
        b = Binding{};
        b.source = current;
        b.libraryOpen = current->openLibrary(kLibraryPath);
        if (b.libraryOpen) {
            b.get = current->lookupGet("DisplayServicesGetBrightness");
            b.set = current->lookupSet("DisplayServicesSetBrightness");
        }
    }
    return b;
}

// The shortest decimal that reads back as the same single-precision number (0.5 -> "0.5").
std::string shortest(float value) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return std::string(buf, end);
}

}  // namespace

std::optional<std::uint32_t> BuiltinBacklight::builtinDisplayID() {
    auto& displays = platform::Service<platform::Displays>::get();
    for (auto id : DisplayList::active())
        if (displays.isBuiltin(id)) return id;
    return std::nullopt;
}

std::optional<float> BuiltinBacklight::readBrightness(std::uint32_t display) {
    const auto& get = binding().get;
    if (!get) return std::nullopt;
    float value = 0;
    if (get(display, &value) != 0) return std::nullopt;
    return value;
}

bool BuiltinBacklight::writeBrightness(std::uint32_t display, float value) {
    const auto& set = binding().set;
    return set && set(display, value) == 0;
}

void BuiltinBacklight::apply(bool dim) {
    if (dim) dimBuiltin();
    else restoreBuiltin();
}

void BuiltinBacklight::dimBuiltin() {
    auto id = builtinDisplayID();
    if (!id) return;
    if (!dimmed) {
        auto level = readBrightness(*id);
        if (level && *level > darkEpsilon) savedBrightness = *level;
        // The period begins even when the read failed: restore then falls back to its default level.
        dimmed = true;
        // Before the write, so the level is kept somewhere safe before the panel goes dark.
        if (onPeriodChange) onPeriodChange(savedBrightness.value_or(restoreFallback));
    }
    if (writeBrightness(*id, 0.0f)) platform::logLine("[Tovrel] BuiltinBacklight: built-in dimmed to 0");
}

void BuiltinBacklight::restoreBuiltin() {
    if (!dimmed) return;
    auto id = builtinDisplayID();
    if (!id) return;  // the period goes on; a later restore completes it
    const float value = savedBrightness.value_or(restoreFallback);
    if (!writeBrightness(*id, value)) return;
    dimmed = false;
    savedBrightness.reset();
    platform::logLine("[Tovrel] BuiltinBacklight: built-in restored to " + shortest(value));
    if (onPeriodChange) onPeriodChange(std::nullopt);
}

void BuiltinBacklight::resumeDimmed(std::optional<float> level) {
    if (dimmed) return;
    dimmed = true;
    if (level && *level > darkEpsilon) savedBrightness = *level;
}
