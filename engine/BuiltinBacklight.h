#pragma once
// BuiltinBacklight: turns the built-in panel's backlight down to 0 and back up to the level it had,
// through the private brightness library bound by name at run time.
//
// Guarantees: within one dimming period (from the first dim that finds the panel to the restore that
// succeeds) the brightness is read and saved once, at its start, so repeated dims never save 0 as
// the level to go back to. A level at or below 0.01 is not saved; restore then writes 0.5. A restore
// that cannot write (panel inactive, library missing) keeps the period open for a later restore.
//
// Failure: silent; only successful writes log a "[Tovrel] BuiltinBacklight: " line. A missing
// library or symbol makes every read absent and every write fail, harmlessly.
// Thread: main thread only. The library is bound once, on first use, and kept for the process.

#include <cstdint>
#include <optional>

class BuiltinBacklight final {
public:
    BuiltinBacklight() = default;

    void apply(bool dim);

private:
    static std::optional<std::uint32_t> builtinDisplayID();
    static std::optional<float> readBrightness(std::uint32_t display);
    static bool writeBrightness(std::uint32_t display, float value);
    void dimBuiltin();
    void restoreBuiltin();

    static constexpr float restoreFallback = 0.5f;
    static constexpr float darkEpsilon = 0.01f;

    std::optional<float> savedBrightness;
    bool dimmed = false;
};
