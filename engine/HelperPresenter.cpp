/*
 * Turns one snapshot of the helper client's state into the texts, colours and button actions of
 * several windows. Data flows one way: read() fills a Facts, caseOf() reduces it to a single Case,
 * and present() maps that case to wording, then works out the menu row from the case together with
 * power and registration. actionOfButton() goes the other way, from a title back to an action, so
 * the titles must stay distinct. The only state kept here is the override set by
 * assumeInstalled().
 */
#include "engine/HelperPresenter.h"

#include "engine/HelperProtocol.h"
#include "platform/StartAsBuilt.h"

namespace HelperPresenter {

namespace {

using Answering = TovrelHelper::Answering;
using Status = TovrelHelper::Status;
using Wanted = HelperHold::Wanted;

// The uncovered case has one name wherever it is said.
constexpr const char* notCovered = "lid-closed not covered on battery";
constexpr const char* allLayers = "● All 5 layers ready — lid-closed battery covered.";
constexpr const char* fourLayers = "● 4 of 5 layers — set up the Helper below for the lid-closed battery case.";
// Repeats the wording of notCovered by hand, so the two have to be changed together.
constexpr const char* failingBanner = "● 4 of 5 layers — lid-closed not covered on battery: see the Helper below.";
constexpr const char* checkingBanner = "● Checking the Helper below for the lid-closed battery case…";
constexpr const char* disabledBanner = "● macOS sleep stays disabled — see the Helper below.";
constexpr const char* restartAdvice = "Click Try Again; if it stays so, restart the Mac.";

// Has three states: nullopt means no override, while a stored false is an override just as true
// is. Being a function-local static, it is initialised at first use and lasts for the process.
std::optional<bool>& assumedInstalled() {
    static std::optional<bool> installed;
    return installed;
}

// Answering::unknown is left out on purpose: nothing heard yet is not a failure, and caseOf() can
// report it as checking.
bool failed(Answering answering) {
    return answering == Answering::absent || answering == Answering::silent || answering == Answering::refused;
}

// The failure itself, without the flag.
Case failureCase(const Facts& f) {
    switch (f.answering) {
        case Answering::absent: return Case::notRunning;
        // One refusal has two remedies: an installed copy is told to quit and reopen, one that is
        // not gets the install command.
        case Answering::refused: return f.installed ? Case::refused : Case::notInstalled;
        default: break;
    }
    // Callers come here only after failed() held, so what remains is Answering::silent.
    return Case::notAnswering;
}

// How a line about that failure begins.
std::string failureHead(Case failure) {
    switch (failure) {
        case Case::notRunning: return "Helper not running";
        case Case::refused: return "Helper refuses this Tovrel";
        case Case::notInstalled: return "This copy of Tovrel is not installed for the Helper";
        default: break;
    }
    return "Helper not answering";
}

}  // namespace

Facts read(const Context& context, std::optional<bool> sleepDisabled) {
    TovrelHelper& helper = TovrelHelper::shared();
    Facts facts;
    // The status is read first because seeing a changed registration makes the answer unknown.
    // Read after answering(), it could leave an old daemon's answer paired with the new
    // registration.
    facts.status = helper.status();
    facts.last = helper.lastCommand();
    facts.answering = helper.answering();
    facts.sleepDisabled = sleepDisabled;
    // The argument of value_or() is evaluated even when an override is set, so the group is looked
    // up either way and the override only replaces the result.
    facts.installed = assumedInstalled().value_or(platform::CodeIdentityRecord::installedGroup().has_value());
    facts.context = context;
    return facts;
}

void assumeInstalled(std::optional<bool> installed) { assumedInstalled() = installed; }

// The flag is read while the argument is evaluated, before the status and the answer, so time
// spent on an `ioreg` run does not age those two.
Facts read(const Context& context) { return read(context, TovrelHelper::shared().sleepDisabledLiveState()); }

// The order of the tests is the priority: registration, then a failing daemon, then a release that
// has not taken, then an unanswered command, and last whether the flag agrees. Moving one changes
// which message wins when several apply.
Case caseOf(const Facts& f) {
    const Context& c = f.context;
    switch (f.status) {
        case Status::requiresApproval: return c.stillDisabled ? Case::stillDisabledApprove : Case::awaitingApproval;
        case Status::notRegistered:
        case Status::notFound: return c.stillDisabled ? Case::stillDisabledSetUp : Case::notSetUp;
        case Status::enabled: break;
    }
    // The command that counts: the one the hold wants, or with no owner the newest one sent.
    const std::string current = c.wanted == Wanted::held       ? std::string(HelperProtocol::enableCommand)
                                : c.wanted == Wanted::released ? std::string(HelperProtocol::disableCommand)
                                                               : f.last.command;
    // An answer to an earlier command does not count. If "disable" was answered and the hold now
    // wants "enable", this is false until "enable" itself is answered. With no owner and nothing
    // sent, `current` is empty and also counts as unanswered.
    const bool answered = !current.empty() && f.last.command == current &&
                          f.last.delivery == TovrelHelper::Delivery::answered && f.answering == Answering::answered;
    const bool holds = current == HelperProtocol::enableCommand;
    // Traced with the flag reading true: an absent daemon gives stuckDisabled whatever the context
    // says; a silent one gives stuckDisabled without c.stillDisabled, but falls through to
    // stillDisabled with it. With the flag false and c.stillDisabled unset, silent gives
    // notAnswering.
    if (!answered && failed(f.answering)) {
        // Nothing of this process can switch sleep back on while the flag reads disabled; after an
        // Off, a daemon that is there (slow, or refusing) is still asked, and that is what is said.
        if (f.sleepDisabled == true && (f.answering == Answering::absent || !c.stillDisabled))
            return Case::stuckDisabled;
        if (!c.stillDisabled) return failureCase(f);
    }
    // Tested before the unanswered case so that the warning stays up while a repeated "disable" is
    // in flight, instead of flipping to checking at each retry.
    if (c.stillDisabled) return Case::stillDisabled;
    if (!answered) return Case::checking;
    if (holds) {
        // Only a definite false contradicts the hold. An unreadable flag gives ready rather than
        // holding, because "holding sleep off right now" is claimed only on a reading of true.
        if (f.sleepDisabled == false) return Case::notHolding;
        return f.sleepDisabled == true ? Case::holding : Case::ready;
    }
    // After a "disable" the expected reading is reversed. This reports a flag still on even when
    // the context does not say so, as when there is no owner; an unreadable flag passes as ready.
    return f.sleepDisabled == true ? Case::stillDisabled : Case::ready;
}

const char* buttonTitle(Action action) {
    switch (action) {
        case Action::setUp: return "Set up";
        case Action::openLoginItems: return "Open System Settings";
        case Action::uninstall: return "Uninstall Helper";
        case Action::tryAgain: return "Try Again";
        case Action::none: break;
    }
    // "Done" is the title of a button with nothing to do; present() shows it disabled in the
    // Welcome window, and no case gives the General tab this action.
    return "Done";
}

Action actionOfButton(const std::string& title, Status status) {
    const bool enabled = status == Status::enabled;
    if (title == buttonTitle(Action::uninstall)) return enabled ? Action::uninstall : Action::none;
    if (title == buttonTitle(Action::tryAgain)) return enabled ? Action::tryAgain : Action::none;
    if (title == buttonTitle(Action::openLoginItems))
        return status == Status::requiresApproval ? Action::openLoginItems : Action::none;
    // Two titles lead here because present() words this button differently in the Welcome window.
    // Its literal must match the one used there, or that button would do nothing.
    if (title == buttonTitle(Action::setUp) || title == "Set up Helper")
        return status == Status::notRegistered || status == Status::notFound ? Action::setUp : Action::none;
    // "Done" and unrecognised titles end here.
    return Action::none;
}

// Each case fills both windows through the two lambdas, which set their whole group of fields
// together, so a new case cannot leave a default tone or action beside its own text. A new case
// needs both calls, and a look at the coverage row below.
View present(const Facts& f) {
    View v;
    v.which = caseOf(f);
    const Context& c = f.context;
    const auto general = [&](std::string line, Tone tone, Action action, const char* banner, Tone bannerTone) {
        v.line = std::move(line);
        v.tone = tone;
        v.action = action;
        v.banner = banner;
        v.bannerTone = bannerTone;
    };
    const auto welcome = [&](std::string line, Tone tone, Action action) {
        v.welcomeLine = std::move(line);
        v.welcomeTone = tone;
        v.welcomeAction = action;
        v.welcomeButton = action == Action::setUp ? "Set up Helper" : buttonTitle(action);
        v.welcomeButtonEnabled = action != Action::none;
    };
    // Ends in a full stop and a space so that advice can follow directly: "Helper not running" +
    // tail + restartAdvice reads "Helper not running — lid-closed not covered on battery. Click
    // Try Again; …".
    const std::string tail = std::string(" — ") + notCovered + ". ";
    switch (v.which) {
        case Case::notSetUp:
            general("Not set up.", Tone::secondary, Action::setUp, fourLayers, Tone::orange);
            welcome("", Tone::secondary, Action::setUp);
            break;
        case Case::awaitingApproval:
            general("Approve in Login Items.", Tone::orange, Action::openLoginItems, fourLayers, Tone::orange);
            welcome("Approve in System Settings", Tone::orange, Action::openLoginItems);
            break;
        case Case::checking:
            // The General tab still offers the uninstall during a check, while the Welcome window
            // has nothing to click until the check ends.
            general("Checking the Helper…", Tone::secondary, Action::uninstall, checkingBanner, Tone::secondary);
            welcome("Checking the Helper…", Tone::secondary, Action::none);
            break;
        case Case::holding:
            general("Ready — holding sleep off right now.", Tone::green, Action::uninstall, allLayers, Tone::green);
            welcome("Ready. Real Duck mode.", Tone::green, Action::none);
            // Set only for holding and ready; in the other cases `works` keeps its default of
            // false.
            v.works = true;
            break;
        case Case::ready:
            general("Ready for lid-closed battery mode.", Tone::green, Action::uninstall, allLayers, Tone::green);
            welcome("Ready. Real Duck mode.", Tone::green, Action::none);
            v.works = true;
            break;
        case Case::notHolding:
            general("Helper answered, but macOS sleep is on" + tail + "Duck asks again; Try Again asks now.",
                    Tone::orange, Action::tryAgain, failingBanner, Tone::orange);
            welcome("Helper answered, but sleep is on.", Tone::orange, Action::tryAgain);
            break;
        case Case::notRunning:
            general(failureHead(v.which) + tail + restartAdvice, Tone::orange, Action::tryAgain, failingBanner,
                    Tone::orange);
            welcome("Helper not running. Try again, or see Settings.", Tone::orange, Action::tryAgain);
            break;
        case Case::notAnswering:
            general(failureHead(v.which) + tail + "Duck keeps asking; if it stays so, restart the Mac.", Tone::orange,
                    Action::tryAgain, failingBanner, Tone::orange);
            welcome("Helper not answering. Duck keeps asking.", Tone::orange, Action::tryAgain);
            break;
        case Case::refused:
            general(failureHead(v.which) + tail + "Quit Tovrel and open it again.", Tone::orange, Action::tryAgain,
                    failingBanner, Tone::orange);
            welcome("Helper refuses this Tovrel. Quit and reopen it.", Tone::orange, Action::tryAgain);
            break;
        case Case::notInstalled:
            // Nothing follows the tail here, so its trailing space is cut off; the remedy goes in
            // `terminal` instead.
            general(failureHead(v.which) + tail.substr(0, tail.size() - 1), Tone::orange, Action::tryAgain,
                    failingBanner, Tone::orange);
            v.terminal = "To install it, run in Terminal: scripts/run.sh --installed";
            welcome("Not installed for the Helper — see Settings.", Tone::orange, Action::tryAgain);
            break;
        case Case::stuckDisabled:
            // stuckDisabled does not say which failure led to it, so that is worked out again from
            // the facts. A refusal of a copy that is not installed begins "This copy of Tovrel is
            // not installed for the Helper — macOS sleep stays disabled…".
            general(failureHead(failureCase(f)) +
                        " — macOS sleep stays disabled, and Duck can't turn it back on without it. Click Try "
                        "Again, or restart the Mac.",
                    Tone::orange, Action::tryAgain, disabledBanner, Tone::orange);
            v.terminal = "Or turn sleep back on in Terminal: sudo pmset -a disablesleep 0";
            welcome("macOS sleep stays disabled — see Settings.", Tone::orange, Action::tryAgain);
            break;
        case Case::stillDisabled:
            general("macOS sleep still disabled — Duck keeps asking the Helper.", Tone::orange, Action::tryAgain,
                    disabledBanner, Tone::orange);
            welcome("macOS sleep still disabled — see Settings.", Tone::orange, Action::tryAgain);
            break;
        case Case::stillDisabledApprove:
            // The button follows the registration: actionOfButton() accepts "Try Again" only while
            // the status is enabled, so here it would do nothing. The set-up variant below follows
            // the same rule.
            general("macOS sleep still disabled — approve the Helper to restore it.", Tone::orange,
                    Action::openLoginItems, disabledBanner, Tone::orange);
            welcome("macOS sleep still disabled — see Settings.", Tone::orange, Action::openLoginItems);
            break;
        case Case::stillDisabledSetUp:
            general("macOS sleep still disabled — set up the Helper to restore it.", Tone::orange, Action::setUp,
                    disabledBanner, Tone::orange);
            welcome("macOS sleep still disabled — see Settings.", Tone::orange, Action::setUp);
            break;
    }
    // Derived after the switch, once v.action is settled, so the General button's title and action
    // cannot differ.
    v.button = buttonTitle(v.action);

    // The menu's row: the Mac left uncovered where it is kept awake on battery, and sleep left off.
    const bool onBattery = c.active && c.onBattery;
    const bool uncovered = v.which != Case::holding && v.which != Case::ready;
    // The first matching branch wins. On battery and kept awake, a missing registration or
    // approval takes the row even when the case is one of the still-disabled ones.
    if (onBattery && f.status != Status::enabled) {
        v.coverageRow = "⚠︎ Lid-closed not covered on battery — set up Helper";
    } else if (v.which == Case::stuckDisabled) {
        v.coverageRow = "⚠︎ macOS sleep stays disabled — click to check Helper";
    } else if (v.which == Case::stillDisabled || v.which == Case::stillDisabledApprove ||
               v.which == Case::stillDisabledSetUp) {
        v.coverageRow = stillDisabledRow;
    } else if (onBattery && uncovered && v.which != Case::checking) {
        // A check lasts at most the answer's bound, and ends in an answer or in a failure it shows.
        v.coverageRow = "⚠︎ Lid-closed not covered on battery — click to check Helper";
    } else if (c.active && c.degraded) {
        // Reached on mains power, or on battery when the case is covered or still checking; a
        // plain failure on battery has already taken the row above.
        v.coverageRow = "⚠︎ Lid-closed protection keeps switching off — click to check Helper";
    }
    // With no branch taken the row stays hidden: notRunning on mains power without strikes shows
    // in the windows but not in the menu.
    return v;
}

}  // namespace HelperPresenter
