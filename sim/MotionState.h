#pragma once
// The motion sensor's part of the simulated Mac's state (section "motion" of state.json): whether
// the Mac has the accelerometer, the walk being simulated with its stepping rhythm, and the
// properties written on the sensor hub's driver services. Shared by the simulated sensor and the
// `simmac` verbs, so the words live here only.
//
//   "motion": {"present": true, "stepsPerMinute": 110, "drivers": {"201": {"ReportInterval": 70000, ...}}}
//
// A fresh Mac has the sensor, no walk and untouched drivers. Writers go through Machine::update and
// throw std::runtime_error as it does. Thread safety: any thread, any process.

#include "sim/Machine.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct MotionState {
    static constexpr const char* section = "motion";
    static constexpr int minStepsPerMinute = 30;
    static constexpr int maxStepsPerMinute = 240;
    static constexpr int defaultStepsPerMinute = 110;

    bool present = true;
    std::optional<int> stepsPerMinute;  // set while a walk is simulated
    Json drivers = Json::object();      // driver service id (text) -> its written properties

    static MotionState from(const Json& state);

    // A driver service's property, when written.
    std::optional<std::int64_t> driverProperty(std::uint64_t service, const std::string& key) const;

    static void setPresent(bool present);
    static void startWalk(int stepsPerMinute);
    static void stopWalk();
    // Writes only when the value differs, so a restart of the detector leaves the state alone.
    static void setDriverProperty(std::uint64_t service, const std::string& key, std::int32_t value);
};

}  // namespace sim
