#pragma once
// The system's named sounds ("Tink", "Glass", ...).
//
// exists() answers whether the system has a sound of that name; play() plays it at `volume`
// (0 to 1) and answers false when there is no such sound. Thread safety: main thread.

#include <string>

namespace platform {

class SystemSounds {
public:
    virtual ~SystemSounds() = default;
    virtual bool exists(const std::string& name) = 0;
    virtual bool play(const std::string& name, double volume) = 0;
};

}  // namespace platform
