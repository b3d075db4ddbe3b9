#pragma once
// Power assertions: the system's per-process claims that keep it (or its display) from sleeping.
//
// An assertion is taken by type, level and name and given back by its id. The system drops every
// assertion of a process when that process ends, so nothing here needs a destructor to be safe.
//
// Types the system knows (any other type is refused):
//   "PreventUserIdleSystemSleep"  - no idle system sleep while the lid is open
//   "PreventUserIdleDisplaySleep" - no idle display sleep
//   "PreventSystemSleep"          - no system sleep at all; honoured with the lid closed on AC only
//
// Failure: createWithName() returns a non-zero result and leaves `id` untouched; release() of an
// unknown id returns a non-zero result. Neither throws. Thread safety: any thread.

#include <cstdint>
#include <string>

namespace platform {

class PowerAssertions {
public:
    using AssertionID = std::uint32_t;  // 0 is never a valid id

    static constexpr int success = 0;
    static constexpr int errorBadArgument = 1;  // unknown type
    static constexpr int errorNotFound = 2;     // release of an id that is not held
    static constexpr int errorRefused = 3;      // the system would not take the assertion
    static constexpr int levelOff = 0;
    static constexpr int levelOn = 255;

    static constexpr const char* preventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
    static constexpr const char* preventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";
    static constexpr const char* preventSystemSleep = "PreventSystemSleep";

    virtual ~PowerAssertions() = default;
    // Takes an assertion held by the calling process; on success stores a non-zero id in `id`.
    virtual int createWithName(const std::string& type, int level, const std::string& name, AssertionID* id) = 0;
    virtual int release(AssertionID id) = 0;
};

}  // namespace platform
