// simmac verbs and status keys of the user's session (sim/SessionState.h):
//
//   simmac appearance light|dark          the appearance the user chose; the running application follows
//   simmac frontmost BUNDLE_ID|none       the application in front
//   simmac sleep | simmac wake            the Mac sleeps / wakes (a wake reaches the application)
//   simmac notifications allow|deny       the user's decision on the application's notifications
//   simmac login-item allow|disallow      whether the user allows the application's login item
//   simmac login-item-error register|unregister TEXT | clear
//                                         fault switch: the login item's service fails with TEXT
//
// Status: "appearance", "frontmost" (null: none), "runningApplications" ([{"bundleIdentifier",
// "pid"}]), "asleep", "wakes", "notificationAuthorization", "notifications" (posted: [{"identifier",
// "title", "subtitle", "body"}]), "sounds" ([{"name", "volume"}]), "opened" ([{"address",
// "application"?}]), "toolRuns" ([{"tool", "args"}]), "launchAgents" (loaded labels), "loginItem"
// (the login item's registration status).

#include "sim/SessionState.h"
#include "sim/simmac/Commands.h"

namespace sim::simmac {
namespace {

using platform::Json;

// True only for exactly one argument that equals one of the words, case included. Callers may
// therefore read args[0] after a true result, and need to test for just one word of a pair, since
// the other is then certain.
bool oneOf(const std::vector<std::string>& args, std::initializer_list<const char*> words) {
    if (args.size() != 1) return false;
    for (const char* w : words)
        if (args[0] == w) return true;
    return false;
}

const Registration appearance(Command{"appearance", "simmac appearance light|dark",
                                      [](const std::vector<std::string>& args) {
                                          if (!oneOf(args, {"light", "dark"}))
                                              return usageError("simmac appearance light|dark");
                                          Machine::update([&](Json& state) {
                                              SessionState::setAppearance(state, args[0] == "dark"
                                                                                     ? platform::Appearance::darkAqua
                                                                                     : platform::Appearance::aqua);
                                          });
                                          return 0;
                                      }});

const Registration frontmost(Command{"frontmost", "simmac frontmost BUNDLE_ID|none",
                                     [](const std::vector<std::string>& args) {
                                         // Any non-empty text is accepted as an identifier; it is
                                         // not compared with the running applications.
                                         if (args.size() != 1 || args[0].empty())
                                             return usageError("simmac frontmost BUNDLE_ID|none");
                                         Machine::update([&](Json& state) {
                                             // "none" is a reserved word of the verb and is
                                             // translated here, so it can never be stored as an
                                             // identifier.
                                             SessionState::setFrontmost(state, args[0] == "none" ? "" : args[0]);
                                         });
                                         return 0;
                                     }});

// Shared by both verbs, which take no arguments. The flag and its counter change in the same
// update. Each call counts, even when the Mac is already in the requested state: two wakes in a
// row take "wakes" from 3 to 5 while "asleep" just stays false.
int sleepOrWake(const std::vector<std::string>& args, bool asleep) {
    if (!args.empty()) return usageError(asleep ? "simmac sleep" : "simmac wake");
    Machine::update([&](Json& state) {
        Json& s = state[SessionState::section];
        s["asleep"] = asleep;
        const char* counter = asleep ? "sleeps" : "wakes";
        // A counter that is not there yet reads as 0, so the first call stores 1. Of the two
        // counters, the status below reports only the one for wakes.
        s[counter] = readInt(state, SessionState::section, counter, 0) + 1;
    });
    return 0;
}

const Registration sleepVerb(Command{"sleep", "simmac sleep",
                                     [](const std::vector<std::string>& args) { return sleepOrWake(args, true); }});
const Registration wakeVerb(Command{"wake", "simmac wake",
                                    [](const std::vector<std::string>& args) { return sleepOrWake(args, false); }});

const Registration notifications(Command{
    "notifications", "simmac notifications allow|deny", [](const std::vector<std::string>& args) {
        if (!oneOf(args, {"allow", "deny"})) return usageError("simmac notifications allow|deny");
        Machine::update([&](Json& state) {
            Json& n = state[SessionState::notificationsSection];
            // The word as typed and the authorization derived from it are stored side by side in
            // one update, so they must be changed together: "allow" goes with "authorized", "deny"
            // with "denied".
            n["answer"] = args[0];
            n["authorization"] = args[0] == "allow" ? "authorized" : "denied";
        });
        return 0;
    }});

const Registration loginItem(Command{"login-item", "simmac login-item allow|disallow",
                                     [](const std::vector<std::string>& args) {
                                         if (!oneOf(args, {"allow", "disallow"}))
                                             return usageError("simmac login-item allow|disallow");
                                         Machine::update([&](Json& state) {
                                             // Only the approval is recorded. Whether the item is
                                             // registered is left alone, and the status asks
                                             // SessionState for the resulting registration status.
                                             state[SessionState::loginItemSection]["approved"] = args[0] == "allow";
                                         });
                                         return 0;
                                     }});

const Registration loginItemError(Command{
    "login-item-error", "simmac login-item-error register|unregister TEXT | clear",
    [](const std::vector<std::string>& args) {
        const bool clear = args.size() == 1 && args[0] == "clear";
        // The text is required and must not be empty, so a fault cannot be set without a message.
        // The word "clear" is special only when it stands alone: "register clear" sets a register
        // fault whose text is "clear".
        const bool set = args.size() == 2 && (args[0] == "register" || args[0] == "unregister") && !args[1].empty();
        if (!clear && !set) return usageError("simmac login-item-error register|unregister TEXT | clear");
        Machine::update([&](Json& state) {
            Json& li = state[SessionState::loginItemSection];
            if (clear) {
                li.erase("registerError");
                li.erase("unregisterError");
            } else {
                // Only the named operation's text is replaced. A fault set earlier for the other
                // operation stays, so both can be active at once.
                li[args[0] == "register" ? "registerError" : "unregisterError"] = args[1];
            }
        });
        return 0;
    }});

// Returns a copy of the array at state[section][key], or an empty array when the section or key is
// missing or has another type. Status code can thus loop over the result or pass it on without
// checks of its own. Only the array itself is checked, not its elements.
Json listOr(const Json& state, const char* section, const char* key) {
    // The order of these tests matters: operator[] on a const Json must not be used with a key
    // that is absent, so each level is confirmed with contains before it is indexed.
    if (state.contains(section) && state[section].is_object() && state[section].contains(key) &&
        state[section][key].is_array())
        return state[section][key];
    return Json::array();
}

// Builds its keys from the state it is given and writes only to `out`. The name can be the same as
// in the sibling files because each one keeps it in an unnamed namespace.
const Registration status(StatusContributor([](const Json& state, Json& out) {
    // Anything other than darkAqua is reported as "light", so an appearance added later would need
    // its own case here.
    out["appearance"] = SessionState::appearance(state) == platform::Appearance::darkAqua ? "dark" : "light";
    const auto front = SessionState::frontmostApplication(state);
    // No application in front becomes null, so the key is present either way.
    out["frontmost"] = front ? Json(front->bundleIdentifier) : Json(nullptr);
    Json running = Json::array();
    for (const auto& app : SessionState::runningApplications(state))
        running.push_back({{"bundleIdentifier", app.bundleIdentifier}, {"pid", app.processIdentifier}});
    out["runningApplications"] = std::move(running);
    out["asleep"] = readBool(state, SessionState::section, "asleep", false);
    out["wakes"] = SessionState::wakeCount(state);
    out["notificationAuthorization"] = SessionState::notificationAuthorization(state);
    Json posted = Json::array();
    // The copy returned by listOr lives until the loop ends, so the references to its elements
    // stay valid. Each element must be a JSON object, as value() throws on other types.
    for (const Json& n : listOr(state, SessionState::notificationsSection, "posted")) {
        Json shown = Json::object();
        // Copies just these four keys, so other fields stored with a notification do not reach the
        // status, and a field that is absent shows as empty text instead of going missing.
        for (const char* key : {"identifier", "title", "subtitle", "body"}) shown[key] = n.value(key, "");
        posted.push_back(std::move(shown));
    }
    out["notifications"] = std::move(posted);
    // These three lists are passed on whole, so a field added to their entries in the state
    // appears in the status without a change here.
    out["sounds"] = listOr(state, SessionState::section, "sounds");
    out["opened"] = listOr(state, SessionState::section, "opened");
    out["toolRuns"] = listOr(state, SessionState::section, "toolRuns");
    Json agents = Json::array();
    // Each agent is reduced to its label; an entry without one still yields an empty string, so
    // the list keeps the length and order of the stored one.
    for (const Json& a : listOr(state, SessionState::launchdSection, "agents")) agents.push_back(a.value("label", ""));
    out["launchAgents"] = std::move(agents);
    out["loginItem"] = platform::statusName(SessionState::loginItemStatus(state));
}));

}  // namespace
}  // namespace sim::simmac
