#pragma once
// The Mac's own folders (/var/run, /Library, ...): where a path of them lies on this machine. On a
// Mac every such path is itself; each simulated Mac keeps them in its machine's folder, so that two
// of them side by side each have their own (sim/SimulatedMac.h installs that one). A process that
// installed none finds every path at itself, as on a Mac.
//
// Thread safety: locate() from any thread; install as platform/Services.h says.

#include "platform/Services.h"

#include <string>

namespace platform {

class SystemVolume {
public:
    virtual ~SystemVolume() = default;
    // Where the absolute path `macPath` lies on this machine.
    virtual std::string locate(const std::string& macPath) const = 0;

    // The installed volume's place of `macPath`, or `macPath` itself when none is installed.
    static std::string place(const std::string& macPath) {
        return Service<SystemVolume>::installed() ? Service<SystemVolume>::get().locate(macPath) : macPath;
    }
};

}  // namespace platform
