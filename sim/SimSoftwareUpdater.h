#pragma once
// The simulated Mac's software-update framework (platform/SoftwareUpdater.h): its updater reads the
// update feed of the machine state (sim/UpdateFeed.h, `simmac update offer VERSION|none`), counts
// every check there, and reports what it found through its delegate and its windows. It never
// downloads, installs or runs anything.
//
// A check runs on a later turn of the main run loop, never inside the call that asked for it. One
// update cycle runs at a time: a check asked for while another is running is dropped, as the
// framework does. A feed that cannot be read (the fault switch `simmac update fail TEXT`, or a
// simulated Mac that cannot be written) ends the cycle with that error.
//
// While its automatic-checks flag reads on (also while no choice is recorded, its default), the
// updater keeps a schedule of background checks in the machine state: daily, the first one day
// after the flag turned on (or the updater started with it on), each later one a day after the
// last check of any kind. `simmac update due` makes the next one due now; `simmac status` shows the
// schedule ("updateSchedule"). Turning the flag off drops it.
//
// Main thread only. Nothing here throws.

#include "platform/SoftwareUpdater.h"

namespace sim {

class SimSoftwareUpdater : public platform::SoftwareUpdater {
public:
    std::unique_ptr<platform::UpdaterController> makeStandardUpdaterController(Options options) override;
};

}  // namespace sim
