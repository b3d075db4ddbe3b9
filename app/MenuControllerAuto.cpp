// MenuController: Auto. The orchestration that feeds the Auto decision table and carries out its
// answers (the grace timer and its deadline); source detection while Auto is on; the hook
// connection (the consent question, the installation at the switch to Auto and its warning, the
// removal at the switch off, the start-time and periodic repair with the reconnect notice and
// notification, the manual reconnect); the Activity panel's opening; and the Activity Sources and
// reconnect rows of the menu.
//
// Consent to edit the AI tools' configurations is asked at most once and remembered. It is recorded
// as given without asking only when a trusted tool is found connected, never on an empty set of
// trusted tools (see recordConsentIfATrustedToolIsConnected).

#include "app/ActivitySourcesPopover.h"
#include "app/MenuController.h"

#include "engine/Settings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/UserNotificationCenter.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "sources/BundledSources.h"
#include "sources/SessionPresenter.h"
#include "sources/SourceProvisioner.h"

#include <algorithm>
#include <limits>

namespace {

bool isWaiting(const ActivitySourceSession& session) { return !session.working && session.state == "waiting"; }

std::string joined(const std::vector<std::string>& parts, const std::string& by) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? by : "") + parts[i];
    return text;
}

constexpr size_t maxSessionRows = 8;

// The grace preference in the facts' own integer type, never wrapped: a stored value too large for
// it reads as the largest it can hold.
decltype(AutoEngagePolicy::Facts::graceSecs) graceSecs() {
    using Secs = decltype(AutoEngagePolicy::Facts::graceSecs);
    const long long stored = Settings::autoGraceSecs();
    return stored > static_cast<long long>(std::numeric_limits<Secs>::max()) ? std::numeric_limits<Secs>::max()
                                                                             : static_cast<Secs>(stored);
}

void recordConsentIfATrustedToolIsConnected() {
    // With no trusted tool at all "every trusted tool is connected" holds vacuously. Recording
    // consent then would let a tool trusted later have entries written into its own configuration
    // without the question ever being asked; so it is recorded only for a tool really connected.
    const auto& tools = BundledSources::reported();
    const bool anyTrusted = std::any_of(tools.begin(), tools.end(), [](const BundledSource& row) {
        return ActivitySourceHookInstaller::wants(row, true);
    });
    if (anyTrusted && ActivitySourceHookInstaller::isInstalled(true)) Settings::setReportedHookConnectionAllowed(true);
}

}  // namespace

// ---------------------------------------------------------------- orchestration

void MenuController::handlePowerSourceChange(PowerSourceMonitor::Source source) {
    // AC clears the battery guard's latch; Auto engages again only at its next event.
    if (source == PowerSourceMonitor::Source::ac) dontDieTriggered = false;
    updateUI();
}

void MenuController::handleActivitySourceChange(bool working) {
    // The delivered value decides, even when the monitor has moved on since.
    runAutoActions(AutoEngagePolicy::decide(AutoEngagePolicy::Event::sourceChanged, autoFacts(working)));
    updateUI();
}

AutoEngagePolicy::Facts MenuController::autoFacts(bool working) const {
    return AutoEngagePolicy::Facts{Settings::autoSourceEnabled(),
                                   working,
                                   active,
                                   engageReason == EngageReason::autoPolicy,
                                   dontDieTriggered,
                                   graceSecs()};
}

void MenuController::runAutoActions(const std::vector<AutoEngagePolicy::Action>& actions) {
    using Kind = AutoEngagePolicy::Action::Kind;
    for (const auto& action : actions) {
        switch (action.kind) {
        case Kind::standDown: scheduleAutoStandDown(action.after); break;
        case Kind::engage: engage(EngageReason::autoPolicy); break;
        // No sound, no animation, no status write: the engagement only changes hands.
        case Kind::adoptAsAuto: engageReason = EngageReason::autoPolicy; break;
        case Kind::disengage: disengage(); break;
        case Kind::cancelStandDown: cancelAutoGrace(); break;
        }
    }
}

void MenuController::scheduleAutoStandDown(std::int64_t after) {
    // Every stand-down restarts the grace from its full length.
    cancelAutoGrace();
    // A grace too long for the calendar (a hand-edited preference) ends at the distant future;
    // the preference itself stays as stored.
    const double deadline = deadlineAfter(static_cast<double>(after));
    setAutoStandDownAt(deadline);
    startTimer(autoGraceTimer, deadline - now(), 0, [this] {
        // The timer has run: the slot is emptied, not invalidated (the loop calls a copy of this
        // handler, so that is safe).
        autoGraceTimer.reset();
        setAutoStandDownAt(std::nullopt);
        const auto facts = autoFacts(sourceMonitor.isAnySourceWorking());
        runAutoActions(AutoEngagePolicy::decide(AutoEngagePolicy::Event::graceFired, facts));
    });
}

void MenuController::cancelAutoGrace() {
    invalidate(autoGraceTimer);
    setAutoStandDownAt(std::nullopt);
}

void MenuController::reconcileAutoMode() {
    const auto facts = autoFacts(sourceMonitor.isAnySourceWorking());
    runAutoActions(AutoEngagePolicy::decide(AutoEngagePolicy::Event::autoToggled, facts));
}

// ---------------------------------------------------------------- detection and hooks

void MenuController::setAutoMode(bool on) {
    if (on) {
        (void)SourceProvisioner::ensureProvisioned();
        // May ask the user, modally, before any tool's configuration is touched.
        const std::exception_ptr error = connectReportedHooksForAutoIfAllowed();
        Settings::setAutoSourceEnabled(true);
        startSourceDetection();
        // Auto is on and watching before the user hears that a tool could not be connected.
        if (error) presentHookWarning(error);
    } else {
        Settings::setAutoSourceEnabled(false);
        stopSourceDetection();
        try {
            ActivitySourceHookInstaller::uninstall();
        } catch (...) {
            // Auto is off all the same; the next switch off tries the tools again.
        }
    }
    reconcileAutoMode();
    refreshHookHealthCache();
    updateUI();
    publishStatus();
}

std::exception_ptr MenuController::connectReportedHooksForAutoIfAllowed() {
    const auto missing = ActivitySourceHookInstaller::missingHookDisplayNames(true);
    if (missing.empty()) {
        recordConsentIfATrustedToolIsConnected();
        return nullptr;
    }
    if (!Settings::reportedHookConsentKnown()) {
        // Asked once; the answer binds every later switch to Auto and the automatic repair.
        const bool allowed = confirmReportedHookConnection(missing);
        Settings::setReportedHookConnectionAllowed(allowed);
        if (!allowed) return nullptr;
    }
    if (!Settings::reportedHookConnectionAllowed()) return nullptr;
    try {
        ActivitySourceHookInstaller::install(true);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

bool MenuController::confirmReportedHookConnection(const std::vector<std::string>& names) {
    // Test mode asks nothing: the answer is "Not Now".
    if (isTestMode()) return false;
    ui::Alert alert;
    alert.setAlertStyle(ui::AlertStyle::informational);
    alert.setMessageText(names.size() == 1 ? "Connect " + names.front() + "?" : "Connect trusted sources?");
    alert.setInformativeText(
        "Tovrel can add its own hook entries so Auto knows when these tools are working. Existing config is "
        "preserved, a .tovrel.bak backup is made before edits, and cleanup removes only Tovrel entries.");
    alert.addButton("Connect");
    alert.addButton("Not Now");
    ui::Application::shared().activate(true);
    return alert.runModal() == ui::alertFirstButtonReturn;
}

void MenuController::startSourceDetection() {
    if (sourceDetectionOn) return;
    sourceDetectionOn = true;
    sourceMonitor.start();
    externalWatcher.start();
    recordConsentIfATrustedToolIsConnected();
    ActivitySourceHookInstaller::redeployScriptIfNeeded();
    // At launch this finds the tools whose configuration lost our entries while we were not running.
    const auto reconnected = ActivitySourceHookInstaller::repairIfNeeded();
    if (!reconnected.empty()) reportHookReconnect(reconnected);
    // The periodic repair is silent, and needs nothing of the controller.
    startTimer(hookHealTimer, HOOK_HEAL_SECS, HOOK_HEAL_SECS, [] { (void)ActivitySourceHookInstaller::repairIfNeeded(); });
}

void MenuController::stopSourceDetection() {
    if (!sourceDetectionOn) return;
    sourceDetectionOn = false;
    sourceMonitor.stop();
    // The watcher removes the heartbeats it wrote.
    externalWatcher.stop();
    invalidate(hookHealTimer);
    if (sourcesPopover().isShown()) sourcesPopover().close();
}

void MenuController::reportHookReconnect(const std::vector<std::string>& names) {
    reconnectNotice = "Reconnected " + joined(names, ", ") +
                      (names.size() == 1 ? " — config had changed" : " — configs had changed");
    updateUI();
    notifyHookReconnect(names);
}

void MenuController::reconnectSourcesNow() {
    // The user asked: whatever the remembered consent says.
    try {
        ActivitySourceHookInstaller::install(true);
        reconnectNotice = "Reconnected — sources are hooked up again";
    } catch (...) {
        presentHookWarning(std::current_exception());
    }
    // After either outcome the row shows the hooks as they are now.
    refreshHookHealthCache();
    updateUI();
}

void MenuController::notifyHookReconnect(const std::vector<std::string>& names) {
    if (isTestMode()) return;
    // The answer arrives on the notification centre's own thread, possibly after the controller is
    // gone: the block holds copies of the names and nothing of the controller.
    ui::UserNotificationCenter::current().requestAuthorization(
        ui::authorizationOptionAlert | ui::authorizationOptionSound,
        [names](bool granted, ui::NotificationError) {
            if (!granted) return;
            const std::string list = joined(names, ", ");
            ui::NotificationContent content;
            if (names.size() == 1) {
                content.title = "Reconnected " + list;
                content.body = list + "’s config had changed and dropped Tovrel’s activity hook. Duck re-added it so "
                                      "Auto keeps working.";
            } else {
                content.title = "Reconnected your AI sources";
                content.body = list + " changed their configs and dropped Tovrel’s activity hooks. Duck re-added them "
                                      "so Auto keeps working.";
            }
            ui::UserNotificationCenter::current().add({"tovrel.hookReconnect", content});
        });
}

void MenuController::showActivitySourcesPopover() {
    if (!statusItem || !statusItem->button()) return;
    const std::weak_ptr<MenuController> weak = weak_from_this();
    auto& panel = sourcesPopover();
    panel.sessionsProvider = [weak]() -> std::vector<ActivitySourceSession> {
        if (auto self = weak.lock()) return self->sourceMonitor.snapshotSessions();
        return {};
    };
    panel.napCountdownProvider = [weak]() -> std::optional<double> {
        auto self = weak.lock();
        if (!self || !self->autoStandDownAt()) return std::nullopt;
        const double left = *self->autoStandDownAt() - now();
        return left > 0 ? std::optional<double>(left) : std::nullopt;
    };
    panel.show(*statusItem->button());
}

void MenuController::presentHookWarning(std::exception_ptr error) {
    if (!error || isTestMode()) return;
    std::string description;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
        description = "An unknown error occurred.";
    }
    ui::Alert alert;
    alert.setAlertStyle(ui::AlertStyle::warning);
    alert.setMessageText("Auto is on, but source connection failed");
    alert.setInformativeText(
        "Tovrel is still watching observed Activity Sources like model servers and app workflow signals. Reported "
        "CLI sources may not report activity until the hook connection succeeds.\n\nTry again from Settings → Auto → "
        "Connect.\n\n" +
        description);
    alert.addButton("Got it");
    ui::Application::shared().activate(true);
    (void)alert.runModal();
}

// ---------------------------------------------------------------- Activity Sources and reconnect rows

void MenuController::updateSourcesItem(bool rebuildSubmenu) {
    if (!sourcesItem) return;
    if (!Settings::autoSourceEnabled()) {
        sourcesItem->setHidden(true);
        if (sourcesSeparator) sourcesSeparator->setHidden(true);
        sourcesItem->setSubmenu(nullptr);
        return;
    }
    // A frame between two evaluations of the receipt monitor shows what the last refresh read: the
    // files can have changed since, but the monitor has not looked, and neither does the frame.
    if (!inAnimationFrame || !frameSessions) frameSessions = sourceMonitor.snapshotSessions();
    const std::vector<ActivitySourceSession>& sessions = *frameSessions;
    sourcesItem->setHidden(false);
    sourcesItem->setEnabled(true);
    if (sourcesSeparator) sourcesSeparator->setHidden(false);
    sourcesItem->setImage(nullptr);

    const auto working = std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s.working; });
    const bool anyWaiting = std::any_of(sessions.begin(), sessions.end(), isWaiting);
    const double graceLeft = autoStandDownAt() ? *autoStandDownAt() - now() : 0;

    ui::Color color = ui::Color::systemGrayColor();
    if (working > 0) {
        color = ui::Color::systemGreenColor();
    } else if (graceLeft > 0 || anyWaiting) {
        color = ui::Color::systemOrangeColor();
    }
    std::string text = "Activity Sources: watching";
    if (working > 0) {
        text = "Activity Sources: " + std::to_string(working) + " working";
    } else if (graceLeft > 0) {
        text = "Activity Sources: napping soon";
    } else if (anyWaiting) {
        text = "Activity Sources: waiting";
    }
    sourcesItem->setAttributedTitle(dotTitle("●", text, true, color));
    // The row only opens its submenu.
    sourcesItem->setAction(nullptr);
    // While the status menu is open its submenu is never replaced (a user may be reading it, or
    // pointing into it): its rows are rewritten in place, so the row and its submenu always tell the
    // same. The next opening builds it anew (menuWillOpen runs before the menu counts as open).
    // Nobody sees the submenu of a closed menu: a frame leaves it alone unless the sessions or the
    // grace it shows changed, and the opening brings its times and totals up to date.
    const bool menuOpen = menu && menu->isOpen();
    const bool napping = graceLeft > 0;
    const bool unseenAndSame =
        inAnimationFrame && !menuOpen && napping == submenuNapping && sessions == submenuSessions;
    if (sourcesItem->hasSubmenu() && unseenAndSame) return;
    if (!sourcesItem->hasSubmenu() || (rebuildSubmenu && !menuOpen))
        sourcesItem->setSubmenu(makeSourcesSubmenu(sessions));
    else
        fillSourcesSubmenu(*sourcesItem->submenu(), sessions);
    submenuSessions = sessions;
    submenuNapping = napping;
}

std::shared_ptr<ui::Menu> MenuController::makeSourcesSubmenu(const std::vector<ActivitySourceSession>& sessions) {
    auto submenu = ui::Menu::make();
    submenu->setAutoenablesItems(false);
    fillSourcesSubmenu(*submenu, sessions);
    return submenu;
}

void MenuController::fillSourcesSubmenu(ui::Menu& submenu, const std::vector<ActivitySourceSession>& sessions) {
    auto disabledRow = [](const std::string& title) {
        auto item = ui::MenuItem::make(title);
        item->setEnabled(false);
        return item;
    };
    // The header and the three rows at the foot are made once and then only retitled and enabled,
    // so a row under the pointer keeps its highlight through a refresh of the open menu.
    constexpr int footRows = 3;
    if (submenu.numberOfItems() < 1 + footRows) {
        submenu.removeAllItems();
        submenu.addItem(disabledRow(""));
        submenu.addItem(ui::MenuItem::separatorItem());
        const std::weak_ptr<MenuController> weak = weak_from_this();
        submenu.addItem(ui::MenuItem::make("Open Activity Panel", [weak](ui::MenuItem&) {
            if (auto self = weak.lock()) self->showActivitySourcesPopover();
        }));
        submenu.addItem(ui::MenuItem::make("Activity Source Settings…", [weak](ui::MenuItem&) {
            if (auto self = weak.lock()) self->showSettings();
        }));
    }

    const bool anyWorking = std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.working; });
    std::string header = "Watching for local work";
    if (anyWorking) {
        header = "Duck's up — local work running";
    } else if (autoStandDownAt() && *autoStandDownAt() - now() > 0) {
        header = "Napping soon — no work right now";
    }
    submenu.itemAtIndex(0)->setTitle(header);

    // The rows between header and foot are made anew, in a menu of their own, then moved in.
    while (submenu.numberOfItems() > 1 + footRows) submenu.removeItemAtIndex(1);
    auto rows = ui::Menu::make();
    if (!sessions.empty()) {
        rows->addItem(ui::MenuItem::separatorItem());
        for (size_t i = 0; i < sessions.size() && i < maxSessionRows; ++i) addActivitySourceSession(sessions[i], *rows);
        if (sessions.size() > maxSessionRows)
            rows->addItem(disabledRow(std::to_string(sessions.size() - maxSessionRows) + " more sources…"));
    } else {
        rows->addItem(disabledRow("No local activity right now"));
    }
    for (int at = 1; rows->numberOfItems() > 0; ++at) {
        auto row = rows->itemAtIndex(0);
        rows->removeItemAtIndex(0);
        submenu.insertItem(row, at);
    }
    submenu.itemAtIndex(submenu.numberOfItems() - 2)->setEnabled(!sessions.empty());
}

void MenuController::addActivitySourceSession(const ActivitySourceSession& session, ui::Menu& to) {
    auto title = ui::MenuItem::make("");
    title->setAttributedTitle(dotTitle("●", session.terminalLabel(), session.working,
                                       dotColorOf(session)));
    title->setEnabled(false);
    to.addItem(title);
    auto detail = ui::MenuItem::make("   " + joined(SessionPresenter::detailBits(session, now()), " · "));
    detail->setEnabled(false);
    to.addItem(detail);
}

void MenuController::refreshHookHealthCache() {
    unhealthySourceNames = Settings::autoSourceEnabled() ? ActivitySourceHookInstaller::unhealthyDisplayNames(true)
                                                         : std::vector<std::string>{};
}

void MenuController::updateReconnectItem() {
    if (!reconnectMenuItem) return;
    auto show = [this](bool shown) {
        reconnectMenuItem->setHidden(!shown);
        if (reconnectSeparator) reconnectSeparator->setHidden(!shown);
    };
    if (!unhealthySourceNames.empty()) {
        reconnectMenuItem->setTitle("⚠︎  Auto can't see " + joined(unhealthySourceNames, ", ") + " — click to reconnect");
        const std::weak_ptr<MenuController> weak = weak_from_this();
        reconnectMenuItem->setAction([weak](ui::MenuItem&) {
            if (auto self = weak.lock()) self->reconnectSourcesNow();
        });
        reconnectMenuItem->setEnabled(true);
        show(true);
    } else if (reconnectNotice) {
        reconnectMenuItem->setTitle("⚠︎  " + *reconnectNotice);
        reconnectMenuItem->setAction(nullptr);
        reconnectMenuItem->setEnabled(false);
        show(true);
    } else {
        show(false);
    }
}
