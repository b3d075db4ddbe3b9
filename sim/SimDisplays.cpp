/*
 * Answers display queries from the simulated state and changes modes and mirroring in it. Queries
 * read the state anew on each call, so two calls in a row may see different arrangements.
 * Mirroring goes through a transaction: begin hands out a handle, configure records changes in
 * memory under it, and complete applies them in one update or cancel drops them. Faults armed in
 * the state can make a step of the transaction fail.
 */
#include "sim/SimDisplays.h"

#include "sim/DisplayServer.h"
#include "sim/StateEventSource.h"

namespace sim {
namespace {

using platform::DisplayError;
using platform::DisplayID;
namespace DS = DisplayServer;

std::optional<DS::Display> findDisplay(DisplayID id) { return DS::find(Machine::read(), id); }

bool isOnline(const Json& state, DisplayID id) {
    auto d = DS::find(state, id);
    return d && d->online;
}

}  // namespace

// Looks before writing, so the usual case of no armed fault costs one read and no update. The
// answer then comes from takeFault inside the update, because another process may have taken the
// fault between the two.
bool consumeDisplayFault(const char* name, const char* value) {
    const Json state = Machine::read();
    auto sec = state.find("displays");
    if (sec == state.end() || !sec->is_object()) return false;
    auto armed = sec->find("armed");
    if (armed == sec->end() || !armed->is_object()) return false;
    auto it = armed->find(name);
    if (it == armed->end() || *it != value) return false;
    bool taken = false;
    try {
        Machine::update([&](Json& s) { taken = DS::takeFault(s, name, value); });
    } catch (const std::exception&) {
        // An unwritable state cannot disarm the fault; it still fires, as armed.
        return true;
    }
    return taken;
}

DisplayError SimDisplays::list(std::span<DisplayID> room, std::uint32_t& count, bool activeOnly) {
    std::vector<DisplayID> ids;
    for (const auto& d : DS::displays(Machine::read()))
        if (activeOnly ? d.active : d.online) ids.push_back(d.id);
    // An empty room asks only how many displays there are. Otherwise the count is the number
    // written: with three displays and room for two, it is 2.
    if (room.empty()) {
        count = static_cast<std::uint32_t>(ids.size());
        return DisplayError::success;
    }
    std::size_t n = std::min(room.size(), ids.size());
    for (std::size_t i = 0; i < n; ++i) room[i] = ids[i];
    count = static_cast<std::uint32_t>(n);
    return DisplayError::success;
}

DisplayError SimDisplays::getOnlineDisplayList(std::span<DisplayID> room, std::uint32_t& count) {
    return list(room, count, false);
}

DisplayError SimDisplays::getActiveDisplayList(std::span<DisplayID> room, std::uint32_t& count) {
    return list(room, count, true);
}

bool SimDisplays::isBuiltin(DisplayID display) {
    auto d = findDisplay(display);
    return d && d->kind == DS::Kind::builtin;
}

std::uint32_t SimDisplays::vendorNumber(DisplayID display) {
    auto d = findDisplay(display);
    return d ? d->vendor : 0;
}

std::uint32_t SimDisplays::modelNumber(DisplayID display) {
    auto d = findDisplay(display);
    return d ? d->model : 0;
}

std::uint32_t SimDisplays::serialNumber(DisplayID display) {
    auto d = findDisplay(display);
    return d ? d->serial : 0;
}

std::string SimDisplays::localizedName(DisplayID display) {
    auto d = findDisplay(display);
    return d ? d->name : std::string();
}

platform::DisplayID SimDisplays::mirrorsDisplay(DisplayID display) {
    auto d = findDisplay(display);
    return d ? d->mirrorOf : platform::kNullDisplay;
}

std::optional<platform::DisplayMode> SimDisplays::copyDisplayMode(DisplayID display) {
    auto d = findDisplay(display);
    // A display that is offline or has no current mode gives nullopt, the same as an unknown one.
    if (!d || !d->online || !d->currentMode) return std::nullopt;
    return d->modes[*d->currentMode];
}

std::optional<std::vector<platform::DisplayMode>> SimDisplays::copyAllDisplayModes(DisplayID display,
                                                                                  bool showDuplicates) {
    auto d = findDisplay(display);
    if (!d || !d->online) return std::nullopt;
    std::vector<DisplayMode> out;
    // duplicateLowResolution runs parallel to modes, so both are read with the same index. Modes
    // left out here keep their own numbers in the others, which setDisplayMode relies on.
    for (std::size_t i = 0; i < d->modes.size(); ++i)
        if (showDuplicates || !d->duplicateLowResolution[i]) out.push_back(d->modes[i]);
    return out;
}

DisplayError SimDisplays::setDisplayMode(DisplayID display, const DisplayMode& mode) {
    // Each early return in the update leaves this answer standing; success is set only after the
    // new mode is stored.
    DisplayError result = DisplayError::illegalArgument;
    try {
        Machine::update([&](Json& state) {
            auto d = DS::find(state, display);
            if (!d || !d->online) return;
            // The mode must be one this display lists, as a mode copied from it is.
            if (mode.modeNumber >= d->modes.size()) return;
            DisplayMode listed = d->modes[mode.modeNumber];
            // The whole mode is compared, so a mode taken from another display is refused even
            // when its number happens to be in range here.
            if (listed != mode) return;
            Json* e = DS::entry(state, display);
            if (!e) return;
            (*e)["currentMode"] = mode.modeNumber;
            result = DisplayError::success;
        });
    } catch (const std::exception&) {
        return DisplayError::failure;
    }
    return result;
}

DisplayError SimDisplays::beginConfiguration(DisplayConfigRef& config) {
    // Cleared first, so a failed begin leaves the caller with 0 and opens no transaction.
    config = 0;
    if (consumeDisplayFault("configuration", "begin")) return DisplayError::failure;
    config = nextConfig_++;
    // Indexing inserts an empty change list, which is what marks the handle as open for the later
    // calls.
    configs_[config];
    return DisplayError::success;
}

DisplayError SimDisplays::configureMirrorOfDisplay(DisplayConfigRef config, DisplayID display, DisplayID master) {
    auto it = configs_.find(config);
    if (it == configs_.end()) return DisplayError::illegalArgument;
    // Comes after the handle check, so a call with an unknown handle does not use up an armed
    // fault. A failure here records nothing and leaves the transaction open.
    if (consumeDisplayFault("configuration", "mirror")) return DisplayError::failure;
    const Json state = Machine::read();
    if (!isOnline(state, display) || display == master) return DisplayError::illegalArgument;
    // The null display as master stands for ending mirroring, so it is exempt from the online
    // check.
    if (master != platform::kNullDisplay && !isOnline(state, master)) return DisplayError::illegalArgument;
    // Only noted for now; the state is untouched until completeConfiguration().
    it->second.emplace_back(display, master);
    return DisplayError::success;
}

DisplayError SimDisplays::completeConfiguration(DisplayConfigRef config, platform::ConfigureOption option) {
    auto it = configs_.find(config);
    if (it == configs_.end()) return DisplayError::illegalArgument;
    // Completing closes the transaction whatever the outcome, as on the real system.
    const auto changes = std::move(it->second);
    configs_.erase(it);
    DisplayError result = DisplayError::success;
    try {
        Machine::update([&](Json& state) {
            if (DS::takeFault(state, "configuration", "complete")) {
                result = DisplayError::failure;
                return;
            }
            // All or nothing: a display that went away since it was recorded fails the whole change.
            for (const auto& [display, master] : changes) {
                if (!isOnline(state, display) || (master != platform::kNullDisplay && !isOnline(state, master))) {
                    result = DisplayError::cannotComplete;
                    return;
                }
            }
            // Changes are applied in the order they were recorded, so the last one for a display
            // wins.
            for (const auto& [display, master] : changes) (*DS::entry(state, display))["mirrorOf"] = master;
            // An empty transaction succeeds without being counted as a change of arrangement.
            if (!changes.empty()) DS::arrangementChanged(state);
        });
    } catch (const std::exception&) {
        return DisplayError::failure;
    }
    if (result == DisplayError::success) lastOption_ = option;
    return result;
}

DisplayError SimDisplays::cancelConfiguration(DisplayConfigRef config) {
    // Dropping the recorded changes is enough, as none has reached the state. A handle already
    // completed or cancelled is no longer in the map and gives illegalArgument.
    return configs_.erase(config) ? DisplayError::success : DisplayError::illegalArgument;
}

std::unique_ptr<platform::EventSource> SimDisplays::createReconfigurationSource(std::function<void()> callback) {
    return StateEventSource::make(
        [](const Json& state) {
            // Boils the state down to the parts that make up an arrangement: identity, online and
            // active flags, mirroring, and the mode's sizes and refresh rate. Other details, such
            // as a display's name, are left out of it.
            Json arrangement = Json::array();
            for (const DisplayServer::Display& d : DisplayServer::displays(state)) {
                Json mode = nullptr;
                // A missing or out-of-range mode index is shown as null, which keeps the entry in
                // place with its other values.
                if (d.currentMode && *d.currentMode < d.modes.size()) {
                    const DisplayMode& m = d.modes[*d.currentMode];
                    mode = Json::array({m.width, m.height, m.pixelWidth, m.pixelHeight, m.refreshRate});
                }
                arrangement.push_back(Json::array({d.id, d.online, d.active, d.mirrorOf, mode}));
            }
            return arrangement;
        },
        std::move(callback));
}

}  // namespace sim
