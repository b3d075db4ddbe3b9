// MenuController: the screen and lid policy (the bridge from every engagement and screen pass to the
// stack), the built-in display queries, and the resolution-change watch.
//
// What is here now: applyStack with its facts, the settled screen pass as far as it re-applies the
// stack and clears the lid mode while idle, the five display queries and the comparison of modes.
// Still to come: mirroring and its veto, the lid mode and the clamshell pin, the backlight fallback,
// the resolution-change watch and its notification.

#include "app/MenuController.h"

#include "engine/Settings.h"
#include "platform/Displays.h"
#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/ui/Screen.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace {

platform::Displays& displays() { return platform::Service<platform::Displays>::get(); }

double refreshOrDefault(double rate) { return rate > 0 ? rate : 60.0; }

}  // namespace

// ---------------------------------------------------------------- the stack

void MenuController::applyStack(bool engaged) {
    const bool panelGoneUnderShutLid = lidMonitor.isClosed == true && !hasBuiltinDisplayOnline();
    const SleepStack::State before = stack.snapshot();
    // A virtual display that is the only screen under a shut lid stays, whatever the setting.
    const bool keepScreenOn = (panelGoneUnderShutLid && before.virtualDisplay) || Settings::virtualDisplayEnabled();
    const bool suppressVirtualDisplay = hasBuiltinDisplayOnline() && (mirrorVetoed || !lidMonitor.isClosed);
    const auto reference = builtinNativeMode();

    const bool restarted = stack.apply(engaged, keepScreenOn, hasRealExternalDisplay(), suppressVirtualDisplay,
                                       builtinModeTable());

    const bool after = stack.snapshot().virtualDisplay;
    if (after != before.virtualDisplay) {
        armTopologyYankWatch(reference, before.virtualDisplay ? "phantom teardown" : "phantom arrival");
    } else if (restarted) {
        armTopologyYankWatch(lastBuiltinMode, "phantom respawn (mode-table upgrade)");
    }
}

// ---------------------------------------------------------------- settling and passes

void MenuController::handleDisplayChange() {
    if (active && Settings::virtualDisplayEnabled()) scheduleScreenPolicyReapply();
}

void MenuController::scheduleScreenPolicyReapply() {
    // One restartable pending pass: a burst of changes ends in one pass after the last of them.
    if (screenPolicyReapply) screenPolicyReapply->cancel();
    auto item = std::make_shared<platform::WorkItem>(weakly([](MenuController& self) {
        // Emptied first, so the pass may schedule the next one.
        self.screenPolicyReapply.reset();
        self.reapplyScreenPolicy();
    }));
    screenPolicyReapply = item;
    platform::MainQueue::asyncAfter(SCREEN_SETTLE_SECS, item);
}

void MenuController::applyScreenPolicyNow() {
    // A pending pass covers the change.
    if (!screenPolicyReapply) reapplyScreenPolicy();
}

void MenuController::reapplyScreenPolicy() {
    if (!active) {
        lidClosedMode.reset();
        return;
    }
    applyStack(true);
    reconcileMirror();
    publishStatus();
}

void MenuController::reconcileMirror() {
    // Mirroring the virtual display onto the built-in panel comes with the screen policy.
}

void MenuController::vetoMirror(const std::string& reason) {
    mirrorVetoed = true;
    platform::logLine("[Tovrel] DisplayMirror: vetoed — " + reason + "; falling back to backlight-0");
    applyStack(true);
}

bool MenuController::modesMatch(const ModeTriple& a, const ModeTriple& b) {
    // A rate of 0 is one the system does not report.
    return a.width == b.width && a.height == b.height &&
           (a.refresh == 0 || b.refresh == 0 || std::fabs(a.refresh - b.refresh) < 1.0);
}

// ---------------------------------------------------------------- resolution-change watch

void MenuController::armTopologyYankWatch(const std::optional<VirtualDisplay::Mode>&, const std::string&) {
    // The watch comes with the screen policy.
}

void MenuController::runTopologyYankCheck() {
    // The watch comes with the screen policy.
}

void MenuController::notifyResolutionYank(const VirtualDisplay::Mode& from, const VirtualDisplay::Mode& to) {
    // One change is offered once per run; the local notification itself comes with the watch.
    if (isTestMode()) return;
    if (lastNotifiedYank && lastNotifiedYank->first == from && lastNotifiedYank->second == to) return;
    lastNotifiedYank = std::make_pair(from, to);
}

// ---------------------------------------------------------------- display queries

std::optional<std::uint32_t> MenuController::builtinDisplayID() const {
    auto& d = displays();
    std::uint32_t count = 0;
    (void)d.getActiveDisplayList({}, count);
    std::vector<platform::DisplayID> ids(count, platform::kNullDisplay);
    // Errors are not examined: an empty or shortened list simply has no built-in display.
    (void)d.getActiveDisplayList(ids, count);
    ids.resize(std::min<size_t>(count, ids.size()));
    for (platform::DisplayID id : ids)
        if (d.isBuiltin(id)) return id;
    return std::nullopt;
}

bool MenuController::hasBuiltinDisplayOnline() const { return builtinDisplayID().has_value(); }

std::optional<VirtualDisplay::Mode> MenuController::builtinNativeMode() const {
    const auto id = builtinDisplayID();
    if (!id) return std::nullopt;
    const auto mode = displays().copyDisplayMode(*id);
    if (!mode) return std::nullopt;
    return VirtualDisplay::Mode{mode->pixelWidth, mode->pixelHeight, mode->width, mode->height,
                                refreshOrDefault(mode->refreshRate)};
}

std::optional<std::vector<VirtualDisplay::Mode>> MenuController::builtinModeTable() const {
    const auto id = builtinDisplayID();
    if (!id) return std::nullopt;
    const auto modes = displays().copyAllDisplayModes(*id, /*showDuplicateLowResolutionModes=*/true);
    if (!modes) return std::nullopt;
    // Of the modes sharing a point size and whole refresh rate, the one with the most pixels wins
    // (the high-resolution variant over its low-resolution duplicate); of equals the first stays.
    std::map<std::string, VirtualDisplay::Mode> table;
    for (const auto& m : *modes) {
        if (!m.usableForDesktopGUI) continue;
        const double rate = refreshOrDefault(m.refreshRate);
        const std::string key = std::to_string(m.width) + "x" + std::to_string(m.height) + "@" +
                                std::to_string(static_cast<long long>(std::trunc(rate)));
        const auto held = table.find(key);
        if (held != table.end() && held->second.pixelsWide >= m.pixelWidth) continue;
        table[key] = VirtualDisplay::Mode{m.pixelWidth, m.pixelHeight, m.width, m.height, rate};
    }
    if (table.empty()) return std::nullopt;
    std::vector<VirtualDisplay::Mode> sorted;
    for (const auto& [key, mode] : table) sorted.push_back(mode);
    std::sort(sorted.begin(), sorted.end(), [](const VirtualDisplay::Mode& a, const VirtualDisplay::Mode& b) {
        if (a.pointsWide != b.pointsWide) return a.pointsWide < b.pointsWide;
        if (a.pointsHigh != b.pointsHigh) return a.pointsHigh < b.pointsHigh;
        return a.refreshRate < b.refreshRate;
    });
    return sorted;
}

bool MenuController::hasRealExternalDisplay() const {
    for (const auto& screen : ui::Screen::screens()) {
        if (screen.localizedName() == VirtualDisplay::displayName) continue;
        const auto& number = screen.deviceDescription().find("NSScreenNumber");
        // Only an unsigned 32-bit number names a display.
        if (number == screen.deviceDescription().end() || !number->is_number_integer()) continue;
        const std::int64_t id = number->is_number_unsigned()
                                    ? static_cast<std::int64_t>(std::min<std::uint64_t>(number->get<std::uint64_t>(), INT64_MAX))
                                    : number->get<std::int64_t>();
        if (id <= 0 || id > static_cast<std::int64_t>(UINT32_MAX)) continue;
        if (!displays().isBuiltin(static_cast<platform::DisplayID>(id))) return true;
    }
    return false;
}
