/*
 * Reads the motion section of the state into a value and edits single keys of it in place. from()
 * keeps the defaults for whatever is absent or of the wrong kind, and driverProperty() looks
 * things up in the copy it took. Each writer makes its change inside one Machine::update call,
 * through a helper that first turns a section that is not an object into an empty one.
 */
#include "sim/MotionState.h"

namespace sim {

MotionState MotionState::from(const Json& state) {
    MotionState m;
    m.present = readBool(state, section, "present", true);
    long long spm = readInt(state, section, "stepsPerMinute", 0);
    // The range is tested on the wide integer before narrowing. A missing key reads as 0, below
    // 30, so it leaves the optional empty: no walk.
    if (spm >= minStepsPerMinute && spm <= maxStepsPerMinute) m.stepsPerMinute = static_cast<int>(spm);
    auto s = state.find(section);
    if (s != state.end() && s->is_object()) {
        auto d = s->find("drivers");
        if (d != s->end() && d->is_object()) m.drivers = *d;
    }
    return m;
}

std::optional<std::int64_t> MotionState::driverProperty(std::uint64_t service, const std::string& key) const {
    auto d = drivers.find(std::to_string(service));
    if (d == drivers.end() || !d->is_object()) return std::nullopt;
    auto v = d->find(key);
    if (v == d->end() || !v->is_number_integer()) return std::nullopt;
    return v->get<std::int64_t>();
}

namespace {
Json& motionSection(Json& state) {
    Json& s = state[MotionState::section];
    if (!s.is_object()) s = Json::object();
    return s;
}
}  // namespace

void MotionState::setPresent(bool present) {
    Machine::update([&](Json& state) { motionSection(state)["present"] = present; });
}

void MotionState::startWalk(int stepsPerMinute) {
    // Stored as given; the 30 to 240 range is applied when from() reads it back.
    Machine::update([&](Json& state) { motionSection(state)["stepsPerMinute"] = stepsPerMinute; });
}

void MotionState::stopWalk() {
    Machine::update([](Json& state) { motionSection(state).erase("stepsPerMinute"); });
}

void MotionState::setDriverProperty(std::uint64_t service, const std::string& key, std::int32_t value) {
    // An unwritten property gives nullopt, which equals no value, so a first write goes through
    // even when the value is 0.
    if (from(Machine::read()).driverProperty(service, key) == value) return;
    Machine::update([&](Json& state) {
        Json& drivers = motionSection(state)["drivers"];
        if (!drivers.is_object()) drivers = Json::object();
        Json& entry = drivers[std::to_string(service)];
        if (!entry.is_object()) entry = Json::object();
        entry[key] = value;
    });
}

}  // namespace sim
