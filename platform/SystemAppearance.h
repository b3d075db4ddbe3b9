#pragma once
// The system-wide appearance the user chose (light or dark) and its change notification.
//
// Failure: current() answers aqua when the setting cannot be read; createChangeSource answers
// nullptr when no notification can be had. Thread safety: main thread.

#include "platform/EventSource.h"

#include <functional>
#include <memory>

namespace platform {

enum class Appearance { aqua, darkAqua };

// "NSAppearanceNameAqua" / "NSAppearanceNameDarkAqua".
inline const char* appearanceName(Appearance appearance) {
    return appearance == Appearance::darkAqua ? "NSAppearanceNameDarkAqua" : "NSAppearanceNameAqua";
}

class SystemAppearance {
public:
    virtual ~SystemAppearance() = default;
    virtual Appearance current() = 0;
    // Calls back once per change of the appearance.
    virtual std::unique_ptr<EventSource> createChangeSource(std::function<void()> callback) = 0;
};

}  // namespace platform
