/*
 * Resolves the stored JSON section into a list of displays, and edits that section in place.
 * Reading goes through displays(), which fills in defaults, converts each entry and then applies
 * the lid and mirroring rules to the result without touching what is stored; find() and
 * statusList() build on it. Writing goes through section(), which first puts the section into a
 * complete shape so that the other mutators can index it directly. The references and pointers
 * handed out by the mutators point into the caller's state and last only as long as the element
 * they refer to.
 */
#include "sim/DisplayServer.h"

namespace sim::DisplayServer {
namespace {

const char* const kSection = "displays";

// Static, so that a reference to it can be returned when the state has no usable section.
const Json& emptyObject() {
    static const Json e = Json::object();
    return e;
}

const Json& sectionOf(const Json& state) {
    auto s = state.find(kSection);
    return s != state.end() && s->is_object() ? *s : emptyObject();
}

// A missing key and a parent that is not an object both give null, which fails the type test in
// each typed reader below and so selects its fallback.
const Json& member(const Json& object, const char* key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

bool boolOf(const Json& object, const char* key, bool fallback) {
    const Json& v = member(object, key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

// A number stored as floating point, such as 2.0, is not an integer here and gives the fallback.
long long intOf(const Json& object, const char* key, long long fallback) {
    const Json& v = member(object, key);
    return v.is_number_integer() ? v.get<long long>() : fallback;
}

double doubleOf(const Json& object, const char* key, double fallback) {
    const Json& v = member(object, key);
    return v.is_number() ? v.get<double>() : fallback;
}

std::string stringOf(const Json& object, const char* key, const std::string& fallback) {
    const Json& v = member(object, key);
    return v.is_string() ? v.get<std::string>() : fallback;
}

Json mode(int w, int h, int pw, int ph, double hz, bool usable = true, bool duplicate = false) {
    return Json{{"width", w},         {"height", h},         {"pixelWidth", pw},
                {"pixelHeight", ph},  {"refreshRate", hz},   {"usable", usable},
                {"duplicateLowResolution", duplicate}};
}

Json defaultBuiltin() {
    Json b = Json::object();
    b["id"] = kBuiltinID;
    b["name"] = "Built-in Retina Display";
    b["vendor"] = 1552;
    b["model"] = 41172;
    b["serial"] = 4251086178u;
    b["modes"] = defaultBuiltinModes();
    b["currentMode"] = 0;
    b["online"] = true;
    b["active"] = true;
    b["brightness"] = 0.75;
    b["brightnessService"] = true;
    b["mirrorOf"] = 0;
    return b;
}

// The stored built-in entry with every missing key filled from the defaults.
Json builtinEntry(const Json& state) {
    // The merge is one level deep: a stored key replaces its default whole. A stored "modes" array
    // with one mode therefore leaves one mode, not that one plus the default table.
    Json b = defaultBuiltin();
    const Json& stored = member(sectionOf(state), "builtin");
    if (stored.is_object())
        for (auto& [k, v] : stored.items()) b[k] = v;
    return b;
}

Display fromEntry(const Json& e, Kind kind) {
    Display d;
    d.kind = kind;
    d.id = static_cast<DisplayID>(intOf(e, "id", 0));
    d.name = stringOf(e, "name", "");
    d.vendor = static_cast<std::uint32_t>(intOf(e, "vendor", 0));
    // Virtual displays store their model number under "product", the other kinds under "model".
    d.model = static_cast<std::uint32_t>(intOf(e, kind == Kind::virtualDisplay ? "product" : "model", 0));
    d.serial = static_cast<std::uint32_t>(intOf(e, "serial", 0));
    d.mirrorOf = static_cast<DisplayID>(intOf(e, "mirrorOf", 0));
    const Json& modes = member(e, "modes");
    if (modes.is_array()) {
        for (const auto& m : modes) {
            // The size before the push is the new mode's index, so modeNumber equals its position
            // in the list, and the two vectors stay the same length.
            d.modes.push_back(modeFromJson(m, static_cast<std::uint32_t>(d.modes.size())));
            d.duplicateLowResolution.push_back(boolOf(m, "duplicateLowResolution", false));
        }
    }
    // An index outside the list leaves currentMode empty: with the eight default modes 7 is
    // accepted, while 8 or -1 gives no current mode.
    long long current = intOf(e, "currentMode", 0);
    if (current >= 0 && static_cast<std::size_t>(current) < d.modes.size())
        d.currentMode = static_cast<std::size_t>(current);
    return d;
}

}  // namespace

bool lidClosed(const Json& state) { return readBool(state, "lid", "closed", false); }

// Counts the stored entries as they are, including one without an id, which displays() would leave
// out.
int externalDisplayCount(const Json& state) {
    const Json& ext = member(sectionOf(state), "external");
    return ext.is_array() ? static_cast<int>(ext.size()) : 0;
}

std::vector<Json> defaultBuiltinModes() {
    // A 14-inch panel as the system lists it: scaled modes at two pixels per point, one with a
    // second refresh rate, one without a refresh rate, the native size not usable for the desktop,
    // and one-pixel-per-point duplicates.
    return {
        mode(1512, 982, 3024, 1964, 120.0),
        mode(1512, 982, 3024, 1964, 60.0),
        mode(1800, 1169, 3600, 2338, 120.0),
        mode(1352, 878, 2704, 1756, 120.0),
        mode(1147, 745, 2294, 1490, 0.0),
        mode(3024, 1964, 3024, 1964, 120.0, false),
        mode(1512, 982, 1512, 982, 120.0, true, true),
        mode(1352, 878, 1352, 878, 120.0, true, true),
    };
}

DisplayMode modeFromJson(const Json& m, std::uint32_t modeNumber) {
    DisplayMode mode;
    mode.modeNumber = modeNumber;
    mode.width = intOf(m, "width", 0);
    mode.height = intOf(m, "height", 0);
    mode.pixelWidth = intOf(m, "pixelWidth", 0);
    mode.pixelHeight = intOf(m, "pixelHeight", 0);
    mode.refreshRate = doubleOf(m, "refreshRate", 0.0);
    mode.usableForDesktopGUI = boolOf(m, "usable", true);
    return mode;
}

Json modeToJson(const DisplayMode& m, bool duplicateLowResolution) {
    return Json{{"width", m.width},
                {"height", m.height},
                {"pixelWidth", m.pixelWidth},
                {"pixelHeight", m.pixelHeight},
                {"refreshRate", m.refreshRate},
                {"usable", m.usableForDesktopGUI},
                {"duplicateLowResolution", duplicateLowResolution}};
}

// Works in three passes whose order matters: collect the displays, settle whether the panel is
// online (which depends on how many others were found), then settle mirroring (which depends on
// who is online).
std::vector<Display> displays(const Json& state) {
    std::vector<Display> out;
    const Json builtin = builtinEntry(state);
    Display b = fromEntry(builtin, Kind::builtin);
    // The panel's id is fixed, whatever the stored entry says.
    b.id = kBuiltinID;
    out.push_back(std::move(b));

    const Json& sec = sectionOf(state);
    for (const char* key : {"external", "virtual"}) {
        const Json& list = member(sec, key);
        if (!list.is_array()) continue;
        for (const auto& e : list) {
            Display d = fromEntry(e, key[0] == 'e' ? Kind::external : Kind::virtualDisplay);
            // Zero means "no display" in mirrorOf, so an entry with that id could not be told from
            // none.
            if (d.id == 0) continue;
            d.online = d.active = true;
            out.push_back(std::move(d));
        }
    }
    // Under a closed lid the panel goes offline, unless it may stay as the only screen and is.
    Display& panel = out.front();
    // Virtual displays count as company too. With the lid closed, "closedLidOnline" true and one
    // virtual display, the size is 2 and the panel goes offline.
    const bool alone = out.size() == 1;
    const bool lidLetsItOn = !lidClosed(state) || (alone && boolOf(builtin, "closedLidOnline", false));
    panel.online = lidLetsItOn && boolOf(builtin, "online", true);
    panel.active = panel.online && boolOf(builtin, "active", true);
    // A mirror set dissolves while its master is offline (the built-in panel under a closed lid).
    for (auto& d : out) {
        // Only this resolved copy is cleared. If display 2 mirrors panel 1 and the lid closes, it
        // reads as standing alone, but its stored mirrorOf stays 1 and takes effect again once the
        // panel is back online.
        if (!d.online) d.mirrorOf = 0;
        if (d.mirrorOf == 0) continue;
        bool masterOnline = false;
        // The master must be another display in the list: an unknown id, or a display naming
        // itself, counts as no master.
        for (const auto& m : out)
            if (m.id == d.mirrorOf && m.online && m.id != d.id) masterOnline = true;
        if (!masterOnline) d.mirrorOf = 0;
    }
    return out;
}

std::optional<Display> find(const Json& state, DisplayID id) {
    for (auto& d : displays(state))
        if (d.id == id) return d;
    return std::nullopt;
}

double builtinBrightness(const Json& state) { return doubleOf(builtinEntry(state), "brightness", 0.75); }

bool brightnessServicePresent(const Json& state) {
    return boolOf(builtinEntry(state), "brightnessService", true);
}

// Missing or wrongly typed parts are replaced by empty ones. The built-in entry is rebuilt on each
// call, so a reference into its contents, such as its modes, must be taken after the last call.
Json& section(Json& state) {
    if (!state.is_object()) state = Json::object();
    Json& sec = state[kSection];
    if (!sec.is_object()) sec = Json::object();
    sec["builtin"] = builtinEntry(state);
    if (!sec["external"].is_array()) sec["external"] = Json::array();
    if (!sec["virtual"].is_array()) sec["virtual"] = Json::array();
    if (!sec["armed"].is_object()) sec["armed"] = Json::object();
    return sec;
}

// The result points into the state; adding or removing displays in the same array can invalidate
// it.
Json* entry(Json& state, DisplayID id) {
    Json& sec = section(state);
    if (id == kBuiltinID) return &sec["builtin"];
    for (const char* key : {"external", "virtual"})
        for (auto& e : sec[key])
            if (intOf(e, "id", 0) == static_cast<long long>(id)) return &e;
    return nullptr;
}

// The advanced counter is stored with the state, so an id is not handed out again after its
// display goes. An empty state gives 2 and stores 3; a stored counter of 1 or less is raised to 2
// first, keeping clear of the panel's id.
DisplayID allocateID(Json& state) {
    Json& sec = section(state);
    long long next = intOf(sec, "nextID", kBuiltinID + 1);
    if (next <= kBuiltinID) next = kBuiltinID + 1;
    sec["nextID"] = next + 1;
    return static_cast<DisplayID>(next);
}

// A fault armed with a different value stays armed for the step it names.
bool takeFault(Json& state, const std::string& name, const std::string& value) {
    Json& armed = section(state)["armed"];
    auto it = armed.find(name);
    if (it == armed.end() || !it->is_string() || it->get<std::string>() != value) return false;
    armed.erase(it);
    return true;
}

void arrangementChanged(Json& state, Cue cue) {
    Json& sec = section(state);
    Json& armed = sec["armed"];
    auto it = armed.find("resolutionShift");
    if (it == armed.end()) return;
    const std::string at = stringOf(*it, "at", "");
    // Returning before the erase keeps a shift that waits for the other cue armed. An empty or
    // missing "at" matches both cues.
    if (!at.empty() && at != (cue == Cue::lidOpen ? "lid-open" : "configuration")) return;
    // Copied because the erase destroys the element. The shift is used up here even if no mode
    // matches below.
    const Json shift = *it;
    armed.erase(it);
    Json& builtin = sec["builtin"];
    const Json& modes = builtin["modes"];
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const Json& m = modes[i];
        // The differing fallbacks, -1 and -2, keep a missing size from matching another missing
        // size. With the default table, 1512 x 982 selects index 0, the 120 Hz mode, ahead of
        // index 1; 3024 x 1964 selects nothing because that mode is not usable, so the current
        // mode stays.
        if (intOf(m, "width", -1) == intOf(shift, "width", -2) && intOf(m, "height", -1) == intOf(shift, "height", -2) &&
            boolOf(m, "usable", true) && !boolOf(m, "duplicateLowResolution", false)) {
            builtin["currentMode"] = static_cast<long long>(i);
            return;
        }
    }
}

void lidChanged(Json& state, bool closed) {
    if (closed) return;
    if (takeFault(state, "reopenMirror", "drop")) {
        Json& sec = section(state);
        // The stored links have to be cleared, because displays() merely hid them while the lid
        // was closed and they would otherwise return with the panel.
        for (const char* key : {"external", "virtual"})
            for (auto& e : sec[key])
                if (e.is_object() && intOf(e, "mirrorOf", 0) == static_cast<long long>(kBuiltinID)) e["mirrorOf"] = 0;
    }
    arrangementChanged(state, Cue::lidOpen);
}

Json statusList(const Json& state) {
    static const char* const kinds[] = {"builtin", "external", "virtual"};
    Json list = Json::array();
    for (const auto& d : displays(state)) {
        Json e = Json::object();
        e["id"] = d.id;
        // Indexed by the numeric value of Kind, so the names must keep the order of the
        // enumerators.
        e["kind"] = kinds[static_cast<int>(d.kind)];
        e["name"] = d.name;
        e["vendor"] = d.vendor;
        e["serial"] = d.serial;
        e["online"] = d.online;
        e["active"] = d.active;
        e["mirrorOf"] = d.mirrorOf;
        if (d.currentMode) {
            Json m = modeToJson(d.modes[*d.currentMode], false);
            m.erase("duplicateLowResolution");
            e["mode"] = std::move(m);
        } else {
            e["mode"] = nullptr;
        }
        list.push_back(std::move(e));
    }
    return list;
}

}  // namespace sim::DisplayServer
