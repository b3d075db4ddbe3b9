// MenuController: Auto. The orchestration that feeds the Auto decision table and carries out its
// answers (the grace timer and its deadline), source detection while Auto is on, the hook
// connection, and the Activity Sources and reconnect rows of the menu.
//
// What is here now: the whole decision loop (facts, actions, grace, the power-source latch), the
// switch of detection with Auto, and the Activity Sources and reconnect rows. Still to come: the
// consent question and the hook installation at the switch to Auto, the start-time and periodic
// hook repair, the reconnect notice and notification, the manual reconnect and the hook warning.

#include "app/ActivitySourcesPopover.h"
#include "app/MenuController.h"

#include "engine/Settings.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "sources/SessionPresenter.h"
#include "sources/SourceProvisioner.h"

#include <algorithm>
#include <limits>

namespace {

ui::Color colorOf(SessionPresenter::DotColor color) {
    switch (color) {
    case SessionPresenter::DotColor::systemGreen: return ui::Color::systemGreenColor();
    case SessionPresenter::DotColor::systemOrange: return ui::Color::systemOrangeColor();
    case SessionPresenter::DotColor::systemGray: return ui::Color::systemGrayColor();
    }
    return ui::Color::systemGrayColor();
}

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
    setAutoStandDownAt(now() + static_cast<double>(after));
    startTimer(autoGraceTimer, static_cast<double>(after), 0, [this] {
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
        const std::exception_ptr error = connectReportedHooksForAutoIfAllowed();
        Settings::setAutoSourceEnabled(true);
        startSourceDetection();
        if (error) presentHookWarning(error);
    } else {
        Settings::setAutoSourceEnabled(false);
        stopSourceDetection();
        // Removing the hook entries at every switch off comes with the hook connection.
    }
    reconcileAutoMode();
    refreshHookHealthCache();
    updateUI();
    publishStatus();
}

std::exception_ptr MenuController::connectReportedHooksForAutoIfAllowed() {
    // The consent question and the installation come with the hook connection; until then Auto
    // works with the hooks already in place and with observed sources.
    return nullptr;
}

bool MenuController::confirmReportedHookConnection(const std::vector<std::string>&) {
    // Not asked yet: the answer counts as "Not Now".
    return false;
}

void MenuController::startSourceDetection() {
    if (sourceDetectionOn) return;
    sourceDetectionOn = true;
    sourceMonitor.start();
    externalWatcher.start();
    // The hook repair at start and every HOOK_HEAL_SECS comes with the hook connection.
}

void MenuController::stopSourceDetection() {
    if (!sourceDetectionOn) return;
    sourceDetectionOn = false;
    sourceMonitor.stop();
    externalWatcher.stop();
    invalidate(hookHealTimer);
    if (sourcesPopover().isShown()) sourcesPopover().close();
}

void MenuController::reportHookReconnect(const std::vector<std::string>&) {
    // Comes with the hook repair.
}

void MenuController::reconnectSourcesNow() {
    // Comes with the hook connection.
}

void MenuController::notifyHookReconnect(const std::vector<std::string>&) {
    // Comes with the hook repair.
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

void MenuController::presentHookWarning(std::exception_ptr) {
    // Comes with the hook connection.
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
    const auto sessions = sourceMonitor.snapshotSessions();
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
    if (rebuildSubmenu || !sourcesItem->hasSubmenu()) sourcesItem->setSubmenu(makeSourcesSubmenu(sessions));
}

std::shared_ptr<ui::Menu> MenuController::makeSourcesSubmenu(const std::vector<ActivitySourceSession>& sessions) {
    auto submenu = ui::Menu::make();
    submenu->setAutoenablesItems(false);
    const bool anyWorking = std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.working; });
    std::string header = "Watching for local work";
    if (anyWorking) {
        header = "Duck's up — local work running";
    } else if (autoStandDownAt() && *autoStandDownAt() - now() > 0) {
        header = "Napping soon — no work right now";
    }
    auto disabledRow = [](const std::string& title) {
        auto item = ui::MenuItem::make(title);
        item->setEnabled(false);
        return item;
    };
    submenu->addItem(disabledRow(header));
    if (!sessions.empty()) {
        submenu->addItem(ui::MenuItem::separatorItem());
        for (size_t i = 0; i < sessions.size() && i < maxSessionRows; ++i) addActivitySourceSession(sessions[i], *submenu);
        if (sessions.size() > maxSessionRows)
            submenu->addItem(disabledRow(std::to_string(sessions.size() - maxSessionRows) + " more sources…"));
    } else {
        submenu->addItem(disabledRow("No local activity right now"));
    }
    submenu->addItem(ui::MenuItem::separatorItem());
    const std::weak_ptr<MenuController> weak = weak_from_this();
    auto panel = ui::MenuItem::make("Open Activity Panel", [weak](ui::MenuItem&) {
        if (auto self = weak.lock()) self->showActivitySourcesPopover();
    });
    panel->setEnabled(!sessions.empty());
    submenu->addItem(panel);
    submenu->addItem(ui::MenuItem::make("Activity Source Settings…", [weak](ui::MenuItem&) {
        if (auto self = weak.lock()) self->showSettings();
    }));
    return submenu;
}

void MenuController::addActivitySourceSession(const ActivitySourceSession& session, ui::Menu& to) {
    auto title = ui::MenuItem::make("");
    title->setAttributedTitle(dotTitle("●", session.terminalLabel(), session.working,
                                       colorOf(SessionPresenter::dotColor(session))));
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
