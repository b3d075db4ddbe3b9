// simmac's display verbs and the "displays" and "builtinBrightness" keys of `simmac status`.

#include "sim/DisplayServer.h"
#include "sim/simmac/Commands.h"

#include <charconv>
#include <iostream>
#include <optional>

namespace sim::simmac {
namespace {

namespace DS = DisplayServer;

// One text serves every subcommand. usageError puts "usage: " in front of it, so the later lines
// are indented by seven spaces to line up with the first.
const char* const kUsage =
    "simmac displays [list]\n"
    "       simmac displays attach [WIDTHxHEIGHT [NAME]]\n"
    "       simmac displays detach ID|all\n"
    "       simmac displays fail begin|mirror|complete|virtual-create|virtual-settings|reopen-mirror\n"
    "       simmac displays shift WIDTHxHEIGHT [configuration|lid-open]\n"
    "       simmac displays builtin online|offline|active|inactive\n"
    "       simmac displays builtin closed-lid online|offline\n"
    "       simmac displays brightness LEVEL\n"
    "       simmac displays brightness-service present|missing";

// Accepts a sign-free or negative decimal number that fills the whole text. Empty text, a leading
// "+", trailing characters and overflow give none.
std::optional<long long> parseInt(const std::string& text) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// "1920x1080" -> {1920, 1080}; sizes from 1 to 16384.
std::optional<std::pair<int, int>> parseSize(const std::string& text) {
    // Splits at the first "x", so "1920x1080x2" leaves "1080x2" for the height, which parseInt
    // refuses.
    auto x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    auto w = parseInt(text.substr(0, x));
    auto h = parseInt(text.substr(x + 1));
    // The range is checked while the values are still long long, so the casts to int below cannot
    // lose anything.
    if (!w || !h || *w < 1 || *h < 1 || *w > 16384 || *h > 16384) return std::nullopt;
    return std::pair<int, int>(static_cast<int>(*w), static_cast<int>(*h));
}

// Both modes have as many pixels as points, so an attached display offers no HiDPI mode. The 60 Hz
// mode comes first.
Json externalModes(int w, int h) {
    Json modes = Json::array();
    for (double hz : {60.0, 30.0}) {
        platform::DisplayMode m;
        m.width = m.pixelWidth = w;
        m.height = m.pixelHeight = h;
        m.refreshRate = hz;
        modes.push_back(DS::modeToJson(m, false));
    }
    return modes;
}

int list() {
    std::cout << platform::writeJson(DS::statusList(Machine::read()), {.pretty = true, .escapeSlashes = false})
              << "\n";
    return 0;
}

// A name can be given only after a size. Arguments are checked in full before the update, so a
// usage error leaves the state untouched.
int attach(const std::vector<std::string>& args) {
    std::pair<int, int> size{1920, 1080};
    std::string name = "External Display";
    if (!args.empty()) {
        auto s = parseSize(args[0]);
        if (!s || args.size() > 2 || (args.size() == 2 && args[1].empty())) return usageError(kUsage);
        size = *s;
        if (args.size() == 2) name = args[1];
    }
    platform::DisplayID id = 0;
    Machine::update([&](Json& state) {
        // The id is allocated in the same update that adds the entry, so the two are stored
        // together. It is captured by reference for printing afterwards, which gives the caller
        // the value that detach takes.
        id = DS::allocateID(state);
        Json e = Json::object();
        e["id"] = id;
        e["name"] = name;
        e["vendor"] = 4268;
        e["model"] = 41268;
        // Adding the id gives displays with different ids different serial numbers, although
        // vendor and model are the same for all.
        e["serial"] = 808464432 + id;
        e["modes"] = externalModes(size.first, size.second);
        e["currentMode"] = 0;
        e["mirrorOf"] = 0;
        DS::section(state)["external"].push_back(std::move(e));
    });
    std::cout << id << "\n";
    return 0;
}

int detach(const std::vector<std::string>& args) {
    if (args.size() != 1) return usageError(kUsage);
    // An unset id stands for "all" from here on.
    std::optional<long long> id;
    if (args[0] != "all") {
        id = parseInt(args[0]);
        if (!id) return usageError(kUsage);
    }
    bool found = false;
    Machine::update([&](Json& state) {
        Json& ext = DS::section(state)["external"];
        Json kept = Json::array();
        for (auto& e : ext) {
            // With "all", every element matches, even one that is not an object. With an id,
            // malformed elements never match and are kept.
            bool match = !id || (e.is_object() && e.value("id", 0LL) == *id);
            found = found || match;
            if (!match) kept.push_back(std::move(e));
        }
        // The list is rebuilt rather than erased from during the loop, so the order of the
        // remaining displays is kept.
        ext = std::move(kept);
    });
    // Detaching "all" with nothing attached counts as done and returns 0; only a specific id that
    // was not found is a failure.
    if (!found && id) {
        std::cerr << "simmac: no external display with id " << *id << "\n";
        return 1;
    }
    return 0;
}

// Arms one fault by writing a key and value under "armed". The three configuration faults share
// one key, so "fail mirror" after "fail begin" replaces it, while faults under other keys stay
// armed.
int fail(const std::vector<std::string>& args) {
    if (args.size() != 1) return usageError(kUsage);
    const std::string& what = args[0];
    std::string key, value;
    if (what == "begin" || what == "mirror" || what == "complete") {
        key = "configuration";
        value = what;
    } else if (what == "virtual-create" || what == "virtual-settings") {
        key = "virtualDisplay";
        // Drops the eight characters of "virtual-", leaving "create" or "settings", the words the
        // virtual display faults are armed with.
        value = what.substr(8);
    } else if (what == "reopen-mirror") {
        // The next opening of the lid leaves the built-in panel's mirror sets dissolved.
        key = "reopenMirror";
        value = "drop";
    } else {
        return usageError(kUsage);
    }
    Machine::update([&](Json& state) { DS::section(state)["armed"][key] = value; });
    return 0;
}

// Checks the arguments first (status 2), then the panel's modes (status 1), and only then arms the
// shift, so neither failure changes the state.
int shift(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return usageError(kUsage);
    auto size = parseSize(args[0]);
    if (!size) return usageError(kUsage);
    // Without a cue the shift fires at the next change of either kind.
    Json shift = Json{{"width", size->first}, {"height", size->second}};
    if (args.size() == 2) {
        if (args[1] != "configuration" && args[1] != "lid-open") return usageError(kUsage);
        shift["at"] = args[1];
    }
    // Only a size the panel can take is armed, so the shift cannot silently do nothing.
    auto builtin = DS::find(Machine::read(), DS::kBuiltinID);
    bool known = false;
    // Compared in points, not pixels: a mode of 1440x900 points with 2880x1800 pixels matches
    // "1440x900" only.
    for (const auto& m : builtin->modes) known = known || (m.width == size->first && m.height == size->second);
    if (!known) {
        std::cerr << "simmac: the built-in panel has no mode of " << args[0] << " points\n";
        return 1;
    }
    Machine::update([&](Json& state) {
        DS::section(state)["armed"]["resolutionShift"] = shift;
    });
    return 0;
}

// The two-word closed-lid form is handled first because it sets a separate flag; a lone
// "closed-lid" falls through to the usage error.
int builtinFlag(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "closed-lid") {
        if (args[1] != "online" && args[1] != "offline") return usageError(kUsage);
        Machine::update([&](Json& state) { DS::section(state)["builtin"]["closedLidOnline"] = args[1] == "online"; });
        return 0;
    }
    if (args.size() != 1) return usageError(kUsage);
    const std::string& a = args[0];
    if (a != "online" && a != "offline" && a != "active" && a != "inactive") return usageError(kUsage);
    // Four words map onto two flags: "offline" stores false under "online", and "active" stores
    // true under "active". Setting one flag leaves the other as it was.
    const char* key = (a == "online" || a == "offline") ? "online" : "active";
    const bool on = a == "online" || a == "active";
    Machine::update([&](Json& state) { DS::section(state)["builtin"][key] = on; });
    return 0;
}

int brightness(const std::vector<std::string>& args) {
    if (args.size() != 1) return usageError(kUsage);
    double level = 0;
    auto [end, ec] = std::from_chars(args[0].data(), args[0].data() + args[0].size(), level);
    // The range test is negated so that "nan", which from_chars can parse, is refused too. "0.5"
    // passes, while "50%" fails on the trailing character and "50" on the range.
    if (ec != std::errc() || end != args[0].data() + args[0].size() || !(level >= 0.0 && level <= 1.0))
        return usageError(kUsage);
    Machine::update([&](Json& state) { DS::section(state)["builtin"]["brightness"] = level; });
    return 0;
}

int brightnessService(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "present" && args[0] != "missing")) return usageError(kUsage);
    // Stores a flag beside the brightness level without touching it, so the level is still there
    // when the service is made present again.
    Machine::update([&](Json& state) { DS::section(state)["builtin"]["brightnessService"] = args[0] == "present"; });
    return 0;
}

// No argument means list. "list" followed by anything matches no branch below and ends in the
// usage error.
int displays(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] == "list" && args.size() == 1)) return list();
    // Taking begin() + 1 is valid only because the empty case has already returned.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    const std::string& sub = args[0];
    if (sub == "attach") return attach(rest);
    if (sub == "detach") return detach(rest);
    if (sub == "fail") return fail(rest);
    if (sub == "shift") return shift(rest);
    if (sub == "builtin") return builtinFlag(rest);
    if (sub == "brightness") return brightness(rest);
    if (sub == "brightness-service") return brightnessService(rest);
    return usageError(kUsage);
}

// Registers while static objects are initialised, before the command line is handled. kUsage
// points to a literal and is constant-initialised, so it is ready by then.
const Registration verb(Command{"displays", kUsage, displays});

// The lambda's two parameters select the StatusContributor constructor. Both keys come from the
// state passed in, without a second read, so they describe the same moment as each other.
const Registration status([](const Json& state, Json& out) {
    out["displays"] = DS::statusList(state);
    out["builtinBrightness"] = DS::builtinBrightness(state);
});

}  // namespace
}  // namespace sim::simmac
