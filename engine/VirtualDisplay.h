#pragma once
// VirtualDisplay: the fourth keep-awake layer. While it is on, the system has one extra display that
// no hardware backs, named "Tovrel Display" and carrying the display tag (DisplayTag.h), which stays
// online when the built-in panel goes offline under a closed lid.
//
// Guarantees: isActive() is true exactly while the display exists. enable() does nothing while
// active (a display that is up keeps its mode table; to change it, disable first); disable() does
// nothing while inactive. Destroying the layer removes the display.
//
// Failure: a display that cannot be made leaves the layer off with nothing held; the two failures the
// platform reports (creation, refused settings) each write one "[Tovrel] VirtualDisplay: " line to
// standard error. Nothing is retried here: the caller enables again when it wants the layer.
//
// Thread: main thread only. The platform is handed the global user-interactive queue for its own
// callbacks; none of our code runs there.

#include "platform/VirtualDisplays.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class VirtualDisplay {
public:
    // A display mode: device pixels, logical points and the refresh rate (0 when the panel gives
    // none). Equal when every field is equal, the refresh rate compared exactly.
    struct Mode {
        std::int64_t pixelsWide = 0;
        std::int64_t pixelsHigh = 0;
        std::int64_t pointsWide = 0;
        std::int64_t pointsHigh = 0;
        double refreshRate = 0;

        bool operator==(const Mode&) const = default;
    };

    static constexpr std::string_view displayName = "Tovrel Display";

    VirtualDisplay();
    virtual ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Creates the display with `modes` (absent or empty: one 1920 x 1080 mode at 60 Hz).
    virtual void enable(const std::optional<std::vector<Mode>>& modes);
    virtual void disable();
    virtual bool isActive() const { return isActive_; }

    // The table enable() uses for `modes`, after leaving out modes the platform cannot take.
    static std::vector<Mode> effectiveTable(const std::optional<std::vector<Mode>>& modes);
    // Whether the platform can take `mode`: every size from 1 to 2^32 - 1 and a finite refresh rate
    // of at least 0. A mode that fails this describes no display.
    static bool fitsPlatform(const Mode& mode);

private:
    bool isActive_ = false;
    std::unique_ptr<platform::VirtualDisplayObject> display_;
};
