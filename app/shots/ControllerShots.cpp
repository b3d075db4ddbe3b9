// tovrel-shots: the real MenuController on the shots' simulated Mac, on a virtual clock of its own
// so the countdown reads the same at every run.
//   controller-menubar-off-<appearance>.png   the bar while Off (the sleeping duck)
//   controller-menu-off-<appearance>.png      the status menu while Off
//   controller-menu-off-still-disabled-<appearance>.png  Off, while the helper has not yet
//                                             switched sleep back on
//   controller-menu-on-timed-<appearance>.png On for 2 hours, one second in
//   controller-menu-auto-<appearance>.png     Auto, engaged while a trusted source works

#include "app/MenuController.h"
#include "app/shots/Shots.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"
#include "sim/Machine.h"

namespace shots {

namespace Files = platform::Files;

void withShotController(const std::function<void(MenuController&, platform::VirtualClock&)>& shoot) {
    const std::string home = Files::homeDirectory();
    // A store of its own for each run, so every one starts from a first launch.
    const std::string store = home + "/controller-shots-defaults.json";
    Files::removeItemQuietly(store);
    auto defaults = platform::UserDefaults::atPath(store);
    auto* previous = Settings::setD(defaults.get());
    MenuController::setTestModeForTesting(true);
    {
        platform::VirtualClockScope clock;
        auto controller = std::make_shared<MenuController>();
        controller->setup();
        shoot(*controller, clock.clock());
        controller->cleanup();
        controller.reset();
        Files::removeItemQuietly(home + "/.tovrel");
    }
    MenuController::setTestModeForTesting(std::nullopt);
    Settings::setD(previous);
}

void writeControllerShots(ui::MenuBarWindow& bar, ui::Appearance appearance, const std::string& suffix,
                          const Save& save) {
    withShotController([&](MenuController& controller, platform::VirtualClock& clock) {
        auto shoot = [&](const std::string& name) {
            controller.updateUI();
            const std::string file = "controller-menu-" + name + "-" + suffix + ".png";
            save(withMenu(bar, *controller.statusBarItem(), controller.statusMenu(), appearance), file);
            checkMenu(controller.statusMenu(), file);
        };
        save(barEnd(bar), "controller-menubar-off-" + suffix + ".png");
        shoot("off");
        // An Off that left system sleep disabled, as the menu finds it when it opens.
        const auto sleepDisabled = [](bool on) {
            sim::Machine::update([&](platform::Json& state) { state["power"]["sleepDisabled"] = on; });
        };
        sleepDisabled(true);
        controller.menuWillOpen(*controller.statusMenu());
        shoot("off-still-disabled");
        controller.menuDidClose(*controller.statusMenu());
        sleepDisabled(false);
        // The Helper's hold tries again on its own timer, as in the application.
        clock.advance(HelperHold::maxRetrySecs);

        controller.selectOnTimed(*controller.onRow()->submenu()->itemWithTag(7200));
        clock.advance(1.0);
        shoot("on-timed");

        // A trusted source of the user's own reports work: Auto takes over at its next poll.
        const std::string folder = Files::homeDirectory() + "/.tovrel/sources/shots-tool";
        Files::createDirectories(folder + "/active", 0700);
        Files::writeAtomically(folder + "/source.json", R"({"displayName":"Shots Tool","name":"ShotsTool","type":"reported"})");
        Files::writeAtomically(folder + "/active/session-1", "active\nterm=iTerm.app\ncwd=/Users/me/tovrel\n");
        Files::setModificationTime(folder + "/active/session-1", clock.wallNow());
        Settings::setSource("ShotsTool", true);
        controller.setMode(MenuController::Mode::autoMode);
        clock.advance(1.1);
        shoot("auto");
    });
}

}  // namespace shots
