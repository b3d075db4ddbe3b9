// simmac's power side: the lid, the power source and the charge, and the status keys of power,
// assertions and the sleep oracle's answer.

#include "sim/simmac/Commands.h"

#include "sim/DisplayServer.h"
#include "sim/PowerState.h"
#include "sim/SleepOracle.h"

#include <charconv>

namespace sim::simmac {
namespace {

using platform::Json;

// Runs `verb ARG` where ARG must be one of two words; the state is touched only for a valid word.
int twoWordVerb(const std::vector<std::string>& args, const std::string& usage, const char* first,
                const char* second, const std::function<void(Json&, bool first)>& apply) {
    // The count is checked before args[0] is read. Because args[0] is a std::string, the
    // comparison is by content although the two words are plain pointers.
    if (args.size() != 1 || (args[0] != first && args[0] != second)) return usageError(usage);
    const bool isFirst = args[0] == first;
    // The lambda borrows isFirst and apply by reference, so it has to run before this function
    // returns.
    Machine::update([&](Json& state) { apply(state, isFirst); });
    return 0;
}

Registration lid(Command{"lid", "simmac lid open|closed", [](const std::vector<std::string>& args) {
                             return twoWordVerb(args, "simmac lid open|closed", "open", "closed",
                                                [](Json& s, bool open) {
                                                    // The old position must be read before the next line
                                                    // overwrites it. `was` means closed while `open`
                                                    // means the new position is open, so equal values
                                                    // mean a move: a closed lid (true) told "open"
                                                    // (true) has moved, while a closed lid told "closed"
                                                    // (true against false) has not.
                                                    const bool was = DisplayServer::lidClosed(s);
                                                    s["lid"]["closed"] = !open;
                                                    // The display server sees the lid move, not a
                                                    // lid set to where it already was.
                                                    if (was == open) DisplayServer::lidChanged(s, !open);
                                                });
                         }});

Registration power(Command{"power", "simmac power ac|battery", [](const std::vector<std::string>& args) {
                               // Only the source is written, so the charge set by the battery verb
                               // stays as it was.
                               return twoWordVerb(args, "simmac power ac|battery", "ac", "battery",
                                                  [](Json& s, bool ac) { s["power"]["source"] = ac ? "ac" : "battery"; });
                           }});

Registration battery(Command{"battery", "simmac battery PCT (0-100)", [](const std::vector<std::string>& args) {
                                 // -1 stands for every unusable input, so the single range check
                                 // below also handles a missing, extra or empty argument. 0 could
                                 // not serve, since it is a valid charge.
                                 int pct = -1;
                                 if (args.size() == 1 && !args[0].empty()) {
                                     const char* b = args[0].data();
                                     const char* e = b + args[0].size();
                                     auto [p, ec] = std::from_chars(b, e, pct);
                                     // The reset is needed for trailing text: for "50%" from_chars
                                     // has already stored 50 and stopped at the percent sign, and
                                     // without it that 50 would be accepted.
                                     if (ec != std::errc() || p != e) pct = -1;
                                 }
                                 if (pct < 0 || pct > 100) return usageError("simmac battery PCT (0-100)");
                                 Machine::update([&](Json& s) {
                                     s["power"]["currentCapacity"] = pct;
                                     // Both capacities are written together, so the stored pair
                                     // reads directly as a percentage: "37" becomes 37 of 100,
                                     // whatever maximum was there before.
                                     s["power"]["maxCapacity"] = 100;
                                 });
                                 return 0;
                             }});

Registration status(StatusContributor([](const Json& state, Json& out) {
    // The sleep answer is worked out from the same PowerState that supplies the lid, source and
    // charge below, so the verdict and its inputs in one status output cannot disagree.
    PowerState p = PowerState::from(state);
    SleepAnswer answer = answerSleep(p);
    out["lid"] = p.lidClosed ? "closed" : "open";
    out["power"] = p.onAC ? "ac" : "battery";
    out["batteryPercent"] = p.batteryPercent();
    out["sleepDisabled"] = p.sleepDisabled;
    out["externalDisplays"] = p.externalDisplays;
    out["wouldSleep"] = answer.wouldSleep;
    out["reason"] = answer.reason;
    out["displayWouldSleep"] = answer.displayWouldSleep;
    out["displayReason"] = answer.displayReason;
    // Starting from an explicit array makes the key come out as an empty list, not null, when
    // there are no assertions; the two lists below do the same.
    Json assertions = Json::array();
    for (const auto& a : p.assertions) assertions.push_back({{"pid", a.pid}, {"type", a.type}, {"name", a.name}});
    out["assertions"] = std::move(assertions);
    Json activities = Json::array();
    for (const auto& a : p.activities) activities.push_back({{"pid", a.pid}, {"reason", a.reason}});
    out["activities"] = std::move(activities);
    // What each running caffeinate was started with, so tests can check the exact arguments.
    Json tools = Json::array();
    // The state is const here, so the section is looked up with find, which cannot insert it. A
    // missing or non-array section leaves the list empty, and entries that are not objects are
    // skipped because value() throws on them. An entry without a pid is still listed, with null.
    if (auto it = state.find("caffeinate"); it != state.end() && it->is_array())
        for (const Json& c : *it)
            if (c.is_object()) tools.push_back({{"pid", c.value("pid", Json())}, {"args", c.value("args", Json::array())}});
    out["caffeinate"] = std::move(tools);
}));

}  // namespace
}  // namespace sim::simmac
