// SettingsWindow: the General tab (the layers banner, the mode, keep screen, launch at login, the
// battery guard and the Helper row) and its actions.

#include "windows/SettingsWindow.h"

#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/ui/Alert.h"
#include "windows/Controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

using windowkit::Label;
using Status = TovrelHelper::Status;

QWidget* SettingsWindow::buildGeneralView() {
    auto [section, stack] = sectionContainer();

    layersBanner = new Label();
    layersBanner->setObjectName("layersBanner");
    layersBanner->setModelFont(ui::Font::systemFont(11, ui::FontWeight::semibold));
    layersBanner->setWordWrap(true);
    stack->addWidget(layersBanner);
    addGap(stack);

    addHeading("Mode", stack);
    modeControl = new windowkit::SegmentedControl({"Off", "On", "Auto"});
    modeControl->setObjectName("modeControl");
    modeControl->action = [this] { modeChanged(); };
    addLeading(modeControl, stack);
    addDesc("Off: idle. On: stay awake now. Auto: only while trusted sources work.", stack);
    addGap(stack);

    screenLockCheck = makeCheckbox("Keep screen on when lid closed", "screenLockCheck");
    QObject::connect(screenLockCheck, &QCheckBox::clicked, screenLockCheck, [this] { screenLockToggled(); });
    addLeading(screenLockCheck, stack);
    addDesc("Holds a screen for remote use; darkens the laptop's own panel under a shut lid. Off lets the Mac "
            "lock while work continues.",
            stack);
    addGap(stack);

    loginCheck = makeCheckbox("Launch at Login", "loginCheck");
    QObject::connect(loginCheck, &QCheckBox::clicked, loginCheck, [this] { loginToggled(); });
    addLeading(loginCheck, stack);
    addDesc("Start Duck when you log in.", stack);
    addGap(stack);

    dontDieCheck = makeCheckbox("Don't Die", "dontDieCheck");
    QObject::connect(dontDieCheck, &QCheckBox::clicked, dontDieCheck, [this] { dontDieToggled(); });
    addLeading(dontDieCheck, stack);
    dontDiePopup = new QComboBox;
    dontDiePopup->setObjectName("dontDiePopup");
    for (long long pct : dontDiePctOptions()) windowkit::addTaggedItem(*dontDiePopup, std::to_string(pct) + "%", pct);
    dontDiePopup->setCurrentIndex(-1);  // sync selects the stored level
    QObject::connect(dontDiePopup, &QComboBox::activated, dontDiePopup, [this] { dontDiePopupChanged(); });
    addIndentedPopupRow("Nap at:", dontDiePopup, stack);
    addDesc("Duck naps before the battery dies.", stack);
    addGap(stack, 18);

    addHeading("Helper", stack);
    addDesc("Required for lid-closed battery mode.", stack);
    helperStatus = new Label("—");
    helperStatus->setObjectName("helperStatus");
    helperStatus->setModelFont(ui::Font::systemFont(13, ui::FontWeight::semibold));
    helperStatus->setElided(true);
    stack->addWidget(helperStatus);
    helperButton = makePushButton("Set up", "helperButton");
    QObject::connect(helperButton, &QPushButton::clicked, helperButton, [this] { helperAction(); });
    addLeading(helperButton, stack);
    return section;
}

// ---------------------------------------------------------------- Helper row and banner

void SettingsWindow::syncHelper() {
    TovrelHelper& helper = TovrelHelper::shared();
    const std::optional<bool> live = helper.sleepDisabledLiveState();
    const Status status = helper.status();
    std::string text = "Unknown";
    ui::Color color = ui::Color::secondaryLabelColor();
    std::string button = "Set up";
    switch (status) {
        case Status::enabled:
            text = live == true ? "Ready — holding sleep off right now." : "Ready for lid-closed battery mode.";
            color = ui::Color::systemGreenColor();
            button = "Uninstall Helper";
            break;
        case Status::requiresApproval:
            text = "Approve in Login Items.";
            color = ui::Color::systemOrangeColor();
            button = "Open System Settings";
            break;
        case Status::notRegistered:
        case Status::notFound:
            text = "Not set up.";
            break;
    }
    // An Off the Helper has not carried out: the row says so, with what the user can do about it
    // under each status (the button does it where it can).
    if (sleepStillDisabled && sleepStillDisabled()) {
        color = ui::Color::systemOrangeColor();
        switch (status) {
            case Status::enabled:
                text = "macOS sleep still disabled — Duck keeps asking the Helper.";
                break;
            case Status::requiresApproval:
                text = "macOS sleep still disabled — approve the Helper to restore it.";
                break;
            default:
                text = "macOS sleep still disabled — set up the Helper to restore it.";
                break;
        }
    }
    helperStatus->setText(windowkit::qs(text));
    helperStatus->setTextColor(color);
    helperButton->setText(windowkit::qs(button));
    syncLayersBanner();
}

void SettingsWindow::syncLayersBanner() {
    if (!layersBanner) return;
    if (TovrelHelper::shared().status() == Status::enabled) {
        layersBanner->setText("● All 5 layers ready — lid-closed battery covered.");
        layersBanner->setTextColor(ui::Color::systemGreenColor());
    } else {
        layersBanner->setText("● 4 of 5 layers — set up the Helper below for the lid-closed battery case.");
        layersBanner->setTextColor(ui::Color::systemOrangeColor());
    }
}

void SettingsWindow::presentHelperError(const std::string& title, const std::string& description) {
    ui::Alert alert;
    alert.setAlertStyle(ui::AlertStyle::warning);
    alert.setMessageText(title);
    alert.setInformativeText(description);
    (void)alert.runModal();
}

// ---------------------------------------------------------------- actions

void SettingsWindow::modeChanged() {
    if (setMode) setMode(modeControl->selectedSegment());
    // Shows what the controller really did, not what was clicked.
    syncSources();
}

void SettingsWindow::screenLockToggled() {
    Settings::setVirtualDisplayEnabled(screenLockCheck->isChecked());
    if (onChange) onChange();
}

void SettingsWindow::loginToggled() {
    if (loginToggle) loginToggle(loginCheck->isChecked());
}

void SettingsWindow::dontDieToggled() {
    Settings::setDontDieEnabled(dontDieCheck->isChecked());
    sync();
    if (onChange) onChange();
}

void SettingsWindow::dontDiePopupChanged() {
    Settings::setDontDiePct(windowkit::selectedTag(*dontDiePopup).value_or(10));
    if (onChange) onChange();
}

void SettingsWindow::helperAction() {
    TovrelHelper& helper = TovrelHelper::shared();
    switch (helper.status()) {
        case Status::enabled: {
            ui::Alert confirm;
            confirm.setAlertStyle(ui::AlertStyle::warning);
            confirm.setMessageText("Uninstall the Helper?");
            confirm.setInformativeText(
                "Duck loses its lid-closed-on-battery powers until you set it up again. macOS will ask for approval "
                "again on next setup.");
            confirm.addButton("Uninstall");
            confirm.addButton("Cancel");
            if (confirm.runModal() != ui::alertFirstButtonReturn) return;
            // Sleep must be confirmed back on before the daemon goes: once it is unregistered
            // nothing could switch system sleep on again.
            try {
                helper.prepareForUnregister();
            } catch (const std::exception& e) {
                presentHelperError("Couldn't uninstall the Helper", e.what());
                return;
            }
            try {
                helper.unregister();
            } catch (const std::exception& e) {
                presentHelperError("Couldn't uninstall the Helper", e.what());
            }
            break;
        }
        case Status::requiresApproval:
            helper.openLoginItemsPane();
            break;
        case Status::notRegistered:
        case Status::notFound:
            // A registration awaiting approval goes on to the Login Items page, and the orange row.
            try {
                if (helper.registerHelper() == TovrelHelper::Registration::awaitingApproval) helper.openLoginItemsPane();
            } catch (const std::exception& e) {
                presentHelperError("Couldn't set up the Helper", e.what());
            }
            break;
    }
    syncHelper();
}
