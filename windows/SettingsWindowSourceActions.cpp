// SettingsWindow: what the Auto tab's source controls do. Trusting a source (and, for a built-in
// AI tool while Auto is on, connecting its hooks after a confirmation), "Connect", "Delete",
// "Refresh", "Restore Defaults", and "Add Source" with its setup prompt and the folder.
//
// Each action reports its outcome in the note line under the buttons; a new note replaces the
// last, and an action that writes none leaves the last one standing. The hook, delete and
// provisioning work is the sources layer's own (ActivitySourceHookInstaller, ExternalSourceWatcher,
// SourceProvisioner); these actions only choose, confirm and report. Names shown in alerts and
// notes are only ever displayed: nothing here runs or interprets them.
//
// A row's action rebuilds the list its row belongs to. The rows are deleted later, once control is
// back in the event loop, so the control that sent the action stays alive until it returns.

#include "windows/SettingsWindow.h"

#include "engine/Settings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/Workspace.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "sources/SourceProvisioner.h"
#include "windows/Controls.h"

#include <QCheckBox>
#include <QPointer>
#include <QPushButton>

#include <exception>

using windowkit::qs;
using Info = ExternalSourceWatcher::ConfiguredSourceInfo;
namespace Hooks = ActivitySourceHookInstaller;

namespace {

std::string identifierOf(const QObject* control) {
    return control ? control->property("identifier").toString().toStdString() : std::string();
}

std::optional<Info> configuredSource(const std::string& key) {
    for (const Info& source : ExternalSourceWatcher::configuredSourceInfo())
        if (source.key == key) return source;
    return std::nullopt;
}

std::string couldNotConnect(const Info& source, const std::exception& error) {
    return "Could not connect " + source.displayName + ": " + error.what() + " Try Connect again.";
}

}  // namespace

void SettingsWindow::setSourceNote(const std::string& text) {
    if (sourceActionNote) sourceActionNote->setText(qs(text));
}

// ---------------------------------------------------------------- texts

std::string SettingsWindow::trustNote(const Info& source) {
    return "Connected " + source.displayName +
           ". Close any open session for that source, reopen it, then trust the Tovrel hooks if it asks. "
           "The hook path should live under ~/.tovrel/bin/.";
}

std::string SettingsWindow::connectHookMessage(const Info& source) {
    return "Tovrel needs to add its own hook entries before Auto can trust this source. Existing config is "
           "preserved, and cleanup removes only Tovrel entries.\n\nAfter connecting, close any open session for " +
           source.displayName +
           ", reopen it, then trust the Tovrel hooks if it asks. Several hook events can point to one Tovrel "
           "wrapper; that is expected.";
}

std::string SettingsWindow::connectedHookNote(const Info& source) {
    if (source.isReported() && Hooks::canManageHooks(source.key)) return trustNote(source);
    return "Connected " + source.displayName + ".";
}

// ---------------------------------------------------------------- trusting and connecting

bool SettingsWindow::confirmConnectSourceHooks(const Info& source) {
    ui::Alert alert;
    alert.setAlertStyle(ui::AlertStyle::informational);
    alert.setMessageText("Connect " + source.displayName + "?");
    alert.setInformativeText(connectHookMessage(source));
    alert.addButton("Connect");
    alert.addButton("Cancel");
    return alert.runModal() == ui::alertFirstButtonReturn;
}

void SettingsWindow::sourceToggled(QCheckBox* sender) {
    // The box may be thrown away by a rebuild (the window becoming key again after the alert).
    const QPointer<QCheckBox> box(sender);
    const std::string key = identifierOf(sender);
    if (key.empty()) return;
    const bool ticked = sender->isChecked();
    auto untick = [&] {
        if (box) box->setChecked(false);
        Settings::setSource(key, false);
    };

    // Trusting a built-in AI tool in Auto is only worth it once its hooks can report: connect them
    // now, with the user's say-so. The stored consent is not consulted: the window always asks.
    if (ticked && Settings::autoSourceEnabled()) {
        const std::optional<Info> source = configuredSource(key);
        if (source && sourceNeedsManagedConnection(*source)) {
            if (!confirmConnectSourceHooks(*source)) {
                untick();
                rebuildSourceList();
                return;
            }
            Settings::setReportedHookConnectionAllowed(true);
            try {
                Hooks::installHooks(source->key);
            } catch (const std::exception& error) {
                untick();
                setSourceNote(couldNotConnect(*source, error));
                rebuildSourceList();
                return;
            }
        }
    }

    Settings::setSource(key, ticked);
    rebuildSourceList();
    if (ticked) {
        // Read again: the installation above may have changed what the source looks like.
        const std::optional<Info> source = configuredSource(key);
        if (source && Hooks::canManageHooks(source->key) && Hooks::isHookInstalled(source->key))
            setSourceNote(trustNote(*source));
    }
    if (onChange) onChange();
}

void SettingsWindow::connectSourceHooks(QPushButton* button) {
    auto it = sourceDeleteTargets.find(identifierOf(button));
    if (it == sourceDeleteTargets.end()) return;
    const Info source = it->second;  // a copy: the rebuild below empties the map
    if (!Hooks::canManageHooks(source.key)) return;
    // Pressing "Connect" is the consent; there is nothing more to confirm.
    Settings::setReportedHookConnectionAllowed(true);
    try {
        Hooks::installHooks(source.key);
    } catch (const std::exception& error) {
        setSourceNote(couldNotConnect(source, error));
        return;
    }
    rebuildSourceList();
    setSourceNote(connectedHookNote(source));
    if (onChange) onChange();
}

// ---------------------------------------------------------------- deleting

void SettingsWindow::deleteSource(QPushButton* button) {
    auto it = sourceDeleteTargets.find(identifierOf(button));
    if (it == sourceDeleteTargets.end()) return;
    const Info source = it->second;
    const bool managed = source.isReported() && Hooks::canManageHooks(source.key);

    ui::Alert alert;
    alert.setAlertStyle(ui::AlertStyle::warning);
    alert.setMessageText("Delete " + source.displayName + "?");
    if (!source.isReported()) {
        alert.setInformativeText(
            "This removes its Tovrel setup and disables it. It will not delete the app or tool itself.");
        alert.addButton("Delete");
    } else if (!managed) {
        alert.setInformativeText(
            "Disable removes the Tovrel source and replaces the standard Tovrel wrapper with a no-op when possible. "
            "It will not edit the tool's own config, apps, models, projects, logs, or unrelated settings.");
        alert.addButton("Disable");
    } else {
        alert.setInformativeText(
            "Disable removes the Tovrel source and leaves tool config alone. Clean Up Hooks also removes Tovrel "
            "entries from the tool config. Neither deletes apps, models, projects, logs, or unrelated config.");
        alert.addButton("Disable");
        alert.addButton("Clean Up Hooks");
    }
    alert.addButton("Cancel");
    const ui::ModalResponse response = alert.runModal();
    const bool cleanup = managed && response == ui::alertSecondButtonReturn;
    if (response != ui::alertFirstButtonReturn && !cleanup) return;

    try {
        ExternalSourceWatcher::deleteConfiguredSource(source, cleanup);
    } catch (const std::exception& error) {
        // A delete can stop part-way (the wrapper silenced, the folder still there): the rows must
        // show what is true now, so the list is rebuilt before the error is reported.
        rebuildSourceList();
        setSourceNote("Could not delete " + source.displayName + ": " + error.what());
        return;
    }
    rebuildSourceList();
    setSourceNote(cleanup ? "Deleted " + source.displayName + " and cleaned up Tovrel hook entries."
                          : "Disabled " + source.displayName + " in Activity Sources.");
    if (onChange) onChange();
}

// ---------------------------------------------------------------- refresh and restore

void SettingsWindow::refreshSourceList() {
    SourceProvisioner::ensureProvisioned();
    rebuildSourceList();
    setSourceNote("Activity Sources refreshed.");
    if (onChange) onChange();
}

void SettingsWindow::restoreDefaultSources() {
    SourceProvisioner::restoreBundledDefaults();
    rebuildSourceList();
    setSourceNote("Default sources restored.");
    if (onChange) onChange();
}

// ---------------------------------------------------------------- Add Source

void SettingsWindow::addTrustedSource() {
    ui::Alert alert;
    alert.setAlertStyle(ui::AlertStyle::informational);
    alert.setMessageText("Add Trusted Source");
    alert.setInformativeText(
        "Use this when Auto should watch a local app or tool.\n"
        "\n"
        "1. Copy the setup prompt.\n"
        "2. Open a fresh AI assistant session (Claude, ChatGPT, or a coding agent).\n"
        "3. Paste the prompt and follow its steps.\n"
        "4. Come back here, click Refresh, tick the new source, then set Mode to Auto.\n"
        "\n"
        "Duck tip: best sources prove real work. App-open sources are okay if that is what you want.");
    alert.addButton("Copy Prompt");
    alert.addButton("Open Folder");
    alert.addButton("Cancel");
    switch (alert.runModal()) {
        case ui::alertFirstButtonReturn: copySourcePrompt(); break;
        case ui::alertSecondButtonReturn: openSourcesFolder(); break;
        default: break;  // "Cancel" or closed: nothing changes, not even the note
    }
}

void SettingsWindow::copySourcePrompt() {
    ui::Pasteboard& pasteboard = ui::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString(sourceSetupPrompt());
    // The prompt tells the assistant to call the shared hook script: make sure it is there and current.
    try {
        Hooks::deployReusableHookScript();
    } catch (const std::exception& error) {
        setSourceNote(std::string("Setup prompt copied. Could not refresh hook writer: ") + error.what());
        return;
    }
    setSourceNote("Setup prompt copied. Hook writer is ready.");
}

void SettingsWindow::openSourcesFolder() {
    const std::string folder = SourceProvisioner::ensureProvisioned();
    // The file browser shows ~/.tovrel, which holds both sources and bin; whether it could open the
    // folder is not the user's concern here.
    (void)ui::Workspace::shared().openFile(folder);
    setSourceNote("Opened ~/.tovrel.");
}
