// MenuController: the status file ~/.tovrel/status.json, a snapshot of the whole application's
// state written for scripts (nothing in the system reads it back), and its 5-second throttle.
//
// The file is one compact JSON object with sorted keys, "/" escaped as "\/", other text as raw
// UTF-8. It is replaced atomically, mode 0600 (it names the user's working folders), never
// through a link planted at its path, and never when ~/.tovrel is missing: the writer does not
// create the folder. It is not flushed to disk (after a crash of the machine it may be found
// empty; the next publish rewrites it). A file that cannot be written is removed, since what it
// says no longer holds, with one line on standard error for each spell of failed writes, and
// written again within 5 s of when it can be. The time stamp of the throttle advances anyway.

#include "app/MenuController.h"

#include "engine/HelperWatchdog.h"
#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "sources/SessionPresenter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unistd.h>

namespace {

using platform::Json;

long long truncated(double seconds) { return static_cast<long long>(std::trunc(seconds)); }

const char* modeName(MenuController::Mode mode) {
    switch (mode) {
    case MenuController::Mode::off: return "off";
    case MenuController::Mode::on: return "on";
    case MenuController::Mode::autoMode: return "auto";
    }
    return "off";
}

Json sourceElement(const ActivitySourceSession& session, double now) {
    Json element = Json::object();
    element["label"] = session.terminalLabel();
    element["state"] = SessionPresenter::word(session);
    element["working"] = session.working;
    element["external"] = session.isExternal;
    element["tools"] = session.toolsInFlight;
    element["proof"] = session.proofLabel(now);
    element["lastSeenSecs"] = std::max(0ll, truncated(now - session.mtime));
    if (session.signal) element["signal"] = *session.signal;
    if (session.detail) element["detail"] = *session.detail;
    if (!session.isExternal && session.transcriptPath) {
        if (const auto tokens = ActivitySourceMonitor::tokensUsed(*session.transcriptPath)) element["tokens"] = *tokens;
    }
    return element;
}

}  // namespace

std::string MenuController::statusFileURL() {
    return platform::Files::join(platform::Files::homeDirectory(), ".tovrel/status.json");
}

std::vector<std::string> MenuController::enabledSourceDisplayNames() {
    std::map<std::string, std::string> names;
    // Keys are unique in the listing; should one repeat, the first entry is the one shown.
    for (const auto& info : ExternalSourceWatcher::configuredSourceInfo()) names.emplace(info.key, info.displayName);
    std::vector<std::string> shown;
    for (const auto& key : Settings::enabledSources()) {
        const auto it = names.find(key);
        shown.push_back(it != names.end() ? it->second : "Activity Source");
    }
    std::sort(shown.begin(), shown.end());
    return shown;
}

Json MenuController::statusObject() {
    const double t = now();
    Json sources = Json::array();
    for (const auto& session : sourceMonitor.snapshotSessions()) sources.push_back(sourceElement(session, t));
    const SleepStack::State layers = stack.snapshot();

    Json status = Json::object();
    status["ts"] = truncated(t);
    status["active"] = active;
    status["mode"] = modeName(currentMode());
    status["keepScreenOn"] = Settings::virtualDisplayEnabled();
    status["caffeinate"] = layers.caffeinate;
    status["sleep"] = layers.sleepPreventer;
    status["lid"] = layers.closedLid;
    status["virtualDisplay"] = layers.virtualDisplay;
    status["helper"] = layers.helper && helperWorks();
    status["power"] = powerSourceName(powerSource.current);
    status["dontDieTriggered"] = dontDieTriggered;
    status["dontDieEnabled"] = Settings::dontDieEnabled();
    status["dontDiePct"] = Settings::dontDiePct();
    status["walking"] = isWalkingNow;
    status["graceSecs"] = Settings::autoGraceSecs();
    status["enabledSources"] = enabledSourceDisplayNames();
    status["anySourceWorking"] = sourceMonitor.isAnySourceWorking();
    status["sources"] = std::move(sources);

    // Until the daemon has answered the command it was sent, the system's flag may be the one from
    // before it: none is written then, and the answer writes the file again.
    auto& helper = TovrelHelper::shared();
    if (!helper.awaitingAnswer())
        if (const auto sleepDisabled = helper.sleepDisabledLiveState(false)) status["sleepDisabled"] = *sleepDisabled;
    if (helperStrikes > 0) status["helperStrikes"] = helperStrikes;
    if (const auto pct = powerSource.batteryPercent()) status["batteryPct"] = *pct;
    if (lidMonitor.isClosed) status["lidClosed"] = *lidMonitor.isClosed;
    if (lidClosedMode) status["lidClosedMode"] = *lidClosedMode;
    // The Auto grace deadline comes before the end of a timed On.
    if (const auto napAt = autoStandDownAt() ? autoStandDownAt() : manualNapAt) status["napAt"] = truncated(*napAt);
    if (isWalkingNow) {
        if (const auto startedAt = walkDetector.walkStartedAt()) {
            status["walkSecs"] = truncated(t - *startedAt);
            status["walkSteps"] = walkDetector.sessionSteps();
        }
    }
    return status;
}

std::string MenuController::statusBytes() { return platform::writeJson(statusObject()); }

void MenuController::publishStatus() {
    std::optional<std::string> bytes;
    const Json status = statusObject();
    try {
        bytes = platform::writeJson(status);
    } catch (const std::invalid_argument&) {
        // A value JSON cannot hold (text that is not UTF-8): nothing is written rather than a
        // corrupt file.
    }
    const auto flag = status.find("sleepDisabled");
    publishedSleepDisabled = flag != status.end() ? std::optional<bool>(flag->get<bool>()) : std::nullopt;
    publishedHelper = status["helper"].get<bool>();
    if (bytes) {
        const std::string path = statusFileURL();
        // The writer never creates ~/.tovrel: once it is gone, publishing waits until it is back.
        if (platform::Files::isDirectory(platform::Files::dirName(path))) {
            try {
                // A replaced file keeps its mode, so one left readable by others is narrowed first.
                const auto attributes = platform::Files::attributesNoFollow(path);
                if (attributes && attributes->type == platform::FileType::Regular && attributes->mode != 0600)
                    platform::Files::setMode(path, 0600);
                // Not flushed to disk: it is rewritten at every change (each second while the menu
                // shows a countdown), and the main thread must not wait for the disk each time.
                platform::Files::writeAtomically(path, *bytes, 0600, /*followLink=*/false, /*durable=*/false);
                statusWriteFailed = false;
            } catch (const platform::FileError& error) {
                statusFileNotWritten(path, error.error);
            }
        }
    }
    lastTickPublishAt = now();
}

void MenuController::statusFileNotWritten(const std::string& path, int error) {
    // What the file says was true at an earlier publish, and a script that reads it would go on
    // believing it: it goes (removing needs no room on the disk), and a missing file claims nothing.
    const int removeError = ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    if (!statusWriteFailed) {
        std::string line = "[Tovrel] Could not write ~/.tovrel/status.json (" + std::string(std::strerror(error)) + ")";
        if (removeError)
            line += " nor remove it (" + std::string(std::strerror(removeError)) + "): it may show a state that no longer holds";
        else
            line += ": removed it until it can be written again, so that it shows no state that no longer holds";
        platform::logLine(line);
    }
    statusWriteFailed = true;
    // Written again once it can be, also when nothing changes meanwhile (Off publishes nothing).
    startTimer(statusRetryTimer, STATUS_THROTTLE_SECS, 0, [this] {
        statusRetryTimer.reset();
        publishStatus();
    });
}

bool MenuController::helperWorks() { return HelperPresenter::present(HelperPresenter::read(helperContext())).works; }

HelperPresenter::Context MenuController::helperContext() const {
    return {helperHold.wanted(), !active && helperHold.stillDisabled(), active,
            powerSource.current == PowerSourceMonitor::Source::battery,
            HelperWatchdog::degraded(static_cast<int>(helperStrikes))};
}

void MenuController::handleHelperAnswer() {
    if (TovrelHelper::shared().sleepDisabledLiveState(false) != publishedSleepDisabled ||
        helperWorks() != publishedHelper)
        publishStatus();
    followStateInWindows();
    helperHold.commandEnded();
}

void MenuController::publishStatusThrottled() {
    const double since = now() - lastTickPublishAt;
    // A wall clock set back makes `since` negative; that must not hold the file back for as long
    // as the step was, so it counts as due.
    if (since >= STATUS_THROTTLE_SECS || since < 0) publishStatus();
}
