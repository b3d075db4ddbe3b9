#pragma once
// Caffeinate: the keep-awake layer that runs the system tool `caffeinate` as a child process.
//
// The child gets exactly "-dis" (also keep the display awake) or "-is", then "-w" and this process's
// id, so it ends by itself when the application ends, however it ends. Its output goes to the null
// device. A running child goes on unchanged through further enables, whatever flag it was started
// with; nothing watches it between enable and disable.
//
// Failure: a child that cannot be launched writes "[Tovrel] Failed to spawn caffeinate: <reason>" to
// standard error and leaves the layer off; nothing is retried. disable() blocks until the child has
// exited.
//
// Main thread only (through SleepStack).

#include "platform/Process.h"

#include <optional>

class Caffeinate {
public:
    Caffeinate() = default;
    virtual ~Caffeinate() = default;
    Caffeinate(const Caffeinate&) = delete;
    Caffeinate& operator=(const Caffeinate&) = delete;

    // The child has been launched and not yet stopped.
    virtual bool isActive() const { return isActive_; }

    virtual void enable(bool preventDisplaySleep = true);
    virtual void disable();

private:
    bool isActive_ = false;
    std::optional<platform::Process> process_;
};
