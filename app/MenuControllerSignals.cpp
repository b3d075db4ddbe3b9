// MenuController: the scripting signals' handlers (engage, disengage, the state dump) and the menu's
// quit action. The handlers run on the main thread, from signal sources on the main run loop.

#include "app/MenuController.h"

#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/Log.h"

#include <unistd.h>

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// One line of the dump: the label padded to 30 characters, so every value starts in column 31.
std::string dumpLine(const std::string& label, const std::string& value) {
    std::string line = label;
    if (line.size() < 30) line.append(30 - line.size(), ' ');
    return line + value + "\n";
}

}  // namespace

void MenuController::quitApp() {
    // The application's termination runs the delegate's will-terminate handler, which calls
    // cleanup; nothing is torn down here.
    ui::Application::shared().terminate();
}

void MenuController::signalEngage() {
    if (!active) engage(EngageReason::manual);
}

void MenuController::signalDisengage() {
    // The mode and the Auto preference stay as they are.
    if (active) disengage();
}

std::string MenuController::stateDumpText() {
    // The layers first, then the rest in line order.
    const SleepStack::State layers = stack.snapshot();
    const auto pct = powerSource.batteryPercent();
    auto& helper = TovrelHelper::shared();
    const auto status = helper.status();
    const auto live = helper.sleepDisabledLiveState(false);

    std::string text = "=== Tovrel State ===\n";
    text += dumpLine("active:", boolText(active));
    text += dumpLine("dontDieTriggered:", boolText(dontDieTriggered));
    text += dumpLine("powerSource.current:", powerSourceName(powerSource.current));
    text += dumpLine("batteryPct:", pct ? std::to_string(*pct) : "nil");
    text += dumpLine("Settings.dontDieEnabled:", boolText(Settings::dontDieEnabled()));
    text += dumpLine("Settings.dontDiePct:", std::to_string(Settings::dontDiePct()));
    text += dumpLine("caffeinate.isActive:", boolText(layers.caffeinate));
    text += dumpLine("sleepPreventer.isActive:", boolText(layers.sleepPreventer));
    text += dumpLine("closedLidPreventer.isEnabled:", boolText(layers.closedLid));
    text += dumpLine("virtualDisplay.isActive:", boolText(layers.virtualDisplay));
    text += dumpLine("TovrelHelper.status:", platform::statusName(status));
    text += dumpLine("TovrelHelper.isEnabled:", boolText(layers.helper));
    text += dumpLine("SleepDisabled.live:", live ? boolText(*live) : "unknown");
    text += "====================\n";
    return text;
}

void MenuController::signalDumpState() {
    const std::string text = stateDumpText();
    // One write, so the block never interleaves with another process's lines.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}
