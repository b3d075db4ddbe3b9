#pragma once
// HelperPresenter: what the application says of the Helper, in one place. The General tab's row,
// button and banner, the Welcome window's Helper step, the menu's coverage row and the status file's
// "helper" all come from one reading of the facts (read()), put into one case (caseOf()).
//
// What counts is what the Mac's own flag and the daemon's last answer to the current command say:
// the command the controller's hold wants (or, with no owner, the newest one sent). The Helper is
// Ready only once that command was answered and the flag agrees with it; a command in flight after
// an answer reads as being checked, after a failure as that failure, until it ends. A daemon that
// fails while the flag reads disabled leaves sleep off with nothing that could switch it back on,
// and that is said before anything else.
//
// Each failure comes with what mends it: a button that tries again, sets up or approves, and what
// only a terminal can do is said once, whole, in a line of its own (View::terminal).
//
// Pure, apart from read(), which asks the helper client (main thread; it may run `ioreg` once the
// flag's reading is older than its two seconds). Nothing here throws.

#include "engine/HelperHold.h"
#include "engine/TovrelHelper.h"

#include <optional>
#include <string>

namespace HelperPresenter {

// The menu's coverage row while an Off has not taken.
inline constexpr const char* stillDisabledRow = "⚠︎ macOS sleep still disabled — click to check Helper";

// What the owner of the hold knows; an absent owner leaves these as they are.
struct Context {
    HelperHold::Wanted wanted = HelperHold::Wanted::nothing;
    bool stillDisabled = false;  // released, and the flag read on after the last attempt
    bool active = false;         // the Mac is kept awake
    bool onBattery = false;
    bool degraded = false;  // the watchdog's strikes say the hold keeps switching off
};

struct Facts {
    TovrelHelper::Status status = TovrelHelper::Status::notRegistered;
    TovrelHelper::LastCommand last;
    TovrelHelper::Answering answering = TovrelHelper::Answering::unknown;
    std::optional<bool> sleepDisabled;  // the system's flag, nullopt when it cannot be read
    bool installed = false;             // this copy holds the group the daemon requires
    Context context;
};

// The helper client's facts now, with the owner's context; the second form takes the flag's
// reading as the caller last had it (read no more often than that).
Facts read(const Context& context = {});
Facts read(const Context& context, std::optional<bool> sleepDisabled);

enum class Case {
    notSetUp,              // not registered (or not found)
    awaitingApproval,      // registered, the user has yet to approve it
    checking,              // enabled; the current command has not been answered, and nothing failed
    holding,               // held: "enable" answered and the flag reads sleep disabled
    ready,                 // the current command answered, the flag agreeing (or unreadable)
    notHolding,            // held: "enable" answered, but the flag reads sleep on
    notRunning,            // nothing listens on the daemon's socket
    notAnswering,          // no greeting or answer within the bound (stopped, slow, ended mid-command)
    refused,               // the daemon refuses this copy, which is installed for it
    notInstalled,          // the daemon refuses this copy, which is not installed for it
    stuckDisabled,         // one of the four above while the flag reads sleep disabled
    stillDisabled,         // released, enabled, and the flag still reads disabled: Duck keeps asking
    stillDisabledApprove,  // released, the flag reads disabled, the Helper awaits approval
    stillDisabledSetUp,    // released, the flag reads disabled, no Helper set up
};
Case caseOf(const Facts& facts);

enum class Tone { green, orange, secondary };
// What the one Helper button of a window does.
enum class Action { setUp, openLoginItems, uninstall, tryAgain, none };

struct View {
    Case which = Case::notSetUp;
    // The General tab.
    std::string line;
    Tone tone = Tone::secondary;
    Action action = Action::setUp;
    std::string button;
    std::string terminal;  // empty, or what only a terminal can do, one line of its own
    std::string banner;
    Tone bannerTone = Tone::orange;
    // The Welcome window's Helper step.
    std::string welcomeLine;
    Tone welcomeTone = Tone::secondary;  // an empty line keeps the colour the label had
    Action welcomeAction = Action::setUp;
    std::string welcomeButton;
    bool welcomeButtonEnabled = true;
    // The menu's coverage row: nullopt hides it.
    std::optional<std::string> coverageRow;
    // The status file's "helper": the Helper does what the current command asked.
    bool works = false;
};
View present(const Facts& facts);

// Screenshots: read() takes this copy as installed for the Helper, or not, instead of asking the
// process's group (nullopt asks again).
void assumeInstalled(std::optional<bool> installed);

// The button titles.
const char* buttonTitle(Action action);
// What a click on a button titled `title` does while the registration reads `status`: the title's
// action where that registration gives it, Action::none otherwise (the label is from before a
// change made elsewhere, and the click only shows what is true now). The Welcome window's set-up
// title is "Set up Helper".
Action actionOfButton(const std::string& title, TovrelHelper::Status status);

}  // namespace HelperPresenter
