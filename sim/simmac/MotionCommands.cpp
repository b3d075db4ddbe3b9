// simmac verbs of the motion sensor: whether the Mac has its accelerometer, and a simulated walk
// with a stepping rhythm.

#include "sim/MotionState.h"
#include "sim/simmac/Commands.h"

#include <charconv>
#include <iostream>

namespace sim::simmac {
namespace {

// Namespace-scope objects in one file are initialised from top to bottom, and both strings are
// handed to a Command while that happens, so they must stay above the registrations.
const std::string kMotionUsage = "simmac motion present|absent";
const std::string kWalkUsage = "simmac walk start [STEPS_PER_MINUTE] | simmac walk stop";

// Accepts only text that is entirely one decimal integer within MotionState's limits, both ends
// included. std::from_chars skips no leading blanks and takes no plus sign, so " 100" and "+100"
// give nullopt, as does empty text.
std::optional<int> parseStepsPerMinute(const std::string& text) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The error code covers text without digits and values too large for int; the end pointer
    // covers leftovers, so "100x" and "99.5" are refused rather than cut short.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (v < MotionState::minStepsPerMinute || v > MotionState::maxStepsPerMinute) return std::nullopt;
    return v;
}

Registration motion(Command{"motion", kMotionUsage, [](const std::vector<std::string>& args) {
                                if (args.size() != 1 || (args[0] != "present" && args[0] != "absent"))
                                    return usageError(kMotionUsage);
                                MotionState::setPresent(args[0] == "present");
                                return 0;
                            }});

Registration walk(Command{"walk", kWalkUsage, [](const std::vector<std::string>& args) {
                              if (args.size() == 1 && args[0] == "stop") {
                                  MotionState::stopWalk();
                                  return 0;
                              }
                              // Emptiness is tested first so that args[0] is never read from an
                              // empty vector. A "stop" with an extra word also lands here and is
                              // refused, because its first word is not "start".
                              if (args.empty() || args[0] != "start" || args.size() > 2) return usageError(kWalkUsage);
                              int spm = MotionState::defaultStepsPerMinute;
                              if (args.size() == 2) {
                                  auto parsed = parseStepsPerMinute(args[1]);
                                  if (!parsed) {
                                      std::cerr << "simmac: steps per minute must be a whole number from "
                                                << MotionState::minStepsPerMinute << " to "
                                                << MotionState::maxStepsPerMinute << "\n";
                                      return usageError(kWalkUsage);
                                  }
                                  spm = *parsed;
                              }
                              MotionState::startWalk(spm);
                              return 0;
                          }});

Registration status([](const Json& state, Json& out) {
    MotionState m = MotionState::from(state);
    Json s = Json::object();
    s["present"] = m.present;
    s["walking"] = m.stepsPerMinute.has_value();
    // The key is present even without a walk: null then says there is no rate, which a reader
    // cannot mistake for a rate of 0.
    s["stepsPerMinute"] = m.stepsPerMinute ? Json(*m.stepsPerMinute) : Json(nullptr);
    s["drivers"] = m.drivers;
    out["motion"] = s;
});

}  // namespace
}  // namespace sim::simmac
