#include "engine/SleepStack.h"

#include "engine/TovrelHelper.h"

using SleepPlanner::Layer;
using SleepPlanner::LayerAction;

SleepStack::SleepStack() = default;

bool SleepStack::apply(bool engaged, bool keepScreenOn, bool hasExternalDisplay, bool suppressVirtualDisplay,
                       const std::optional<std::vector<VirtualDisplay::Mode>>& modes) {
    const SleepPlanner::Desired desired{engaged, keepScreenOn, hasExternalDisplay, suppressVirtualDisplay};

    // A running display keeps the table it was made with, so a new table means taking it down
    // here; the catch-up below brings it back when it is still wanted.
    bool removedForNewTable = false;
    if (virtualDisplay.isActive() && modes && (!virtualDisplayModes || *virtualDisplayModes != *modes)) {
        virtualDisplay.disable();
        removedForNewTable = true;
    }
    if (modes) virtualDisplayModes = modes;

    for (const auto& action : SleepPlanner::plan(last, desired)) execute(action);

    // The plan sees no change for a display removed above, nor for one that failed to come up, so
    // the display alone is retried on every apply while the state calls for it.
    const bool wantsDisplay = engaged && keepScreenOn && !hasExternalDisplay && !suppressVirtualDisplay;
    if (wantsDisplay && !virtualDisplay.isActive()) virtualDisplay.enable(virtualDisplayModes);

    last = desired;
    return removedForNewTable;
}

void SleepStack::shutdown(bool awaitHelper) {
    for (Layer layer : SleepPlanner::allCases) {
        // The quit path's "disable" waits for the daemon's answer: the daemon checks a peer by its
        // running process, so one sent by an application that exits right after would be dropped,
        // leaving system sleep off.
        if (layer == Layer::helper && awaitHelper) TovrelHelper::shared().disableAwaitingReply();
        else disable(layer);
    }
    last.reset();
}

void SleepStack::refresh() {
    if (isEngaged()) sleepPreventer.refresh();
}

SleepStack::State SleepStack::snapshot() const {
    return State{caffeinate.isActive(), sleepPreventer.isActive(), closedLidPreventer.isEnabled(),
                 virtualDisplay.isActive(), TovrelHelper::shared().isEnabled()};
}

void SleepStack::execute(const LayerAction& action) {
    switch (action.kind) {
    case LayerAction::Kind::enable:
        enable(action.layer, action.preventDisplaySleep);
        break;
    case LayerAction::Kind::disable:
        disable(action.layer);
        break;
    case LayerAction::Kind::rearm:
        disable(action.layer);
        enable(action.layer, action.preventDisplaySleep);
        break;
    }
}

void SleepStack::enable(Layer layer, bool preventDisplaySleep) {
    switch (layer) {
    case Layer::caffeinate:
        caffeinate.enable(preventDisplaySleep);
        break;
    case Layer::sleepPreventer:
        sleepPreventer.enable(preventDisplaySleep);
        break;
    case Layer::closedLid:
        // A refused assertion shows as a false flag in the next snapshot; nothing else to do here.
        (void)closedLidPreventer.enable();
        break;
    case Layer::virtualDisplay:
        virtualDisplay.enable(virtualDisplayModes);
        break;
    case Layer::helper:
        TovrelHelper::shared().enable();
        break;
    }
}

void SleepStack::disable(Layer layer) {
    switch (layer) {
    case Layer::caffeinate:
        caffeinate.disable();
        break;
    case Layer::sleepPreventer:
        sleepPreventer.disable();
        break;
    case Layer::closedLid:
        closedLidPreventer.disable();
        break;
    case Layer::virtualDisplay:
        virtualDisplay.disable();
        break;
    case Layer::helper:
        TovrelHelper::shared().disable();
        break;
    }
}
