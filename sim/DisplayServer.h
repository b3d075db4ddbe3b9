#pragma once
// The simulated Mac's display server: the "displays" section of the machine state (sim/Machine.h)
// and the rules every display implementation and `simmac` read it by.
//
// Keys of state["displays"] (every one optional; a missing key reads as its default):
//   "builtin": object, the built-in panel:
//       "id" 1, "name" "Built-in Retina Display", "vendor", "model", "serial" (numbers),
//       "modes" (array of mode objects, default the table in defaultBuiltinModes()),
//       "currentMode" (index into "modes", default 0),
//       "online" / "active" (Booleans, default true; the panel is online only while the lid is open,
//           whatever "online" says, and active only while online),
//       "closedLidOnline" (Boolean, default false: a closed lid still takes the panel offline; true:
//           it stays online while no other display is online, as the only screen of a Mac kept
//           awake with its lid shut),
//       "brightness" (number 0..1, default 0.75), "brightnessService" (Boolean, default true: the
//           private brightness library is present),
//       "mirrorOf" (id of the display it mirrors, 0 or missing: none).
//   "external": array of objects, one per attached external display (an entry exists exactly while
//       the display is attached, and an attached external display is online and active):
//       "id", "name", "vendor", "model", "serial", "modes", "currentMode", "mirrorOf".
//       Code that counts real external displays (the sleep oracle's clamshell rule) counts this
//       array: externalDisplayCount(). Virtual displays are never in it.
//   "virtual": array of objects, one per virtual display made by a process, with that process's
//       "pid"/"pidStart" so it disappears with its maker: "id", "name", "vendor", "product",
//       "serial", "maxPixelsWide", "maxPixelsHigh", "widthMillimeters", "heightMillimeters",
//       "hiDPI", "modes" (empty until settings are applied), "currentMode", "mirrorOf".
//   "nextID": the next display id to hand out (ids are never reused within a root).
//   "armed": one-shot faults, each cleared when it fires:
//       "configuration": "begin" | "mirror" | "complete" (that step of the next configuration
//           transaction fails),
//       "virtualDisplay": "create" | "settings" (the next virtual display cannot be created /
//           refuses its settings),
//       "resolutionShift": {"width": W, "height": H, "at": CUE} (at the next change of the
//           arrangement, the built-in panel switches to its first usable mode of W x H points; CUE
//           "configuration" is a completed configuration or a virtual display appearing or
//           disappearing, "lid-open" the panel coming back when the lid opens (the re-pairing), and
//           a missing "at" the next of either),
//       "reopenMirror": "drop" (at the next opening of the lid the mirror sets of the built-in
//           panel do not come back: the displays that mirrored it stand alone; without it they
//           come back as they were).
// A mode object: "width", "height" (points), "pixelWidth", "pixelHeight", "refreshRate" (may be 0),
// "usable" (usable for the desktop), "duplicateLowResolution" (listed only when duplicates are asked
// for).
//
// The lid is the power area's state["lid"]["closed"] (sim/PowerState.h); a closed lid takes the
// built-in panel offline (see "closedLidOnline"). Whoever opens or closes the lid calls lidChanged()
// in the same update, so the display server reacts to it.
//
// Thread safety: pure functions of the state passed in; any thread.

#include "platform/Displays.h"
#include "sim/Machine.h"

#include <optional>
#include <string>
#include <vector>

namespace sim::DisplayServer {

using platform::DisplayID;
using platform::DisplayMode;

constexpr DisplayID kBuiltinID = 1;

enum class Kind { builtin, external, virtualDisplay };

// One display as the window server sees it now.
struct Display {
    DisplayID id = 0;
    Kind kind = Kind::builtin;
    std::string name;
    std::uint32_t vendor = 0, model = 0, serial = 0;
    bool online = false;
    bool active = false;
    DisplayID mirrorOf = 0;  // only while the master is online
    std::vector<DisplayMode> modes;           // every mode, duplicates included, in list order
    std::vector<bool> duplicateLowResolution;  // per mode
    std::optional<std::size_t> currentMode;   // index into modes
};

bool lidClosed(const Json& state);
int externalDisplayCount(const Json& state);

// Every known display: the built-in panel first, then external, then virtual displays in the order
// they appeared. Offline displays are included (online false).
std::vector<Display> displays(const Json& state);
std::optional<Display> find(const Json& state, DisplayID id);

// The built-in brightness, and whether the brightness library is present.
double builtinBrightness(const Json& state);
bool brightnessServicePresent(const Json& state);

std::vector<Json> defaultBuiltinModes();
DisplayMode modeFromJson(const Json& mode, std::uint32_t modeNumber);
Json modeToJson(const DisplayMode& mode, bool duplicateLowResolution);

// Mutation helpers, for use inside Machine::update().
// The section, created with the built-in panel written out in full, so it can be changed in place.
Json& section(Json& state);
// The stored entry of a display (built-in, external or virtual), or nullptr.
Json* entry(Json& state, DisplayID id);
DisplayID allocateID(Json& state);
// Consumes the armed fault `name` when it has the value `value`; true when it did.
bool takeFault(Json& state, const std::string& name, const std::string& value);
// What changed the arrangement, for an armed resolution shift that waits for one of them.
enum class Cue { configuration, lidOpen };
// The arrangement changed: fires an armed resolution shift that waits for this cue (or any).
void arrangementChanged(Json& state, Cue cue = Cue::configuration);
// The lid was just opened or closed (the state already says so). Opening re-pairs the built-in
// panel: an armed "reopenMirror" drops its mirror sets, and a resolution shift may fire.
void lidChanged(Json& state, bool closed);

// The list shown by `simmac status` and `simmac displays`: one object per known display with "id",
// "kind" ("builtin", "external", "virtual"), "name", "vendor", "serial", "online", "active",
// "mirrorOf" (0: none) and "mode" (the current mode object without "duplicateLowResolution", or null).
Json statusList(const Json& state);

}  // namespace sim::DisplayServer
