/*
 * Works out what each layer should be in the old and in the new desired state and derives the
 * actions from the difference. Only desired states are compared; whether a layer really came on
 * plays no part.
 */
#include "engine/SleepPlanner.h"

namespace SleepPlanner {
namespace {

struct LayerState {
    bool on = false;
    bool preventDisplaySleep = false;
};

// What one layer must be in a desired state.
LayerState layerState(Layer layer, const Desired& d) {
    switch (layer) {
        case Layer::caffeinate:
        case Layer::sleepPreventer:
            return {d.engaged, d.keepScreenOn};
        case Layer::closedLid:
        case Layer::helper:
            return {d.engaged, false};
        case Layer::virtualDisplay:
            return {d.engaged && d.keepScreenOn && !d.hasExternalDisplay && !d.suppressVirtualDisplay, false};
    }
    return {};
}

}  // namespace

std::vector<LayerAction> plan(const std::optional<Desired>& from, const Desired& to) {
    std::vector<LayerAction> actions;
    for (Layer layer : allCases) {
        const LayerState next = layerState(layer, to);
        const LayerState prev = from ? layerState(layer, *from) : LayerState{};
        // Turning keepScreenOn on while engaged, with no external display or suppression, gives a
        // rearm for caffeinate and sleepPreventer and an enable for virtualDisplay; closedLid and
        // helper get nothing. Two off states give nothing, even when their display flags differ.
        if (!prev.on && next.on) {
            actions.push_back(LayerAction::enable(layer, next.preventDisplaySleep));
        } else if (prev.on && !next.on) {
            actions.push_back(LayerAction::disable(layer));
        } else if (prev.on && next.on && prev.preventDisplaySleep != next.preventDisplaySleep) {
            actions.push_back(LayerAction::rearm(layer, next.preventDisplaySleep));
        }
    }
    return actions;
}

}  // namespace SleepPlanner
