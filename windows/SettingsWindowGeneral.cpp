// SettingsWindow: the General tab (the layers banner, the mode, keep screen, launch at login, the
// battery guard and the Helper row) and its actions.

#include "windows/SettingsWindow.h"

#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/StartAsBuilt.h"
#include "platform/ui/Alert.h"
#include "windows/Controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QStackedWidget>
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
    // Its warnings tell what to do as well, in two lines where one does not hold them.
    helperStatus->setWordWrap(true);
    stack->addWidget(helperStatus);
    helperButton = makePushButton("Set up", "helperButton");
    QObject::connect(helperButton, &QPushButton::clicked, helperButton, [this] { helperAction(); });
    addLeading(helperButton, stack);
    return section;
}

// ---------------------------------------------------------------- Helper row and banner

namespace {

constexpr const char* allLayers = "● All 5 layers ready — lid-closed battery covered.";
constexpr const char* fourLayers = "● 4 of 5 layers — set up the Helper below for the lid-closed battery case.";
constexpr const char* helperFailing = "● 4 of 5 layers — the Helper below is not covering the lid-closed battery case.";
constexpr const char* helperChecking = "● Checking the Helper below for the lid-closed battery case…";

ui::Color colorOf(SettingsWindow::Tone tone) {
    switch (tone) {
        case SettingsWindow::Tone::green: return ui::Color::systemGreenColor();
        case SettingsWindow::Tone::orange: return ui::Color::systemOrangeColor();
        case SettingsWindow::Tone::secondary: break;
    }
    return ui::Color::secondaryLabelColor();
}

// The button each registration status offers, and so what a click on it does.
const char* helperButtonTitle(Status status) {
    switch (status) {
        case Status::enabled: return "Uninstall Helper";
        case Status::requiresApproval: return "Open System Settings";
        case Status::notRegistered:
        case Status::notFound: break;
    }
    return "Set up";
}

SettingsWindow::HelperFacts currentHelperFacts(const std::function<bool()>& sleepStillDisabled) {
    TovrelHelper& helper = TovrelHelper::shared();
    SettingsWindow::HelperFacts facts;
    facts.sleepDisabled = helper.sleepDisabledLiveState();
    // The status before the answers: a registration seen otherwise makes them unknown.
    facts.status = helper.status();
    facts.answering = helper.answering();
    facts.installed = platform::CodeIdentityRecord::installedGroup().has_value();
    facts.sleepStillDisabled = sleepStillDisabled && sleepStillDisabled();
    return facts;
}

}  // namespace

SettingsWindow::HelperLine SettingsWindow::helperLine(const HelperFacts& f) {
    using Answering = TovrelHelper::Answering;
    HelperLine line{"Unknown", Tone::secondary, helperButtonTitle(f.status), fourLayers, Tone::orange};
    switch (f.status) {
        case Status::enabled:
            switch (f.answering) {
                case Answering::answered:
                    line.text = f.sleepDisabled == true ? "Ready — holding sleep off right now."
                                                        : "Ready for lid-closed battery mode.";
                    line.tone = Tone::green;
                    line.banner = allLayers;
                    line.bannerTone = Tone::green;
                    break;
                case Answering::unknown:
                    line.text = "Checking the Helper…";
                    line.banner = helperChecking;
                    line.bannerTone = Tone::secondary;
                    break;
                case Answering::refused:
                    line.text = f.installed ? "Helper refuses this Tovrel — lid-closed battery mode is off. Quit "
                                              "Tovrel and start it again."
                                            : "This copy of Tovrel is not installed for the Helper — start it "
                                              "with scripts/run.sh --installed.";
                    break;
                case Answering::absent:
                    line.text = "Helper not running — lid-closed battery mode is off. The README says how to start "
                                "it.";
                    break;
                case Answering::silent:
                    line.text = "Helper not answering — lid-closed battery mode is off. Duck keeps asking.";
                    break;
            }
            if (f.answering != Answering::answered && f.answering != Answering::unknown) {
                line.tone = Tone::orange;
                line.banner = helperFailing;
            }
            break;
        case Status::requiresApproval:
            line.text = "Approve in Login Items.";
            line.tone = Tone::orange;
            break;
        case Status::notRegistered:
        case Status::notFound:
            line.text = "Not set up.";
            break;
    }
    // An Off the Helper has not carried out: the row says so, with what the user can do about it
    // under each status (the button does it where it can), and the banner agrees.
    if (f.sleepStillDisabled) {
        line.tone = Tone::orange;
        switch (f.status) {
            case Status::enabled:
                line.text = "macOS sleep still disabled — Duck keeps asking the Helper.";
                line.banner = helperFailing;
                break;
            case Status::requiresApproval:
                line.text = "macOS sleep still disabled — approve the Helper to restore it.";
                break;
            default:
                line.text = "macOS sleep still disabled — set up the Helper to restore it.";
                break;
        }
        line.bannerTone = Tone::orange;
    }
    return line;
}

void SettingsWindow::syncHelper() {
    const HelperFacts facts = currentHelperFacts(sleepStillDisabled);
    const HelperLine line = helperLine(facts);
    helperStatus->setText(windowkit::qs(line.text));
    helperStatus->setTextColor(colorOf(line.tone));
    helperButton->setText(windowkit::qs(line.button));
    syncLayersBanner(line);
    // A warning of two lines makes the tab taller: the window keeps fitting it.
    if (window_ && pages && pages->currentWidget() == sectionView(tovrelGeneral) &&
        windowHeightFor(fittingHeight(pages->currentWidget())) != window_->height())
        resizeWindow(pages->currentWidget());
    // Nothing heard from the daemon, or only a failure that may be over by now: it is asked (the
    // controller keeps that to a pace), and its answer refreshes the row.
    if (facts.status == Status::enabled && facts.answering != TovrelHelper::Answering::answered && confirmHelper)
        confirmHelper();
}

void SettingsWindow::syncLayersBanner(const HelperLine& line) {
    // The banner agrees with the Helper row: both come from one reading.
    if (!layersBanner) return;
    layersBanner->setText(windowkit::qs(line.banner));
    layersBanner->setTextColor(colorOf(line.bannerTone));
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
    const Status status = helper.status();
    // The label was the last refresh's: when the status under it has changed since (approved, or
    // removed, elsewhere), the click only shows what is true now, so that no button does other than
    // its label said.
    if (helperButton->text().toStdString() != helperButtonTitle(status)) {
        syncHelper();
        return;
    }
    switch (status) {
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
