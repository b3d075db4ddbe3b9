/*
 * Builds one instance of each simulated service and publishes its address through
 * platform::Service, under the interface type that callers ask for. The instances are grouped by
 * area: power, displays, system services, motion, session, scripting and updates. Each group
 * constructs its objects first and installs them afterwards, and nothing is looked up or started
 * here.
 */
#include "sim/SimulatedMac.h"

#include "platform/Services.h"
#include "sim/SimCodeIdentity.h"
#include "sim/SimDisplayBrightness.h"
#include "sim/SimDisplays.h"
#include "sim/SimMotionSensor.h"
#include "sim/SimPowerAssertions.h"
#include "sim/SimPowerSources.h"
#include "sim/SimRootPowerDomain.h"
#include "sim/SimServiceManager.h"
#include "sim/SimSoftwareUpdater.h"
#include "sim/SimSystemVolume.h"
#include "sim/SimSystemAppearance.h"
#include "sim/SimSystemSounds.h"
#include "sim/SimUIScripting.h"
#include "sim/SimUserNotifications.h"
#include "sim/SimVirtualDisplays.h"
#include "sim/SimWorkspaceServices.h"

namespace sim {

// The function-local statics are constructed on the first call, in the order written, and
// destroyed in reverse at normal exit. A second call would construct nothing and install the same
// addresses again.
void installSimulatedMac() {
    // Kept for the life of the process: the services outlive everything that uses them.
    static SimPowerAssertions powerAssertions;
    static SimProcessActivities processActivities;
    static SimPowerSources powerSources;
    static SimRootPowerDomain rootPowerDomain;
    // install() is given a bare pointer to a static, so an object with automatic storage here
    // would leave the service dangling once the function returns.
    platform::Service<platform::PowerAssertions>::install(&powerAssertions);
    platform::Service<platform::ProcessActivities>::install(&processActivities);
    platform::Service<platform::PowerSources>::install(&powerSources);
    platform::Service<platform::RootPowerDomain>::install(&rootPowerDomain);

    static SimDisplays displays;
    static SimVirtualDisplays virtualDisplays;
    static SimDisplayBrightness displayBrightness;
    platform::Service<platform::Displays>::install(&displays);
    platform::Service<platform::VirtualDisplays>::install(&virtualDisplays);
    platform::Service<platform::DisplayBrightness>::install(&displayBrightness);

    static SimServiceManager serviceManager;
    static SimCodeIdentity codeIdentity;
    static SimSystemVolume systemVolume;
    platform::Service<platform::ServiceManager>::install(&serviceManager);
    platform::Service<platform::SystemVolume>::install(&systemVolume);
    platform::Service<platform::CodeIdentity>::install(&codeIdentity);

    static SimMotionSensor motionSensor;
    // The motion sensor is published under the SensorRegistry interface, so code looking for it
    // must ask for that type.
    platform::Service<platform::SensorRegistry>::install(&motionSensor);

    static SimWorkspaceServices workspace;
    static SimUserNotifications notifications;
    static SimSystemAppearance appearance;
    static SimSystemSounds sounds;
    platform::Service<platform::WorkspaceServices>::install(&workspace);
    platform::Service<platform::UserNotifications>::install(&notifications);
    platform::Service<platform::SystemAppearance>::install(&appearance);
    platform::Service<platform::SystemSounds>::install(&sounds);

    static SimUIScripting uiScripting;
    platform::Service<platform::UIScripting>::install(&uiScripting);

    // A further service follows the same pattern: a static object, then an install under its
    // interface.
    static SimSoftwareUpdater updater;
    platform::Service<platform::SoftwareUpdater>::install(&updater);
}

}  // namespace sim
