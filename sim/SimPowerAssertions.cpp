#include "sim/SimPowerAssertions.h"

#include "sim/Machine.h"

#include <algorithm>
#include <unistd.h>

namespace sim {
namespace {

using platform::Json;

bool knownType(const std::string& type) {
    return type == platform::PowerAssertions::preventUserIdleSystemSleep ||
           type == platform::PowerAssertions::preventUserIdleDisplaySleep ||
           type == platform::PowerAssertions::preventSystemSleep;
}

Json& arrayIn(Json& state, const char* key) {
    Json& a = state[key];
    if (!a.is_array()) a = Json::array();
    return a;
}

// Removes this process's entry whose `key` equals `value`; true when there was one.
bool removeOwn(Json& state, const char* section, const char* key, std::uint64_t value) {
    Json& list = arrayIn(state, section);
    const long long self = ::getpid();
    auto it = std::find_if(list.begin(), list.end(), [&](const Json& e) {
        return e.is_object() && e.value("pid", Json()) == Json(self) && e.value(key, Json()) == Json(value);
    });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

int SimPowerAssertions::createWithName(const std::string& type, int level, const std::string& name,
                                       AssertionID* id) {
    if (!knownType(type) || !id) return errorBadArgument;
    int result = success;
    AssertionID made = 0;
    try {
        Machine::update([&](Json& state) {
            if (readBool(state, "power", "refuseAssertions", false)) {
                result = errorRefused;
                return;
            }
            long long last = readInt(state, "counters", "assertion", 0);
            made = static_cast<AssertionID>(last + 1);
            if (made == 0) made = 1;  // 0 is never an id, even after the counter wraps
            state["counters"]["assertion"] = made;
            Json entry = Machine::holderEntry();
            entry["id"] = made;
            entry["type"] = type;
            entry["name"] = name;
            entry["level"] = level;
            arrayIn(state, "assertions").push_back(std::move(entry));
        });
    } catch (const std::exception&) {
        return errorRefused;
    }
    if (result == success) *id = made;
    return result;
}

int SimPowerAssertions::release(AssertionID id) {
    bool found = false;
    try {
        // Nothing to release on a machine that is gone.
        (void)Machine::updateIfPresent([&](Json& state) { found = removeOwn(state, "assertions", "id", id); });
    } catch (const std::exception&) {
        return errorNotFound;
    }
    return found ? success : errorNotFound;
}

platform::ProcessActivities::Token SimProcessActivities::begin(std::uint64_t options, const std::string& reason) {
    Token token = ++lastToken_;
    try {
        Machine::update([&](Json& state) {
            Json entry = Machine::holderEntry();
            entry["token"] = token;
            entry["options"] = options;
            entry["reason"] = reason;
            arrayIn(state, "activities").push_back(std::move(entry));
        });
    } catch (const std::exception&) {
        // The activity is the system's bookkeeping; a state that cannot be written only means it
        // does not show. The caller still gets a token it may end.
    }
    return token;
}

void SimProcessActivities::end(Token token) {
    try {
        (void)Machine::updateIfPresent([&](Json& state) { removeOwn(state, "activities", "token", token); });
    } catch (const std::exception&) {
        // Nothing to undo: an entry that could not be removed dies with the process.
    }
}

}  // namespace sim
