#pragma once
// Installs the simulated Mac's implementation of every Mac-only interface (platform/Services.h)
// for the rest of the process: the application's start-up calls this once, before it creates
// anything that uses them. Each area of the simulated Mac adds its own installs here.
//
// Main thread, at start-up, before other threads exist. Cannot fail.

namespace sim {

void installSimulatedMac();

}  // namespace sim
