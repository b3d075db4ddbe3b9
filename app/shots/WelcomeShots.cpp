// tovrel-shots: the Welcome window on the shots' simulated Mac.
//   welcome-<appearance>.png          the first launch: idle, no Helper
//   welcome-refused-<appearance>.png  "Set up Helper" pressed and the registration refused
//   welcome-approve-<appearance>.png  the Helper registered, awaiting the user's approval
//   welcome-<state>-<appearance>.png  each state of the Helper (shots::helperShots), the duck up
//                                     beside the ready one
//   welcome-<other>-to-<appearance>.png  opened in the other appearance, which then switched

#include "app/shots/Shots.h"

#include "engine/HelperPresenter.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "windows/WelcomeWindow.h"

#include <QPushButton>
#include <QWidget>

namespace shots {
namespace {

// Only the registration is recorded, with an optional refusal of the next one: no daemon is
// started for a screenshot.
void setHelper(bool registered, bool approved, const std::string& refusal = "") {
    sim::Machine::update([&](sim::Json& state) {
        sim::HelperState::setFlag(state, "registered", registered);
        sim::HelperState::setFlag(state, "approved", approved);
        sim::HelperState::setText(state, "registerError", refusal);
    });
}

}  // namespace

void writeWelcomeShots(ui::Appearance appearance, const std::string& suffix, const Save& save) {
    struct Shot {
        std::string name;
        bool engaged;
        const char* refusal;  // pressed "Set up Helper" against this refusal, when not null
        HelperShot helper;
    };
    std::vector<Shot> shots = {
        {"welcome", false, nullptr, {"none", false, false, std::nullopt}},
        {"welcome-refused", false, "The helper is damaged.", {"none", false, false, std::nullopt}},
        {"welcome-approve", false, nullptr, {"approve", true, false, std::nullopt}},
    };
    for (const HelperShot& h : helperShots())
        shots.push_back({std::string("welcome-") + h.name, std::string(h.name) == "ready", nullptr, h});
    for (const Shot& s : shots) {
        setHelper(s.helper.registered, s.helper.approved, s.refusal ? s.refusal : "");
        showHelper(s.helper);
        WelcomeWindow welcome;
        const bool engaged = s.engaged;
        welcome.isEngaged = [engaged] { return engaged; };
        welcome.loginIsEnabled = [engaged] { return engaged; };
        welcome.show();
        // One pass of the events first: the window becomes key (and syncs) before the press.
        settle([] { return true; });
        if (s.refusal) welcome.window()->findChild<QPushButton*>("helperButton")->click();
        settle([] { return true; });
        const std::string file = s.name + "-" + suffix + ".png";
        save(titled(*welcome.window(), appearance), file);
        check(*welcome.window(), file);
        // Hidden, not closed: a screenshot records no onboarding.
        welcome.window()->hide();
    }
    HelperPresenter::assumeInstalled(std::nullopt);
    sim::Machine::update([](platform::Json& state) { sim::HelperState::setSleepDisabled(state, false); });
    setHelper(false, false);

    // Opened in the other appearance, which then switches to this one.
    const ui::Appearance other = appearance == ui::Appearance::aqua ? ui::Appearance::darkAqua : ui::Appearance::aqua;
    setShotAppearance(other);
    WelcomeWindow welcome;
    welcome.show();
    settle([] { return true; });
    setShotAppearance(appearance);
    settle([] { return true; });
    const std::string file = std::string("welcome-") + (other == ui::Appearance::darkAqua ? "dark" : "light") + "-to-" +
                             suffix + ".png";
    save(titled(*welcome.window(), appearance), file);
    check(*welcome.window(), file);
    welcome.window()->hide();
}

}  // namespace shots
