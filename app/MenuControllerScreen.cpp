// MenuController: the screen and lid policy (the bridge from every engagement and screen pass to the
// stack, mirroring the virtual display onto the built-in panel and its veto, the clamshell pin and
// the backlight fallback), the built-in display queries with the virtual display's mode table, and
// the resolution-change watch with its notification.

#include "app/MenuController.h"

#include "engine/DisplayMirror.h"
#include "engine/Settings.h"
#include "platform/Displays.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/RegularFile.h"
#include "platform/Services.h"
#include "platform/ui/Screen.h"
#include "platform/ui/UserNotificationCenter.h"
#include "platform/ui/Workspace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace {

namespace Files = platform::Files;

// The two looks at the panel after each arming of the watch, in seconds from the arming.
constexpr double kTopologyYankChecks[] = {2.5, 6.5};
constexpr const char* kSystemSettingsBundleID = "com.apple.systempreferences";

platform::Displays& displays() { return platform::Service<platform::Displays>::get(); }

double refreshOrDefault(double rate) { return rate > 0 ? rate : 60.0; }

VirtualDisplay::Mode asMode(const platform::DisplayMode& m) {
    return VirtualDisplay::Mode{m.pixelWidth, m.pixelHeight, m.width, m.height, refreshOrDefault(m.refreshRate)};
}

// A mode whose sizes do not fit the platform's 32-bit sizes, or whose rate is not a finite number,
// describes no display: it is treated as unreadable, as the virtual display treats it.
bool readable(const platform::DisplayMode& m) {
    return std::isfinite(m.refreshRate) && VirtualDisplay::fitsPlatform(asMode(m));
}

// The current mode of `display` as the system reports it (the rate as reported, 0 for none), or
// nothing when there is none or it is unreadable.
std::optional<platform::DisplayMode> readMode(platform::DisplayID display) {
    auto mode = displays().copyDisplayMode(display);
    if (!mode || !readable(*mode)) return std::nullopt;
    return mode;
}

std::string size(const VirtualDisplay::Mode& m) {
    return std::to_string(m.pointsWide) + "x" + std::to_string(m.pointsHigh);
}


// Only a regular file at the kept level's name is ours: a folder, a link or a FIFO put there is
// someone else's, never read and never removed.
bool isOurKeptLevelFile(const std::string& path) {
    const auto attributes = Files::attributesNoFollow(path);
    return attributes && attributes->type == platform::FileType::Regular;
}

// The level kept by an earlier run: a brightness from 0 to 1, or nothing when the file holds none.
std::optional<float> keptBacklightLevel(const platform::RegularFile& file) {
    const auto bytes = file.readAll();
    if (!bytes) return std::nullopt;
    const auto json = platform::parseJson(*bytes);
    if (!json || !json->is_object()) return std::nullopt;
    const auto it = json->find("brightness");
    if (it == json->end() || !it->is_number()) return std::nullopt;
    const double level = it->get<double>();
    if (!std::isfinite(level) || level < 0 || level > 1) return std::nullopt;
    return static_cast<float>(level);
}

}  // namespace

MenuController::ModeTriple MenuController::triple(const platform::DisplayMode& m) {
    return MenuController::ModeTriple{m.pixelWidth, m.pixelHeight, m.refreshRate};
}

// The level the backlight restores, kept on disk for as long as the panel is dimmed.
void MenuController::keepBacklightLevel(std::optional<float> level) {
    const std::string path = MenuController::backlightFileURL();
    if (!level) {
        // The period ended with the panel restored: nothing is left to restore.
        if (isOurKeptLevelFile(path)) (void)Files::removeItemQuietly(path);
        return;
    }
    try {
        Files::createDirectories(Files::dirName(path), 0700);
        // A fresh file, so it gets the private mode rather than that of one left behind.
        if (isOurKeptLevelFile(path)) (void)Files::removeItemQuietly(path);
        Files::writeAtomically(path, platform::writeJson(platform::Json{{"brightness", static_cast<double>(*level)}}),
                               0600, /*followLink=*/false);
    } catch (const platform::FileError& e) {
        // The dimming goes on: this run still restores the level it holds in memory.
        platform::logLine(std::string("[Tovrel] BuiltinBacklight: could not keep the level to restore: ") + e.what());
    }
}

// ---------------------------------------------------------------- the stack

MenuController::StackArguments MenuController::stackArguments(std::optional<bool> lidClosed, bool builtinActive,
                                                              bool virtualDisplayUp, bool keepScreenSetting,
                                                              bool mirrorVetoed, bool externalDisplay) {
    const bool panelGoneUnderShutLid = lidClosed == true && !builtinActive;
    StackArguments a;
    // A virtual display that is the only screen under a shut lid stays, whatever the setting.
    a.keepScreenOn = (panelGoneUnderShutLid && virtualDisplayUp) || keepScreenSetting;
    a.hasExternalDisplay = externalDisplay;
    // Without a known lid there is no telling when the panel goes away, so no virtual display is
    // kept beside an active panel.
    a.suppressVirtualDisplay = builtinActive && (mirrorVetoed || !lidClosed.has_value());
    return a;
}

void MenuController::applyStack(bool engaged) {
    const SleepStack::State before = stack.snapshot();
    const StackArguments args = stackArguments(lidMonitor.isClosed, hasBuiltinDisplayOnline(), before.virtualDisplay,
                                               Settings::virtualDisplayEnabled(), mirrorVetoed, hasRealExternalDisplay());
    // Read before the call: the virtual display coming or going may switch the panel's mode.
    const auto reference = builtinNativeMode();

    const bool restarted = stack.apply(engaged, args.keepScreenOn, args.hasExternalDisplay,
                                       args.suppressVirtualDisplay, builtinModeTable());

    const bool after = stack.snapshot().virtualDisplay;
    if (after != before.virtualDisplay) {
        armTopologyYankWatch(reference, before.virtualDisplay ? "phantom teardown" : "phantom arrival");
    } else if (restarted) {
        armTopologyYankWatch(lastBuiltinMode, "phantom respawn (mode-table upgrade)");
    }
}

// ---------------------------------------------------------------- settling and passes

void MenuController::handleDisplayChange() {
    // The virtual display may outlive the setting (the only screen under a shut lid): a real screen
    // arriving makes it unnecessary, and only a pass takes it away.
    if (active && (Settings::virtualDisplayEnabled() || stack.snapshot().virtualDisplay)) scheduleScreenPolicyReapply();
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

std::optional<std::string> MenuController::lidClosedModeFor(bool keepScreenSetting, std::optional<bool> lidClosed,
                                                            bool builtinOnline) {
    if (!keepScreenSetting || lidClosed != true) return std::nullopt;
    return std::string(builtinOnline ? "backlight-fallback" : "clamshell-off");
}

void MenuController::reapplyScreenPolicy() {
    if (!active) {
        lidClosedMode.reset();
        // Only a panel left dark by an earlier run can still be dimmed here (disengage restores
        // this run's): it comes back as soon as it can be reached, a lid opened for instance.
        builtinBacklight.apply(false);
        return;
    }
    applyStack(true);
    reconcileMirror();

    const bool online = DisplayMirror::builtinIsInOnlineList();
    const bool keepScreen = Settings::virtualDisplayEnabled();
    const bool lidClosed = lidMonitor.isClosed == true;
    lidClosedMode = lidClosedModeFor(keepScreen, lidMonitor.isClosed, online);

    // The panel back in the list after a clamshell: macOS may pair it in another mode. Only a known
    // change from offline counts, not the first pass after launch. A watch whose window has ended
    // covers nothing: only the check below would clear it, too late for this event.
    const bool watchLive = topologyYankWatch && now() < topologyYankWatch->until;
    if (online && builtinWasOnline == false && stack.snapshot().virtualDisplay && !watchLive)
        armTopologyYankWatch(lastBuiltinMode, "lid-open re-pairing");
    builtinWasOnline = online;

    runTopologyYankCheck();

    // While a watch waits on another reference, the mode now may be the unwanted one: the last good
    // mode stays as it was.
    if (const auto current = builtinNativeMode())
        if (!topologyYankWatch || topologyYankWatch->reference == *current) lastBuiltinMode = current;

    if (lidClosedMode == "clamshell-off" && lastBuiltinMode) {
        if (const auto phantom = DisplayMirror::phantomDisplayID()) {
            const auto& m = *lastBuiltinMode;
            const bool pinned = DisplayMirror::setLogicalMode(*phantom, static_cast<int>(m.pointsWide),
                                                              static_cast<int>(m.pointsHigh),
                                                              static_cast<int>(m.pixelsWide),
                                                              static_cast<int>(m.pixelsHigh));
            platform::logLine("[Tovrel] phantom pin " + size(m) + "@2x: " + (pinned ? "ok" : "FAILED"));
        }
    }

    // At every pass: false restores a dimmed panel and does nothing otherwise.
    builtinBacklight.apply(active && keepScreen && lidClosed && online);
    publishStatus();
}

void MenuController::reconcileMirror() {
    if (!active || !Settings::virtualDisplayEnabled() || mirrorVetoed || hasRealExternalDisplay() ||
        lidMonitor.isClosed == true)
        return;
    const auto builtin = builtinDisplayID();
    if (!builtin) return;

    const auto phantom = DisplayMirror::phantomDisplayID();
    if (!phantom) {
        // None is expected while the stack holds no virtual display.
        if (stack.snapshot().virtualDisplay) retryOrVeto("phantom never appeared in display list");
        return;
    }
    if (DisplayMirror::isMirrored(*phantom)) {
        mirrorRetries = 0;
        return;
    }

    const auto before = readMode(*builtin);
    const bool mirrored = DisplayMirror::mirror(*phantom, *builtin);
    const auto after = readMode(*builtin);
    if (!mirrored) {
        retryOrVeto("mirror call kept failing");
        return;
    }
    if (before && after) {
        if (modesMatch(triple(*before), triple(*after))) {
            mirrorRetries = 0;
        } else {
            // A mirror that costs the user their resolution is not worth keeping: no retry.
            (void)DisplayMirror::unmirror(*phantom);
            vetoMirror("mirroring changed the built-in's resolution");
        }
        return;
    }
    // Without both modes there is no telling whether mirroring moved the panel: undone, tried again.
    (void)DisplayMirror::unmirror(*phantom);
    retryOrVeto("built-in mode unreadable at establishment");
}

// A failed mirroring attempt: tried again with the next settled pass until MIRROR_MAX_RETRIES
// attempts have failed in a row, after which mirroring is given up for the engagement.
void MenuController::retryOrVeto(const std::string& reason) {
    if (mirrorRetries < MIRROR_MAX_RETRIES) {
        ++mirrorRetries;
        scheduleScreenPolicyReapply();
    } else {
        vetoMirror(reason);
    }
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

// ---------------------------------------------------------------- the kept backlight level

std::string MenuController::backlightFileURL() {
    return Files::join(Files::homeDirectory(), ".tovrel/backlight.json");
}

void MenuController::resumeBacklightPeriod() {
    builtinBacklight.onPeriodChange = keepBacklightLevel;
    const std::string path = backlightFileURL();
    // Opened as every file under the user's folders is: a FIFO at the name cannot hold the launch.
    int error = 0;
    const auto file = platform::RegularFile::open(path, /*followLink=*/false, &error);
    if (!file) {
        if (error == ENOENT || error == ENOTDIR) return;
        const std::string what = error == EISDIR   ? "a folder"
                                 : error == EINVAL ? "not a regular file"
                                                   : std::string("unreadable (") + std::strerror(error) + ")";
        platform::logLine("[Tovrel] BuiltinBacklight: " + path + " is " + what + "; left alone, no level restored");
        return;
    }
    // The file exists only while a panel is dimmed: one whose level cannot be read still means a
    // dark panel, which then comes back at the fallback level.
    builtinBacklight.resumeDimmed(keptBacklightLevel(*file));
    // With the panel away (a closed lid) the period stays open, and the file with it, until a
    // later restore reaches the panel.
    builtinBacklight.apply(false);
}

// ---------------------------------------------------------------- resolution-change watch

void MenuController::armTopologyYankWatch(const std::optional<VirtualDisplay::Mode>& reference,
                                          const std::string& event) {
    // With a real external screen attached a resolution change is not watched.
    if (hasRealExternalDisplay()) {
        topologyYankWatch.reset();
        return;
    }
    const double t = now();
    if (!reference) {
        if (topologyYankWatch && t >= topologyYankWatch->until) topologyYankWatch.reset();
        return;
    }
    // Of several quick events, the mode from before the first stays the one compared.
    const VirtualDisplay::Mode kept =
        topologyYankWatch && t < topologyYankWatch->until ? topologyYankWatch->reference : *reference;
    topologyYankWatch = TopologyYankWatch{kept, event, t + TOPOLOGY_YANK_WINDOW_SECS};
    // Never cancelled: a check that finds no watch does nothing.
    for (double after : kTopologyYankChecks)
        platform::MainQueue::asyncAfter(after, weakly([](MenuController& self) { self.runTopologyYankCheck(); }));
}

void MenuController::runTopologyYankCheck() {
    if (!topologyYankWatch) return;
    if (now() >= topologyYankWatch->until || hasRealExternalDisplay()) {
        topologyYankWatch.reset();
        return;
    }
    // Unreadable or unchanged: the watch stays, so later checks and passes can still see a change.
    const auto current = builtinNativeMode();
    if (!current || *current == topologyYankWatch->reference) return;
    // The user is changing the resolution themselves.
    const auto front = ui::Workspace::shared().frontmostApplication();
    if (front && front->bundleIdentifier == kSystemSettingsBundleID) {
        topologyYankWatch.reset();
        return;
    }
    const TopologyYankWatch watch = *topologyYankWatch;
    topologyYankWatch.reset();
    platform::logLine("[Tovrel] topology-memory yank after " + watch.event + ": built-in " + size(watch.reference) +
                      " -> " + size(*current) + " (read-only: notified, not undone)");
    notifyResolutionYank(watch.reference, *current);
}

void MenuController::notifyResolutionYank(const VirtualDisplay::Mode& from, const VirtualDisplay::Mode& to) {
    if (isTestMode()) return;
    // One change is offered once per run.
    if (lastNotifiedYank && lastNotifiedYank->first == from && lastNotifiedYank->second == to) return;
    // Recorded whatever the user answers, so a refused authorization is not asked again for it.
    lastNotifiedYank = std::make_pair(from, to);

    auto* center = &ui::UserNotificationCenter::current();
    // The completion runs on the centre's own thread: it holds copies and the centre, nothing of
    // the controller.
    center->requestAuthorization(
        ui::authorizationOptionAlert | ui::authorizationOptionSound,
        [center, from, to](bool granted, ui::NotificationError) {
            if (!granted) return;
            ui::NotificationContent content;
            content.title = "Your resolution was changed";
            content.body = "macOS switched the built-in display to " + std::to_string(to.pointsWide) + "×" +
                           std::to_string(to.pointsHigh) + " (you had " + std::to_string(from.pointsWide) + "×" +
                           std::to_string(from.pointsHigh) +
                           "). Pick it again in System Settings → Displays if you didn't want that.";
            center->add(ui::NotificationRequest{"tovrel.resolutionYank", content});
        });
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
    const auto mode = readMode(*id);
    if (!mode) return std::nullopt;
    return asMode(*mode);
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
        if (!m.usableForDesktopGUI || !readable(m)) continue;
        const VirtualDisplay::Mode mode = asMode(m);
        const std::string key = size(mode) + "@" + std::to_string(static_cast<long long>(std::trunc(mode.refreshRate)));
        const auto held = table.find(key);
        if (held != table.end() && held->second.pixelsWide >= mode.pixelsWide) continue;
        table[key] = mode;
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
