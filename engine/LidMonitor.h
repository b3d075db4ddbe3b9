#pragma once
// LidMonitor: whether the built-in lid is closed, with a report of each change, and whether there is
// a lid at all.
//
// start() reads the state into `isClosed` (without a callback) and, when there is one, registers
// for the root power domain's general-interest messages, delivered on the main queue. Each message
// re-reads the lid; a readable state that differs from `isClosed` (absent counts as different)
// becomes `isClosed` and is reported through onChange. A second start() while armed does nothing.
// stop() gives back every system object; `isClosed` keeps its last value.
//
// Failure: silent. No lid, no root power domain, no notification port or a refused registration
// leave the monitor unarmed with `isClosed` as read; unreadable states during messages are ignored.
// Main thread only. Needs RootPowerDomain installed.

#include "platform/RootPowerDomain.h"

#include <functional>
#include <memory>
#include <optional>

class LidMonitor {
public:
    LidMonitor() = default;
    // Disarms: a message must never reach a monitor that is gone.
    ~LidMonitor();
    LidMonitor(const LidMonitor&) = delete;
    LidMonitor& operator=(const LidMonitor&) = delete;

    std::optional<bool> isClosed;  // true = closed, false = open, absent = no lid or unreadable
    std::function<void(bool)> onChange;

    void start();
    void stop();
    static std::optional<bool> readClamshellState();

private:
    void interestMessage();

    std::unique_ptr<platform::NotificationPort> port_;
    platform::RootPowerDomain::Object notifier_ = 0;
    platform::RootPowerDomain::Object service_ = 0;
};
