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
#include <functional>
#include <optional>

class BuiltinBacklight final {
public:
    BuiltinBacklight() = default;

    void apply(bool dim);

    // Opens a dimming period that an earlier run of the program left open (the panel may still be
    // dark): the next restore writes `level` back, or the fallback level when it is absent or at or
    // below 0.01. Does nothing while a period is open. onPeriodChange is not called: the owner
    // already keeps that level.
    void resumeDimmed(std::optional<float> level);

    // Told, when set, at the start of a dimming period with the level a restore will write back,
    // before the panel is darkened, and with nullopt once a restore has ended the period. The level
    // lives only in this object otherwise, so an owner that must survive a crash keeps it elsewhere.
    std::function<void(std::optional<float> restoreLevel)> onPeriodChange;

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
