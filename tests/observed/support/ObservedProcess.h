#pragma once
// A real process for the probes to find: the observed_process helper with a marker unique to the
// test in its command line. Waits until the helper is set up; ends and reaps it when destroyed.

#include "platform/Process.h"

#include <optional>
#include <string>

class ObservedProcess {
public:
    enum class Mode { busy, listen, connect };
    ObservedProcess(Mode mode, const std::string& marker, const std::string& readyDir);
    ~ObservedProcess();
    ObservedProcess(const ObservedProcess&) = delete;
    ObservedProcess& operator=(const ObservedProcess&) = delete;

    pid_t pid() const { return process_->pid(); }
    // Ends the process now (the activity stops) and waits for it.
    void end();

private:
    std::optional<platform::Process> process_;
    bool ended_ = false;
};

// A marker no other process on the machine carries: the test's name and this process's id.
std::string uniqueMarker(const std::string& what);
