// tovrel-shots: a walk with the laptop, on the real MenuController engaged on the shots' simulated
// Mac, with a virtual clock of its own so the walk's seconds read the same at every run.
//   controller-menubar-walk-<appearance>.png  the bar during a walk: the walking duck, its remark
//   controller-menu-walk-<appearance>.png     the status menu during that walk, with the walk row
//   controller-menu-walk-ended-<appearance>.png  just after the walk: the after-walk remark beside
//                                              the duck and the last walk's row

#include "app/MenuController.h"
#include "app/shots/Shots.h"

#include "platform/VirtualClock.h"
#include "sim/MotionState.h"

#include <cstdio>

namespace shots {

void writeWalkShots(ui::MenuBarWindow& bar, ui::Appearance appearance, const std::string& suffix, const Save& save) {
    withShotController([&](MenuController& controller, platform::VirtualClock& clock) {
        controller.setMode(MenuController::Mode::on);
        // The accelerometer notices the walk at once; the detector declares it after two seconds
        // of motion, and 24 seconds later the walk has a few dozen steps.
        sim::MotionState::startWalk(110);
        for (int i = 0; i < 100 && !controller.isWalking(); ++i) clock.advance(0.1);
        const std::string barName = "controller-menubar-walk-" + suffix + ".png";
        const std::string menuName = "controller-menu-walk-" + suffix + ".png";
        const std::string endedName = "controller-menu-walk-ended-" + suffix + ".png";
        if (!controller.isWalking()) {
            // Saved as empty images, so the run reports every walk screen as failed.
            std::fprintf(stderr, "tovrel-shots: the simulated walk was not detected\n");
            for (const auto* name : {&barName, &menuName, &endedName}) save(QImage(), *name);
            sim::MotionState::stopWalk();
            return;
        }
        clock.advance(24.0);
        controller.updateUI();
        save(barEnd(bar), barName);
        save(withMenu(bar, *controller.statusBarItem(), controller.statusMenu(), appearance), menuName);

        // The detector declares the end once the motion has been still for a moment.
        sim::MotionState::stopWalk();
        for (int i = 0; i < 100 && controller.isWalking(); ++i) clock.advance(0.1);
        if (controller.isWalking()) {
            std::fprintf(stderr, "tovrel-shots: the end of the simulated walk was not detected\n");
            save(QImage(), endedName);
            return;
        }
        controller.updateUI();
        save(withMenu(bar, *controller.statusBarItem(), controller.statusMenu(), appearance), endedName);
    });
}

}  // namespace shots
