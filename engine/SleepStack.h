#pragma once
// SleepStack: the one object through which the application switches the five keep-awake layers
// (caffeinate, sleep preventer, closed-lid assertion, virtual display, helper daemon) as a whole.
//
// It owns the three local layers and the virtual display, reaches the helper daemon through
// TovrelHelper::shared(), remembers the desired state it last applied and the virtual display's mode
// table, and turns each new desired state into layer actions through SleepPlanner, in layer order.
//
// Guarantees:
//  - apply() plans from the last applied state; a layer that failed to come on is not re-planned
//    until the desired state changes, except the virtual display, which is brought up again on every
//    apply while the state calls for it.
//  - apply() answers true exactly when it removed a running virtual display because it was handed a
//    different mode table (the display is re-created with the new table when still wanted).
//  - shutdown() calls every layer's disable, in layer order, whatever is believed to be on, so a
//    registered and enabled daemon always receives "disable"; the stored mode table survives it.
//    With `awaitHelper` (the quit path) its "disable" waits for the daemon's "ok" (at most the
//    client's 5-second receive time-out), so that it is carried out even when the application exits
//    right after; otherwise (the clean slate at launch) it is followed on the run loop like any other.
//  - Creating the stack switches nothing on or off.
//
// Failure: the stack reports nothing itself; a layer that failed shows only as a false flag in the
// next snapshot(). Thread: main thread only; no locks. Some calls block the main thread while a layer
// works (stopping caffeinate waits for the child; shutdown(true) waits up to 5 s for the daemon).

#include "engine/Caffeinate.h"
#include "engine/ClosedLidPreventer.h"
#include "engine/SleepPlanner.h"
#include "engine/SleepPreventer.h"
#include "engine/VirtualDisplay.h"

#include <optional>
#include <vector>

class SleepStack final {
public:
    // The five flags of a snapshot. `helper` is the daemon's registration being enabled (registered
    // and approved), not the live sleep state: it reads true while disengaged too.
    struct State {
        bool caffeinate = false;
        bool sleepPreventer = false;
        bool closedLid = false;
        bool virtualDisplay = false;
        bool helper = false;

        bool operator==(const State&) const = default;
    };

    SleepStack();
    SleepStack(const SleepStack&) = delete;
    SleepStack& operator=(const SleepStack&) = delete;

    // Makes the layers match the new desired state. An absent mode table keeps the stored one.
    bool apply(bool engaged, bool keepScreenOn, bool hasExternalDisplay, bool suppressVirtualDisplay,
               const std::optional<std::vector<VirtualDisplay::Mode>>& virtualDisplayModes);
    void shutdown(bool awaitHelper = false);
    // After a wake from sleep: re-creates the sleep preventer's assertions while engaged.
    void refresh();
    State snapshot() const;
    bool isEngaged() const { return last && last->engaged; }

private:
    void execute(const SleepPlanner::LayerAction& action);
    void enable(SleepPlanner::Layer layer, bool preventDisplaySleep);
    void disable(SleepPlanner::Layer layer);

    Caffeinate caffeinate;
    SleepPreventer sleepPreventer;
    ClosedLidPreventer closedLidPreventer;
    VirtualDisplay virtualDisplay;
    std::optional<SleepPlanner::Desired> last;
    std::optional<std::vector<VirtualDisplay::Mode>> virtualDisplayModes;
};
