/*
 * Models virtual displays as entries in the "virtual" list of the display server's state.
 * createDisplay() adds an entry without modes and returns an object that knows it by id,
 * applySettings() gives the entry its modes, and destroying the object removes it. The make
 * functions just build values and leave the state alone. Creating and configuring can each be made
 * to fail through a display fault.
 */
#include "sim/SimVirtualDisplays.h"

#include "sim/DisplayServer.h"
#include "sim/SimDisplays.h"

namespace sim {
namespace {

namespace DS = DisplayServer;

class SimVirtualDisplayObject : public platform::VirtualDisplayObject {
public:
    SimVirtualDisplayObject(platform::DisplayID id, std::uint32_t maxW, std::uint32_t maxH)
        : id_(id), maxW_(maxW), maxH_(maxH) {}

    // Rebuilds the list without this display's id and keeps the other entries, even malformed
    // ones. arrangementChanged() follows the removal so that it sees the list without this
    // display. Exceptions stop here because a destructor must not let them out.
    ~SimVirtualDisplayObject() override {
        try {
            Machine::update([&](Json& state) {
                Json& list = DS::section(state)["virtual"];
                Json kept = Json::array();
                for (auto& e : list)
                    if (!e.is_object() || e.value("id", 0LL) != static_cast<long long>(id_))
                        kept.push_back(std::move(e));
                list = std::move(kept);
                DS::arrangementChanged(state);
            });
        } catch (const std::exception&) {
            // The entry carries our pid, so it still disappears when this process ends.
        }
    }

    platform::DisplayID displayID() const override { return id_; }

    bool applySettings(const platform::VirtualDisplaySettings& settings) override {
        // Taken before anything is computed, so an injected failure leaves the entry as it was.
        if (consumeDisplayFault("virtualDisplay", "settings")) return false;
        Json modes = Json::array();
        // Kept apart until all modes are read, so that they can follow the main ones in the list.
        Json duplicates = Json::array();
        for (const auto& m : settings.modes) {
            platform::DisplayMode mode;
            mode.width = m.width;
            mode.height = m.height;
            mode.refreshRate = m.refreshRate;
            // The limits are in pixels, and HiDPI needs twice the size each way. With a 3840x2160
            // limit, 1920x1080 fits as 3840x2160 pixels and also gets a 1920x1080 one-to-one
            // duplicate; 2560x1440 would need 5120x2880 and falls to the plain branch. The 64-bit
            // factor keeps the doubling from wrapping for large widths.
            if (settings.hiDPI && 2ull * m.width <= maxW_ && 2ull * m.height <= maxH_) {
                mode.pixelWidth = 2ll * m.width;
                mode.pixelHeight = 2ll * m.height;
                modes.push_back(DS::modeToJson(mode, false));
                mode.pixelWidth = m.width;
                mode.pixelHeight = m.height;
                duplicates.push_back(DS::modeToJson(mode, true));
            } else if (m.width <= maxW_ && m.height <= maxH_) {
                mode.pixelWidth = m.width;
                mode.pixelHeight = m.height;
                modes.push_back(DS::modeToJson(mode, false));
            }
        }
        // A display with no mode it can show refuses the settings.
        if (modes.empty()) return false;
        // Appended last, so index 0, which becomes the current mode below, is the first requested
        // mode that fits, in its HiDPI form if it has one.
        for (auto& d : duplicates) modes.push_back(std::move(d));
        bool applied = false;
        try {
            Machine::update([&](Json& state) {
                // The entry is looked up by id at each call, and if it is gone applied stays false
                // and the caller sees a refusal.
                Json* e = DS::entry(state, id_);
                if (!e) return;
                (*e)["hiDPI"] = settings.hiDPI;
                (*e)["modes"] = modes;
                (*e)["currentMode"] = 0;
                applied = true;
            });
        } catch (const std::exception&) {
            return false;
        }
        return applied;
    }

private:
    platform::DisplayID id_;
    std::uint32_t maxW_, maxH_;
};

}  // namespace

std::optional<platform::VirtualDisplayDescriptor> SimVirtualDisplays::makeDescriptor() {
    return platform::VirtualDisplayDescriptor{};
}

std::unique_ptr<platform::VirtualDisplayObject> SimVirtualDisplays::createDisplay(
    const platform::VirtualDisplayDescriptor& d) {
    if (consumeDisplayFault("virtualDisplay", "create")) return nullptr;
    platform::DisplayID id = 0;
    try {
        Machine::update([&](Json& state) {
            // The id is allocated in the update that stores the entry and is kept outside it for
            // the object made below.
            id = DS::allocateID(state);
            Json e = Machine::holderEntry();
            e["id"] = id;
            e["name"] = d.name;
            e["vendor"] = d.vendorID;
            e["product"] = d.productID;
            e["serial"] = d.serialNum;
            e["maxPixelsWide"] = d.maxPixelsWide;
            e["maxPixelsHigh"] = d.maxPixelsHigh;
            e["widthMillimeters"] = d.widthMillimeters;
            e["heightMillimeters"] = d.heightMillimeters;
            e["hiDPI"] = false;
            // Empty until applySettings() succeeds, so a new display has no mode to show yet.
            e["modes"] = Json::array();
            e["currentMode"] = 0;
            e["mirrorOf"] = 0;
            DS::section(state)["virtual"].push_back(std::move(e));
            DS::arrangementChanged(state);
        });
    } catch (const std::exception&) {
        return nullptr;
    }
    // Made after the entry is stored; when the update fails no object exists, and so no destructor
    // tries to remove anything.
    return std::make_unique<SimVirtualDisplayObject>(id, d.maxPixelsWide, d.maxPixelsHigh);
}

std::optional<platform::VirtualDisplaySettings> SimVirtualDisplays::makeSettings() {
    return platform::VirtualDisplaySettings{};
}

std::optional<platform::VirtualDisplayMode> SimVirtualDisplays::makeMode(std::uint32_t width, std::uint32_t height,
                                                                         double refreshRate) {
    // A size of zero is refused, while a refresh rate of zero is accepted. Whether the mode fits a
    // display is decided later, in applySettings().
    if (width == 0 || height == 0 || refreshRate < 0) return std::nullopt;
    return platform::VirtualDisplayMode{width, height, refreshRate};
}

}  // namespace sim
