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
    // A command is read and typed whole: one line, never wrapped, and it can be selected to copy.
    helperTerminal = addDesc("", stack);
    helperTerminal->setObjectName("helperTerminal");
    helperTerminal->setWordWrap(false);
    helperTerminal->setTextInteractionFlags(Qt::TextSelectableByMouse);
    helperTerminal->setHidden(true);
    return section;
}

// ---------------------------------------------------------------- Helper row and banner

namespace {

using HelperPresenter::Action;
using HelperPresenter::Tone;

ui::Color colorOf(Tone tone) {
    switch (tone) {
        case Tone::green: return ui::Color::systemGreenColor();
        case Tone::orange: return ui::Color::systemOrangeColor();
        case Tone::secondary: break;
    }
    return ui::Color::secondaryLabelColor();
}

}  // namespace

HelperPresenter::View SettingsWindow::helperView() const {
    return HelperPresenter::present(HelperPresenter::read(helperContext ? helperContext() : HelperPresenter::Context{}));
}

void SettingsWindow::syncHelper() {
    const HelperPresenter::View view = helperView();
    helperStatus->setText(windowkit::qs(view.line));
    helperStatus->setTextColor(colorOf(view.tone));
    helperButton->setText(windowkit::qs(view.button));
    helperTerminal->setText(windowkit::qs(view.terminal));
    helperTerminal->setHidden(view.terminal.empty());
    syncLayersBanner(view);
    // A warning of two lines makes the tab taller: the window keeps fitting it.
    if (window_ && pages && pages->currentWidget() == sectionView(tovrelGeneral) &&
        windowHeightFor(fittingHeight(pages->currentWidget())) != window_->height())
        resizeWindow(pages->currentWidget());
    // Nothing heard from the daemon, or only a failure that may be over by now: it is asked (the
    // controller keeps that to a pace), and its answer refreshes the row.
    if (view.which != HelperPresenter::Case::holding && view.which != HelperPresenter::Case::ready &&
        TovrelHelper::shared().status() == Status::enabled && confirmHelper)
        confirmHelper();
}

void SettingsWindow::syncLayersBanner(const HelperPresenter::View& view) {
    // The banner agrees with the Helper row: both come from one reading.
    if (!layersBanner) return;
    layersBanner->setText(windowkit::qs(view.banner));
    layersBanner->setTextColor(colorOf(view.bannerTone));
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
    // The label was the last refresh's: when the registration under it has changed since (approved,
    // or removed, elsewhere), the click only shows what is true now, so that no button does other
    // than its label said. A failure found since (an uninstall that could not confirm sleep is
    // back on) keeps the label, so the user can try again.
    const Action action = HelperPresenter::actionOfButton(helperButton->text().toStdString(), helper.status());
    if (action == Action::none) {
        syncHelper();
        return;
    }
    switch (action) {
        case Action::tryAgain:
            if (tryHelperAgain) tryHelperAgain();
            break;
        case Action::none:
            break;
        case Action::uninstall: {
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
        case Action::openLoginItems:
            helper.openLoginItemsPane();
            break;
        case Action::setUp:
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
