#pragma once
// The display lists, modes, mode switch and configuration transactions of platform/Displays.h over
// the simulated Mac's display server (sim/DisplayServer.h).
//
// Lists and queries read the shared machine state at each call, so displays attached or detached by
// `simmac` from another process show at once. A configuration transaction lives in this object until
// it is completed or cancelled, as it lives in the calling process on the real system; completing it
// applies every recorded mirror change in one update of the machine state, or none of them. The
// faults armed in the state ("armed" / "configuration", "resolutionShift") fire here.
//
// Thread safety: main thread only. Failure: a machine state that cannot be written makes the
// changing calls answer DisplayError::failure.

#include "platform/Displays.h"

#include <map>
#include <utility>
#include <vector>

namespace sim {

class SimDisplays : public platform::Displays {
public:
    using DisplayError = platform::DisplayError;
    using DisplayID = platform::DisplayID;
    using DisplayMode = platform::DisplayMode;
    using DisplayConfigRef = platform::DisplayConfigRef;

    DisplayError getOnlineDisplayList(std::span<DisplayID> room, std::uint32_t& count) override;
    DisplayError getActiveDisplayList(std::span<DisplayID> room, std::uint32_t& count) override;
    bool isBuiltin(DisplayID display) override;
    std::uint32_t vendorNumber(DisplayID display) override;
    std::uint32_t modelNumber(DisplayID display) override;
    std::uint32_t serialNumber(DisplayID display) override;
    std::string localizedName(DisplayID display) override;
    DisplayID mirrorsDisplay(DisplayID display) override;
    std::optional<DisplayMode> copyDisplayMode(DisplayID display) override;
    std::optional<std::vector<DisplayMode>> copyAllDisplayModes(DisplayID display,
                                                                bool showDuplicateLowResolutionModes) override;
    DisplayError setDisplayMode(DisplayID display, const DisplayMode& mode) override;
    DisplayError beginConfiguration(DisplayConfigRef& config) override;
    DisplayError configureMirrorOfDisplay(DisplayConfigRef config, DisplayID display, DisplayID master) override;
    DisplayError completeConfiguration(DisplayConfigRef config, platform::ConfigureOption option) override;
    DisplayError cancelConfiguration(DisplayConfigRef config) override;
    // Once per change of the arrangement: displays coming or going, on or off line, active or not,
    // their current modes and mirroring. Brightness is not part of it.
    std::unique_ptr<platform::EventSource> createReconfigurationSource(std::function<void()> callback) override;

    // For tests: transactions begun and neither completed nor cancelled, and the option of the last
    // completed one.
    std::size_t openConfigurationCount() const { return configs_.size(); }
    std::optional<platform::ConfigureOption> lastCompleteOption() const { return lastOption_; }

private:
    DisplayError list(std::span<DisplayID> room, std::uint32_t& count, bool activeOnly);

    // Recorded mirror changes (display, master) per open transaction.
    std::map<DisplayConfigRef, std::vector<std::pair<DisplayID, DisplayID>>> configs_;
    DisplayConfigRef nextConfig_ = 1;
    std::optional<platform::ConfigureOption> lastOption_;
};

// Consumes the armed fault `name` == `value` in the machine state; true when it was armed. Reads
// first, so that an unarmed call does not rewrite the state.
bool consumeDisplayFault(const char* name, const char* value);

}  // namespace sim
