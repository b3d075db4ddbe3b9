#pragma once
// SleepPlanner: the pure rule that turns the previous and the new desired keep-awake state into the
// ordered list of actions on the five layers of the stack.
//
// Guarantees: every plan walks the layers in the fixed order of `allCases` (caffeinate first, helper
// last) and holds at most one action per layer. A plan from nothing (no previous state) never
// disables: switching everything off regardless of belief is the stack's shutdown, not a plan.
// Only caffeinate and sleepPreventer ever carry a true display flag, so only they can be re-armed.
//
// Pure and reentrant: callable from any thread, touches no system interface, cannot fail.

#include <array>
#include <optional>
#include <vector>

namespace SleepPlanner {

struct Desired {
    bool engaged = false;
    bool keepScreenOn = false;
    bool hasExternalDisplay = false;
    bool suppressVirtualDisplay = false;

    friend bool operator==(const Desired&, const Desired&) = default;
};

enum class Layer { caffeinate, sleepPreventer, closedLid, virtualDisplay, helper };

// Layer.allCases: the order of every plan and of every shutdown.
inline constexpr std::array<Layer, 5> allCases = {Layer::caffeinate, Layer::sleepPreventer, Layer::closedLid,
                                                  Layer::virtualDisplay, Layer::helper};

struct LayerAction {
    enum class Kind { enable, disable, rearm };

    Kind kind = Kind::enable;
    Layer layer = Layer::caffeinate;
    bool preventDisplaySleep = false;  // meaningless for disable

    static LayerAction enable(Layer layer, bool preventDisplaySleep) {
        return {Kind::enable, layer, preventDisplaySleep};
    }
    static LayerAction disable(Layer layer) { return {Kind::disable, layer, false}; }
    static LayerAction rearm(Layer layer, bool preventDisplaySleep) {
        return {Kind::rearm, layer, preventDisplaySleep};
    }

    // A disable carries no flag, so two disables of one layer are equal whatever the field holds.
    friend bool operator==(const LayerAction& a, const LayerAction& b) {
        if (a.kind != b.kind || a.layer != b.layer) return false;
        return a.kind == Kind::disable || a.preventDisplaySleep == b.preventDisplaySleep;
    }
};

// The actions that lead from `from` (absent before the first apply and after a shutdown) to `to`.
std::vector<LayerAction> plan(const std::optional<Desired>& from, const Desired& to);

}  // namespace SleepPlanner
