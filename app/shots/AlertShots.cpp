// tovrel-shots: every alert the application shows, raised by the real code that raises it, with its
// real and longest text, on the shots' simulated Mac:
//   alert-consent-<appearance>.png             Auto asks before connecting the trusted AI tools
//   alert-hook-warning-<appearance>.png        the hook connection failed: the hook script is missing
//   alert-hook-failure-<appearance>.png        ... every trusted tool's configuration is not an object
//   alert-connect-<appearance>.png             ticking a built-in AI tool in the Auto tab
//   alert-delete-<appearance>.png              "Delete" on a built-in AI tool (three choices)
//   alert-add-source-<appearance>.png          "Add Source"
//   alert-dont-die-<appearance>.png            the battery guard fired
//   alert-helper-setup-error-<appearance>.png  "Set up" refused by the system, with its reason
//   alert-helper-uninstall-<appearance>.png    "Uninstall Helper" asks first
//   alert-helper-uninstall-error-<appearance>.png  sleep could not be confirmed back on
//   alert-update-offer-<appearance>.png, alert-up-to-date-<appearance>.png, alert-update-error-<appearance>.png
//   alert-add-source-<from>-to-<appearance>.png  the Add Source alert opened in the other appearance,
//                                               which then switched
// Each is answered without changing anything (its way out, or "Uninstall" where the next alert
// follows from it). The uninstall asks the helper daemon to switch sleep back on, on the socket of
// the shots' own session (Shots.cpp), where none serves: it fails as with no daemon running.

#include "app/MenuController.h"
#include "app/shots/Shots.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Services.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtAlert.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "windows/SettingsWindow.h"
#include "windows/UpdateController.h"
#include "windows/UpdaterWindow.h"

#include <QCheckBox>
#include <QPainter>
#include <QPushButton>
#include <QWidget>

#include <deque>

namespace shots {
namespace {

namespace Files = platform::Files;
using ui::Appearance;

// The alerts as the user sees them, one by one, each saved and inspected.
class ShotAlerts : public ui::AlertPresenter {
public:
    ShotAlerts(Appearance appearance, std::string suffix, const Save& save)
        : appearance_(appearance), suffix_(std::move(suffix)), save_(save), scope_(this) {}

    struct Expected {
        std::string name;
        std::string answer;  // the button chosen; empty for the alert's way out
        std::function<void(ui::AlertDialog&)> whileOpen;
    };
    void expect(Expected next) { expected_.push_back(std::move(next)); }

    ui::ModalResponse present(const ui::Alert& alert) override {
        if (expected_.empty()) {
            findings().push_back("an alert no shot expected: \"" + alert.messageText() + "\"");
            return exitOf(alert);
        }
        const Expected next = std::move(expected_.front());
        expected_.pop_front();
        ui::AlertDialog dialog(alert);
        dialog.show();
        settle([&] { return dialog.isVisible(); });
        const std::string name = "alert-" + next.name + "-" + suffix_ + ".png";
        if (!next.whileOpen) {
            save_(onDesktop(dialog), name);
            check(dialog, name);
        } else {
            next.whileOpen(dialog);  // it saves what it shows
        }
        dialog.hide();
        if (next.answer.empty()) return exitOf(alert);
        const ui::ModalResponse chosen = alert.responseFor(next.answer);
        if (!chosen) findings().push_back(name + ": no button \"" + next.answer + "\"");
        return chosen ? chosen : exitOf(alert);
    }

    bool allShown() const { return expected_.empty(); }

    // The alert on the desktop, with room around it.
    QImage onDesktop(QWidget& dialog) const {
        const QImage image = dialog.grab().toImage();
        const double dpr = image.devicePixelRatio();
        const int margin = 24;
        const int w = qRound(image.width() / dpr) + 2 * margin, h = qRound(image.height() / dpr) + 2 * margin;
        QImage shot(qRound(w * dpr), qRound(h * dpr), QImage::Format_ARGB32_Premultiplied);
        shot.setDevicePixelRatio(dpr);
        QPainter p(&shot);
        paintDesktop(p, w, h, appearance_);
        p.drawImage(QPointF(margin, margin), image);
        p.end();
        return shot;
    }

private:
    // "Cancel" when there is one, else the last button: the way out that changes nothing.
    static ui::ModalResponse exitOf(const ui::Alert& alert) {
        if (const auto cancel = alert.responseFor("Cancel")) return cancel;
        return ui::alertFirstButtonReturn + static_cast<ui::ModalResponse>(alert.shownButtons().size()) - 1;
    }

    Appearance appearance_;
    std::string suffix_;
    const Save& save_;
    std::deque<Expected> expected_;
    platform::ServiceScope<ui::AlertPresenter> scope_;
};

// `refusal`: the text the system refuses the next registration with (none: it stands, awaiting
// approval, and no alert follows).
void setHelper(bool registered, bool ioregFails, const std::string& refusal = "") {
    // Only the registration is recorded: no daemon is started for a screenshot.
    sim::Machine::update([&](sim::Json& state) {
        sim::HelperState::setFlag(state, "registered", registered);
        sim::HelperState::setFlag(state, "approved", registered);
        sim::HelperState::setFlag(state, "ioregFails", ioregFails);
        sim::HelperState::setText(state, "registerError", refusal);
    });
}

QPushButton* button(QWidget& window, const char* name) { return window.findChild<QPushButton*>(name); }

}  // namespace

void writeAlertShots(Appearance appearance, const std::string& suffix, const Save& save) {
    const std::string home = Files::homeDirectory();
    ShotAlerts alerts(appearance, suffix, save);

    // The menu controller's alerts. Test mode keeps them quiet; they are asked for here.
    withShotController([&](MenuController& controller, platform::VirtualClock&) {
        MenuController::setTestModeForTesting(false);
        alerts.expect({"consent", "Not Now", {}});
        (void)controller.confirmReportedHookConnection({"Claude", "Codex", "Gemini", "Qwen"});
        alerts.expect({"hook-warning", "", {}});
        controller.presentHookWarning(
            std::make_exception_ptr(ActivitySourceHookInstaller::InstallError::scriptSourceMissing()));
        // Every trusted tool's configuration holds a list, not an object: the installer says so
        // for each of them, one line a tool.
        for (const char* tool : {"Claude", "Codex", "Gemini", "Qwen"}) Settings::setSource(tool, true);
        for (const char* config : {"/.claude/settings.json", "/.codex/hooks.json", "/.gemini/settings.json",
                                   "/.qwen/settings.json"}) {
            Files::createDirectories(Files::dirName(home + config), 0700);
            Files::writeAtomically(home + config, "[1, 2, 3]\n");
        }
        try {
            ActivitySourceHookInstaller::install(true);
            findings().push_back("alert-hook-failure: the hook installer did not fail");
        } catch (...) {
            alerts.expect({"hook-failure", "", {}});
            controller.presentHookWarning(std::current_exception());
        }
        alerts.expect({"dont-die", "", {}});
        controller.showDontDieAlert(20);
        MenuController::setTestModeForTesting(true);
        for (const char* folder : {"/.claude", "/.codex", "/.gemini", "/.qwen"}) Files::removeItemQuietly(home + folder);
    });

    // The Settings window's alerts, from its buttons.
    const bool wasAuto = Settings::autoSourceEnabled();
    Settings::setAutoSourceEnabled(true);
    {
        SettingsWindow settings;
        settings.currentModeIndex = [] { return 2; };
        settings.show();
        settings.tabSelected(SettingsWindow::tovrelAdvanced);
        settle([&] { return !settings.isResizing(); });
        QWidget& window = *settings.window();
        Settings::setSource("Claude", false);
        settings.show();  // the list shows Claude untrusted
        if (auto* claude = window.findChild<QCheckBox*>("sourceToggle.Claude")) {
            alerts.expect({"connect", "", {}});
            claude->click();
        }
        if (auto* remove = button(window, "delete.claude-code-cli")) {
            alerts.expect({"delete", "", {}});
            remove->click();
        }
        if (auto* add = button(window, "addTrustedSource")) {
            alerts.expect({"add-source", "", {}});
            add->click();
            // Opened in one appearance, then the appearance switches under it.
            const Appearance other = appearance == Appearance::aqua ? Appearance::darkAqua : Appearance::aqua;
            const std::string otherName = other == Appearance::darkAqua ? "dark" : "light";
            setShotAppearance(other);
            alerts.expect({"add-source", "", [&](ui::AlertDialog& dialog) {
                               setShotAppearance(appearance);
                               settle([] { return true; });
                               const std::string name = "alert-add-source-" + otherName + "-to-" + suffix + ".png";
                               save(alerts.onDesktop(dialog), name);
                               check(dialog, name);
                           }});
            add->click();
            setShotAppearance(appearance);
        }

        settings.tabSelected(SettingsWindow::tovrelGeneral);
        settle([&] { return !settings.isResizing(); });
        setHelper(false, false, "The operation couldn't be completed: the Helper's launch daemon is missing from "
                                "the application or damaged.");
        settings.show();
        alerts.expect({"helper-setup-error", "", {}});
        button(window, "helperButton")->click();
        setHelper(true, true);
        settings.show();
        alerts.expect({"helper-uninstall", "Uninstall", {}});
        alerts.expect({"helper-uninstall-error", "", {}});
        button(window, "helperButton")->click();
        setHelper(false, false);
        window.close();
    }
    Settings::setAutoSourceEnabled(wasAuto);

    // The update framework's windows.
    UpdaterWindow updater;
    alerts.expect({"update-offer", "", {}});
    updater.showUpdateFound({"1.2.0"}, ui::Application::localizedName, UpdateController::hostVersion());
    alerts.expect({"up-to-date", "", {}});
    updater.showUpToDate(ui::Application::localizedName, UpdateController::hostVersion());
    alerts.expect({"update-error", "", {}});
    updater.showUpdaterError("The update feed could not be reached.");

    if (!alerts.allShown()) findings().push_back("alert shots: an alert that was expected did not show");
}

}  // namespace shots
