// What the windows, the menu's coverage row and the status file say of the Helper, from the
// registration, the newest command and what became of it, the daemon's last answer, the Mac's flag
// and the hold's context: "Ready" only once the current command was answered and the flag agrees.

#include "engine/HelperPresenter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace HelperPresenter;
using Answering = TovrelHelper::Answering;
using Delivery = TovrelHelper::Delivery;
using Status = TovrelHelper::Status;
using Wanted = HelperHold::Wanted;

// Shared by notHolding, notRunning, notAnswering, refused and notInstalled: the banner says only
// that the layer is missing, and the line below it says why. It is expected with released() too,
// so it does not depend on the hold being engaged.
constexpr const char* failingBanner = "● 4 of 5 layers — lid-closed not covered on battery: see the Helper below.";
// Shared by stuckDisabled and the three stillDisabled cases, whatever keeps sleep disabled. It
// takes the place of the layer count, which these rows never show.
constexpr const char* disabledBanner = "● macOS sleep stays disabled — see the Helper below.";
// Goes with the rows whose works is true, and with no others: a command still in flight gets a
// "Checking" banner instead.
constexpr const char* allLayers = "● All 5 layers ready — lid-closed battery covered.";
// Expected only with heldOnBattery(). A Helper that is not set up has its own row text, because
// the click then leads to setting it up and not to checking it.
constexpr const char* uncoveredRow = "⚠︎ Lid-closed not covered on battery — click to check Helper";

// Engaged on battery, the hold wanting "enable".
Context heldOnBattery() { return {Wanted::held, false, true, true, false}; }
// Differs from heldOnBattery() in the wanted state and in the third value. With this context a
// refusing Helper expects no coverage row, while a sleep that stays disabled is warned of in
// either context.
Context released() { return {Wanted::released, false, false, true, false}; }

// Builds the whole input of present() in one expression, so a row of the table shows every fact it
// rests on. An empty command goes with Delivery::none, meaning nothing was sent yet. Installed
// defaults to true because only the refusal of a copy that is not installed needs false.
Facts facts(Status status, const char* command, Delivery delivery, Answering answering, std::optional<bool> flag,
            Context context, bool installed = true) {
    Facts f;
    // A registration other than enabled outweighs the answers: requiresApproval with an answered
    // "disable" and the flag still true expects stillDisabledApprove, not stillDisabled.
    f.status = status;
    // The command and its fate belong together, while answering is the daemon's last known
    // behaviour and may stem from an earlier command. So "enable" with pending and
    // Answering::answered is a valid mix, and expects checking.
    f.last = {command, delivery};
    f.answering = answering;
    // Three states: true is sleep disabled, false is sleep on, nullopt is a flag that could not be
    // read. For a held, answered "enable" they lead to holding, notHolding and ready in that
    // order.
    f.sleepDisabled = flag;
    // Matters when the daemon refuses. The two refusal rows with the flag false have the same
    // other facts, and this value alone turns refused into notInstalled.
    f.installed = installed;
    f.context = context;
    return f;
}

// Many rows differ from a neighbour in one fact, so together they fix which fact wins. An absent
// daemon with a held "enable" is notRunning while the flag is false, but stuckDisabled once it is
// true. With the flag true after an Off, a refusing daemon gives stillDisabled and an absent one
// stuckDisabled.
TEST(HelperPresenter, EachStateSaysWhatIsSoAndOffersWhatMendsIt) {
    // Rows are filled by position. The banner, welcome and welcomeButton columns have the same
    // type and stand side by side, so swapped texts would still compile and show up only as
    // failing rows.
    struct Row {
        const char* name;
        Facts facts;
        // Checked besides the texts because the two do not map one to one: ready and holding share
        // banner and welcome line, while stuckDisabled has two lines, "not running" for an absent
        // daemon and "not answering" for a silent one.
        HelperPresenter::Case which;
        const char* line;
        // Secondary means nothing has failed, as in notSetUp and checking. Orange asks the user to
        // act or reports a failure, and green is kept for a working Helper.
        Tone tone;
        // The step that mends the state. "Uninstall Helper" stands only where there is nothing to
        // mend: checking, ready and holding.
        const char* button;
        const char* banner;
        const char* welcome;
        // Not the same as button: where that offers "Uninstall Helper" this says "Done", and "Set
        // up" becomes "Set up Helper".
        const char* welcomeButton;
        // False exactly in the rows whose welcome button is "Done"; a button that mends something
        // can always be clicked.
        bool welcomeEnabled;
        // nullopt means the menu shows no warning row at all. A row does not imply a broken
        // Helper: "degraded while holding" expects a warning although works is true.
        std::optional<std::string> row;
        // False while checking too, since a command without its answer proves nothing yet.
        bool works;
    };
    const Row cases[] = {
        {"not set up, engaged on battery", facts(Status::notRegistered, "", Delivery::none, Answering::unknown, false,
                                                 heldOnBattery()),
         Case::notSetUp, "Not set up.", Tone::secondary, "Set up",
         "● 4 of 5 layers — set up the Helper below for the lid-closed battery case.", "", "Set up Helper", true,
         "⚠︎ Lid-closed not covered on battery — set up Helper", false},
        {"awaiting approval", facts(Status::requiresApproval, "", Delivery::none, Answering::unknown, false, released()),
         Case::awaitingApproval, "Approve in Login Items.", Tone::orange, "Open System Settings",
         "● 4 of 5 layers — set up the Helper below for the lid-closed battery case.", "Approve in System Settings",
         "Open System Settings", true, std::nullopt, false},
        // On with a slow or stopped daemon: the "enable" in flight after an answered "disable" is no
        // answer yet, and the Mac would sleep.
        {"held, enable in flight after an answer", facts(Status::enabled, "enable", Delivery::pending,
                                                        Answering::answered, false, heldOnBattery()),
         Case::checking, "Checking the Helper…", Tone::secondary, "Uninstall Helper",
         "● Checking the Helper below for the lid-closed battery case…", "Checking the Helper…", "Done", false,
         std::nullopt, false},
        {"held, enable answered, flag disabled", facts(Status::enabled, "enable", Delivery::answered,
                                                      Answering::answered, true, heldOnBattery()),
         Case::holding, "Ready — holding sleep off right now.", Tone::green, "Uninstall Helper", allLayers,
         "Ready. Real Duck mode.", "Done", false, std::nullopt, true},
        // The flag cannot be read: still ready, not an error.
        {"held, enable answered, flag unreadable", facts(Status::enabled, "enable", Delivery::answered,
                                                        Answering::answered, std::nullopt, heldOnBattery()),
         Case::ready, "Ready for lid-closed battery mode.", Tone::green, "Uninstall Helper", allLayers,
         "Ready. Real Duck mode.", "Done", false, std::nullopt, true},
        {"held, enable answered, but sleep is on", facts(Status::enabled, "enable", Delivery::answered,
                                                        Answering::answered, false, heldOnBattery()),
         Case::notHolding,
         "Helper answered, but macOS sleep is on — lid-closed not covered on battery. Duck asks again; Try Again "
         "asks now.",
         Tone::orange, "Try Again", failingBanner, "Helper answered, but sleep is on.", "Try Again", true,
         uncoveredRow, false},
        // A "disable" answered while the hold wants "enable" (On just chosen) stands for nothing.
        {"held, the last answer was to disable", facts(Status::enabled, "disable", Delivery::answered,
                                                      Answering::answered, false, heldOnBattery()),
         Case::checking, "Checking the Helper…", Tone::secondary, "Uninstall Helper",
         "● Checking the Helper below for the lid-closed battery case…", "Checking the Helper…", "Done", false,
         std::nullopt, false},
        {"released, disable answered", facts(Status::enabled, "disable", Delivery::answered, Answering::answered, false,
                                             released()),
         Case::ready, "Ready for lid-closed battery mode.", Tone::green, "Uninstall Helper", allLayers,
         "Ready. Real Duck mode.", "Done", false, std::nullopt, true},
        {"not running", facts(Status::enabled, "enable", Delivery::unanswered, Answering::absent, false,
                              heldOnBattery()),
         Case::notRunning,
         "Helper not running — lid-closed not covered on battery. Click Try Again; if it stays so, restart the Mac.",
         Tone::orange, "Try Again", failingBanner, "Helper not running. Try again, or see Settings.", "Try Again", true,
         uncoveredRow, false},
        // The retry in flight keeps the failure it follows: the line does not flicker to "Checking".
        {"not running, retry in flight", facts(Status::enabled, "enable", Delivery::pending, Answering::absent, false,
                                               heldOnBattery()),
         Case::notRunning,
         "Helper not running — lid-closed not covered on battery. Click Try Again; if it stays so, restart the Mac.",
         Tone::orange, "Try Again", failingBanner, "Helper not running. Try again, or see Settings.", "Try Again", true,
         uncoveredRow, false},
        {"not answering", facts(Status::enabled, "enable", Delivery::unanswered, Answering::silent, false,
                                heldOnBattery()),
         Case::notAnswering,
         "Helper not answering — lid-closed not covered on battery. Duck keeps asking; if it stays so, restart the "
         "Mac.",
         Tone::orange, "Try Again", failingBanner, "Helper not answering. Duck keeps asking.", "Try Again", true,
         uncoveredRow, false},
        {"refuses this copy", facts(Status::enabled, "disable", Delivery::unanswered, Answering::refused, false,
                                    released()),
         Case::refused,
         "Helper refuses this Tovrel — lid-closed not covered on battery. Quit Tovrel and open it again.",
         Tone::orange, "Try Again", failingBanner, "Helper refuses this Tovrel. Quit and reopen it.", "Try Again",
         true, std::nullopt, false},
        {"refuses a copy not installed", facts(Status::enabled, "disable", Delivery::unanswered, Answering::refused,
                                               false, released(), /*installed=*/false),
         Case::notInstalled,
         "This copy of Tovrel is not installed for the Helper — lid-closed not covered on battery.", Tone::orange,
         "Try Again", failingBanner, "Not installed for the Helper — see Settings.", "Try Again", true, std::nullopt,
         false},
        // The daemon went while sleep stays disabled: Duck cannot turn it back on, said before all.
        {"daemon gone, flag disabled, held", facts(Status::enabled, "enable", Delivery::unanswered,
                                                  Answering::absent, true, heldOnBattery()),
         Case::stuckDisabled,
         "Helper not running — macOS sleep stays disabled, and Duck can't turn it back on "
         "without it. Click Try Again, or restart the Mac.",
         Tone::orange, "Try Again", disabledBanner, "macOS sleep stays disabled — see Settings.", "Try Again", true,
         "⚠︎ macOS sleep stays disabled — click to check Helper", false},
        {"daemon stopped, flag disabled, released",
         facts(Status::enabled, "disable", Delivery::unanswered, Answering::silent, true, released()),
         Case::stuckDisabled,
         "Helper not answering — macOS sleep stays disabled, and Duck can't turn it back on "
         "without it. Click Try Again, or restart the Mac.",
         Tone::orange, "Try Again", disabledBanner, "macOS sleep stays disabled — see Settings.", "Try Again", true,
         "⚠︎ macOS sleep stays disabled — click to check Helper", false},
        // After an Off: a daemon that is there but refuses is still asked; one that is gone is not there
        // to ask.
        {"still disabled, the daemon refusing", facts(Status::enabled, "disable", Delivery::unanswered,
                                                     Answering::refused, true, {Wanted::released, true, false, true, false}),
         Case::stillDisabled, "macOS sleep still disabled — Duck keeps asking the Helper.", Tone::orange, "Try Again",
         disabledBanner, "macOS sleep still disabled — see Settings.", "Try Again", true,
         "⚠︎ macOS sleep still disabled — click to check Helper", false},
        {"still disabled, the daemon gone", facts(Status::enabled, "disable", Delivery::unanswered, Answering::absent,
                                                 true, {Wanted::released, true, false, true, false}),
         Case::stuckDisabled,
         "Helper not running — macOS sleep stays disabled, and Duck can't turn it back on "
         "without it. Click Try Again, or restart the Mac.",
         Tone::orange, "Try Again", disabledBanner, "macOS sleep stays disabled — see Settings.", "Try Again", true,
         "⚠︎ macOS sleep stays disabled — click to check Helper", false},
        {"still disabled after Off", facts(Status::enabled, "disable", Delivery::answered, Answering::answered, true,
                                           {Wanted::released, true, false, true, false}),
         Case::stillDisabled, "macOS sleep still disabled — Duck keeps asking the Helper.", Tone::orange, "Try Again",
         disabledBanner, "macOS sleep still disabled — see Settings.", "Try Again", true,
         "⚠︎ macOS sleep still disabled — click to check Helper", false},
        {"still disabled, approval withdrawn", facts(Status::requiresApproval, "disable", Delivery::answered,
                                                    Answering::answered, true, {Wanted::released, true, false, true, false}),
         Case::stillDisabledApprove, "macOS sleep still disabled — approve the Helper to restore it.", Tone::orange,
         "Open System Settings", disabledBanner, "macOS sleep still disabled — see Settings.", "Open System Settings",
         true, "⚠︎ macOS sleep still disabled — click to check Helper", false},
        {"still disabled, not set up", facts(Status::notFound, "", Delivery::none, Answering::unknown, true,
                                             {Wanted::released, true, false, false, false}),
         Case::stillDisabledSetUp, "macOS sleep still disabled — set up the Helper to restore it.", Tone::orange,
         "Set up", disabledBanner, "macOS sleep still disabled — see Settings.", "Set up Helper", true,
         "⚠︎ macOS sleep still disabled — click to check Helper", false},
        {"degraded while holding", facts(Status::enabled, "enable", Delivery::answered, Answering::answered, true,
                                         {Wanted::held, false, true, false, true}),
         Case::holding, "Ready — holding sleep off right now.", Tone::green, "Uninstall Helper", allLayers,
         "Ready. Real Duck mode.", "Done", false,
         "⚠︎ Lid-closed protection keeps switching off — click to check Helper", true},
    };
    for (const Row& c : cases) {
        // Adds the row's name to each failure in this pass. The checks below do not stop the test,
        // so one run lists every wrong field of every row.
        SCOPED_TRACE(c.name);
        // All texts come from one call on one set of facts, so the window, the menu row and the
        // status value are checked as a consistent whole.
        const View v = present(c.facts);
        EXPECT_EQ(v.which, c.which);
        EXPECT_EQ(v.line, c.line);
        EXPECT_EQ(v.tone, c.tone);
        EXPECT_EQ(v.button, c.button);
        EXPECT_EQ(v.banner, c.banner);
        EXPECT_EQ(v.welcomeLine, c.welcome);
        EXPECT_EQ(v.welcomeButton, c.welcomeButton);
        EXPECT_EQ(v.welcomeButtonEnabled, c.welcomeEnabled);
        // Compares optional with optional, so a row with empty text would not pass for no row.
        EXPECT_EQ(v.coverageRow, c.row);
        EXPECT_EQ(v.works, c.works);
        // No disabled button beside an orange failure.
        if (v.welcomeTone == Tone::orange) {
            // The table has no column for welcomeTone, so this rule is what binds it here.
            EXPECT_TRUE(v.welcomeButtonEnabled);
        }
        // A green line only where the status file says the Helper works.
        EXPECT_EQ(v.tone == Tone::green, v.works);
    }
}

// What only a terminal can do is said once, whole, in its own line; everything else is for the mouse.
TEST(HelperPresenter, OnlyATerminalStepIsSaidAsACommandAndOnlyInTheGeneralTab) {
    // The last argument marks the copy as not installed, which turns the refusal into the case
    // that a shell script mends.
    const View notInstalled = present(
        facts(Status::enabled, "disable", Delivery::unanswered, Answering::refused, false, released(), false));
    EXPECT_EQ(notInstalled.terminal, "To install it, run in Terminal: scripts/run.sh --installed");
    // The daemon is absent and the flag true, so nobody is left to turn sleep back on through the
    // Helper. The command is a second way beside the button, hence the "Or" in its text.
    const View stuck =
        present(facts(Status::enabled, "enable", Delivery::unanswered, Answering::absent, true, heldOnBattery()));
    EXPECT_EQ(stuck.terminal, "Or turn sleep back on in Terminal: sudo pmset -a disablesleep 0");
    for (const View& v : {notInstalled, stuck}) {
        // A view without a coverage row contributes an empty string, which contains neither word
        // and so passes.
        for (const std::string& said : {v.line, v.welcomeLine, v.banner, v.coverageRow.value_or("")}) {
            EXPECT_EQ(said.find("sudo"), std::string::npos) << said;
            EXPECT_EQ(said.find("README"), std::string::npos) << said;
        }
    }
    // A working Helper leaves the terminal text empty, so "nothing to run" is an empty string and
    // not a missing value.
    const View ready =
        present(facts(Status::enabled, "disable", Delivery::answered, Answering::answered, false, released()));
    EXPECT_EQ(ready.terminal, "");
}

}  // namespace
